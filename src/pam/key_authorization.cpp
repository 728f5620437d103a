/*
 * Reads an account's authorized_keys through descriptors opened one directory at a time, and
 * decides whether an offered key or certificate is accepted. check_authorized_key finds the home
 * with getpwnam_r and reads the file with read_authorized_keys. It then sends a certificate to
 * check_certificate_key and any other key to find_key over the parsed lines. Notes from each stage
 * are gathered in order and capped by cap_notes.
 */
#include "pam/key_authorization.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/fd.hpp"
#include "pam/certificate.hpp"
#include "pam/certificate_authorization.hpp"
#include "pam/pam_reply.hpp"
#include "pam/public_key.hpp"

namespace orxd {

namespace {

bool safe_owner_and_mode(const struct stat& st, uid_t owner)
{
    // Root or the account may own the entry; write permission for group or others refuses it
    // whoever the owner is.
    return (st.st_uid == 0 || st.st_uid == owner) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens `name` below `directory` (or the absolute `name` when `directory` is -1) and checks it.
// ENOENT gives no note: an account without keys is the usual case.
Fd open_checked(int directory, const std::string& name, const std::string& path, bool want_directory, uid_t owner,
                std::vector<std::string>& notes)
{
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // O_DIRECTORY makes the open fail on anything but a directory, which is why the regular-file
    // test below is made only for files.
    flags |= want_directory ? O_DIRECTORY : 0;
    // The home's own path is the administrator's and may hold links; below it, nothing is followed.
    flags |= directory >= 0 ? O_NOFOLLOW : 0;
    Fd fd(directory >= 0 ? ::openat(directory, name.c_str(), flags) : ::open(name.c_str(), flags));
    if (!fd) {
        if (errno != ENOENT) {
            notes.push_back("Authentication refused: cannot open " + path + ": " + std::strerror(errno));
        }
        return Fd();
    }
    struct stat st {};
    const char* kind = want_directory ? "directory" : "file";
    if (::fstat(fd.get(), &st) != 0 || (!want_directory && !S_ISREG(st.st_mode))) {
        notes.push_back(std::string("Authentication refused: ") + path + " is not a regular file");
        return Fd();
    }
    if (!safe_owner_and_mode(st, owner)) {
        notes.push_back(std::string("Authentication refused: bad ownership or modes for ") + kind + " " + path);
        return Fd();
    }
    return fd;
}

void cap_notes(std::vector<std::string>& notes)
{
    if (notes.size() <= kMaxKeyNotes) return;
    // With N = kMaxKeyNotes and N + 5 notes, more is 6: the first N - 1 notes are kept, and "and 6
    // more notes" brings the count back to N.
    const std::size_t more = notes.size() - (kMaxKeyNotes - 1);
    notes.resize(kMaxKeyNotes - 1);
    notes.push_back("and " + std::to_string(more) + " more notes");
}

}  // namespace

std::optional<std::string> read_authorized_keys(const std::string& home, uid_t owner, std::vector<std::string>& notes)
{
    // The home is opened with plain open, which would resolve a relative path from the working
    // directory.
    if (home.empty() || home.front() != '/') {
        notes.push_back("Authentication refused: the home directory \"" + home + "\" is not an absolute path");
        return std::nullopt;
    }
    Fd home_fd = open_checked(-1, home, home, true, owner, notes);
    if (!home_fd) return std::nullopt;
    // base only builds the paths shown in notes: "/home/u" and "/home/u/" both give "/home/u/".
    // The opens themselves go by descriptor.
    const std::string base = home.back() == '/' ? home : home + "/";
    Fd ssh_fd = open_checked(home_fd.get(), ".ssh", base + ".ssh", true, owner, notes);
    if (!ssh_fd) return std::nullopt;
    Fd file = open_checked(ssh_fd.get(), "authorized_keys", base + ".ssh/authorized_keys", false, owner, notes);
    if (!file) return std::nullopt;

    std::string text;
    char buffer[16384];
    while (text.size() <= kMaxAuthorizedKeysBytes) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            notes.push_back("Authentication refused: cannot read " + base + ".ssh/authorized_keys: " +
                            std::strerror(errno));
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

KeyCheck find_key(const AuthorizedKeys& keys, const KeyOffer& offer)
{
    KeyCheck check;
    for (const auto& key : keys.keys) {
        // An authority's key vouches for certificates only, as in OpenSSH: never a login key itself.
        if (key.cert_authority || key.blob != offer.blob) continue;
        const std::string where = "the key on line " + std::to_string(key.line);
        // The first line with the same blob whose from= and no-pty both allow the login accepts;
        // lines skipped before it leave notes even when a later one accepts.
        if (key.from && !address_matches(*key.from, offer.address)) {
            check.notes.push_back(where + " is not accepted from " + offer.address + " (from=)");
            continue;
        }
        if (key.no_pty) {
            check.notes.push_back(where + " has no-pty: it cannot open a session here");
            continue;
        }
        check.accepted = true;
        break;
    }
    return check;
}

KeyCheck check_authorized_key(const std::string& account, const KeyOffer& offer)
{
    KeyCheck check;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // An unknown account, a lookup error or an entry too large for the buffer gives a refusal with
    // no note.
    if (::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        entry.pw_dir == nullptr) {
        return check;
    }
    // The file is read before the key type is known, so a certificate can also use the account's
    // cert-authority lines.
    auto text = read_authorized_keys(entry.pw_dir, entry.pw_uid, check.notes);
    if (is_certificate_type(key_type_of(offer.blob))) {
        const std::vector<AuthorizedKey> trusted_cas = read_trusted_ca_keys(kTrustedUserCaKeysPath, check.notes);
        std::optional<AuthorizedKeys> keys;
        if (text) {
            keys = parse_authorized_keys(*text);
            check.notes.insert(check.notes.end(), keys->notes.begin(), keys->notes.end());
        }
        // The pointer is null when the file could not be read, which leaves only the trusted CA
        // keys to find the authority.
        KeyCheck certified = check_certificate_key(account, offer, trusted_cas, keys ? &*keys : nullptr);
        check.accepted = certified.accepted;
        check.notes.insert(check.notes.end(), certified.notes.begin(), certified.notes.end());
    } else if (text) {
        const AuthorizedKeys keys = parse_authorized_keys(*text);
        check.notes.insert(check.notes.end(), keys.notes.begin(), keys.notes.end());
        KeyCheck found_key = find_key(keys, offer);
        check.accepted = found_key.accepted;
        check.notes.insert(check.notes.end(), found_key.notes.begin(), found_key.notes.end());
    }
    cap_notes(check.notes);
    return check;
}

}  // namespace orxd
