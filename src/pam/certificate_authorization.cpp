/*
 * Decides whether a certificate offered for an account is accepted. The client's blob is parsed
 * first. find_authority then looks for the signing key, first among the trusted CA keys and then
 * on the account's cert-authority lines. verify_ca_signature runs only once a listing is found,
 * and check_certificate then judges the contents against that listing. read_trusted_ca_keys loads
 * the trusted keys through read_root_file, which requires root ownership before any key in the
 * file counts.
 */
#include "pam/certificate_authorization.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/fd.hpp"
#include "common/text.hpp"
#include "pam/certificate_check.hpp"
#include "pam/public_key.hpp"

namespace orxd {

namespace {

std::optional<std::string> read_root_file(const std::string& path, std::vector<std::string>& notes)
{
    // O_NOFOLLOW makes a link as the last component fail to open, which leaves a note since the
    // error is not ENOENT. O_NONBLOCK keeps the open from waiting on a FIFO, which the
    // regular-file check then refuses.
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!file) {
        if (errno != ENOENT) notes.push_back("cannot open " + path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    struct stat st {};
    // The checks run on the opened descriptor, so they describe the very file that is read.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        notes.push_back(path + " is not a regular file");
        return std::nullopt;
    }
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        notes.push_back("bad ownership or modes for file " + path + ": it must be root's and writable by root only");
        return std::nullopt;
    }
    std::string text;
    char buffer[16384];
    // Reading stops once the text has grown past kMaxAuthorizedKeysBytes, so an overlong file
    // comes back longer than that limit rather than cut to it.
    while (text.size() <= kMaxAuthorizedKeysBytes) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            notes.push_back("cannot read " + path + ": " + std::strerror(errno));
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Where the certificate's authority is listed: the trusted file first, as sshd looks, then the
// account's cert-authority lines whose from= lets the client in.
std::optional<CaListing> find_authority(const Certificate& certificate, const KeyOffer& offer,
                                        const std::vector<AuthorizedKey>& trusted_cas, const AuthorizedKeys* authorized,
                                        std::vector<std::string>& notes)
{
    for (const auto& ca : trusted_cas) {
        // A match here wins over any cert-authority line, so the account must then be a principal
        // (TrustedCaFile).
        if (ca.blob == certificate.signature_key) return TrustedCaFile{};
    }
    if (authorized == nullptr) return std::nullopt;
    for (const auto& key : authorized->keys) {
        if (!key.cert_authority || key.blob != certificate.signature_key) continue;
        const std::string where = "the cert-authority key on line " + std::to_string(key.line);
        // A line refused for from= or no-pty leaves a note and the search goes on, so a later line
        // for the same authority may still list it.
        if (key.from && !address_matches(*key.from, offer.address)) {
            notes.push_back(where + " is not accepted from " + offer.address + " (from=)");
            continue;
        }
        if (key.no_pty) {
            notes.push_back(where + " has no-pty: it cannot open a session here");
            continue;
        }
        return CertAuthorityLine{key.principals};
    }
    return std::nullopt;
}

}  // namespace

std::vector<AuthorizedKey> read_trusted_ca_keys(const std::string& path, std::vector<std::string>& notes)
{
    std::vector<std::string> file_notes;
    auto text = read_root_file(path, file_notes);
    if (!text) {
        // A missing file leaves no note and an empty list, which trusts no authority; a file that
        // fails its checks is ignored as a whole.
        for (auto& note : file_notes) notes.push_back("trusted CA keys ignored: " + note);
        return {};
    }
    AuthorizedKeys parsed = parse_authorized_keys(*text);
    for (const auto& note : parsed.notes) notes.push_back(path + ": " + note);
    return std::move(parsed.keys);
}

KeyCheck check_certificate_key(std::string_view account, const KeyOffer& offer,
                               const std::vector<AuthorizedKey>& trusted_cas, const AuthorizedKeys* authorized)
{
    KeyCheck check;
    auto certificate = parse_certificate(offer.blob);
    if (!certificate) {
        check.notes.push_back("certificate refused: " + certificate.error().describe());
        return check;
    }
    // The key ID comes from the client, so it passes through lossy_utf8 and escape_controls before
    // it enters a note.
    const std::string named = "certificate ID " + escape_controls(lossy_utf8(certificate->key_id)) + " (serial " +
                              std::to_string(certificate->serial) + ") refused: ";
    auto listing = find_authority(*certificate, offer, trusted_cas, authorized, check.notes);
    if (!listing) {
        check.notes.push_back(named + "its CA " + key_type_of(certificate->signature_key) + " " +
                              key_fingerprint(certificate->signature_key) + " is not trusted");
        return check;
    }
    // The signature is checked only after the authority is found, so a certificate from an
    // unlisted key costs no verification.
    if (auto signed_by_ca = verify_ca_signature(*certificate); !signed_by_ca) {
        check.notes.push_back(named + "the CA's signature does not verify: " + signed_by_ca.error().describe());
        return check;
    }
    // The clock is read once, here, so the validity window is judged at the moment of the check.
    const CertificateVerdict verdict =
        check_certificate(*certificate, *listing, account, offer.address, std::chrono::system_clock::now());
    if (!verdict.accepted()) {
        check.notes.push_back(named + verdict.reason);
        return check;
    }
    check.accepted = true;
    return check;
}

}  // namespace orxd
