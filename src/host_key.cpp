#include "host_key.hpp"

#include "common/text.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/fd.hpp"
#include "common/log.hpp"
#include "openssh_key.hpp"

namespace orxd {

namespace {

// Key files are a few kilobytes; the cap keeps a mistaken path such as /dev/zero from filling memory.
constexpr std::size_t kMaxKeyFile = 1 << 20;

using Bytes32 = std::array<std::uint8_t, 32>;
using PkeyPtr = CPtr<EVP_PKEY, EVP_PKEY_free>;
using BioPtr = CPtr<BIO, BIO_free>;

// ---- text files ----------------------------------------------------------------------------------------

Result<std::string> read_text_file(const std::string& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return system_error("can not open the file");
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_error("can not read the file");
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxKeyFile) return invalid("the file is too large to hold a key");
    }
    if (!is_valid_utf8(text)) return invalid("the file is not valid UTF-8 text");
    return text;
}

// ---- libssh and OpenSSL imports ---------------------------------------------------------------------------

// Handed to libssh instead of a passphrase: an encrypted key must fail, never wait on a terminal.
int refuse_passphrase(const char*, char*, std::size_t, int, int, void*) noexcept { return -1; }
int refuse_pem_passphrase(char*, int, int, void*) noexcept { return -1; }

Result<KeyPtr> import_key(const std::string& text)
{
    ssh_key raw = nullptr;
    int rc = ssh_pki_import_privkey_base64(text.c_str(), nullptr, refuse_passphrase, nullptr, &raw);
    KeyPtr key(raw);
    ERR_clear_error();
    if (rc != SSH_OK || !key) {
        return fail(Error::Kind::library, rc, "not a supported private key, or one that needs a passphrase");
    }
    // libssh can accept a key whose public half it never filled in; such a key fails every key exchange.
    char* b64 = nullptr;
    rc = ssh_pki_export_pubkey_base64(key.get(), &b64);
    ssh_string_free_char(b64);
    if (rc != SSH_OK) return fail(Error::Kind::library, rc, "the decoded private key has no usable public key");
    return key;
}

// libssh imports a PKCS#8 Ed25519 key without its public half, so such keys go through the OpenSSH
// format instead. Anything else, including keys OpenSSL cannot read, is left to libssh.
std::optional<Result<KeyPtr>> decode_pkcs8_ed25519(std::string_view text)
{
    if (text.find("-----BEGIN PRIVATE KEY-----") == std::string_view::npos || text.size() > INT_MAX) return std::nullopt;
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    PkeyPtr pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_pem_passphrase, nullptr) : nullptr);
    ERR_clear_error();
    if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) return std::nullopt;

    Bytes32 seed{}, pub{};
    std::size_t seed_len = seed.size(), pub_len = pub.size();
    bool ok = EVP_PKEY_get_raw_private_key(pkey.get(), seed.data(), &seed_len) == 1 && seed_len == seed.size() &&
              EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &pub_len) == 1 && pub_len == pub.size();
    ERR_clear_error();
    if (!ok) {
        OPENSSL_cleanse(seed.data(), seed.size());
        return Result<KeyPtr>(fail(Error::Kind::library, 0, "OpenSSL can not extract the ed25519 key"));
    }
    // The check integer only guards decryption; an in-memory conversion has nothing to guard.
    std::string converted = encode_openssh_ed25519(seed, pub, 0);
    OPENSSL_cleanse(seed.data(), seed.size());
    auto key = decode_openssh_key(converted);
    OPENSSL_cleanse(converted.data(), converted.size());
    return key;
}

// ---- generation and saving ----------------------------------------------------------------------------

Result<void> fill_random(std::uint8_t* out, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::getrandom(out, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return system_error("the system's secure random source failed");
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

struct NewKey {
    KeyPtr key;
    std::string text;  // what gets saved
};

Result<NewKey> generate_key()
{
    std::array<std::uint8_t, 4 + 32> random{};
    if (auto ok = fill_random(random.data(), random.size()); !ok) return tl::unexpected(ok.error());
    std::uint32_t checkint = 0;
    for (int k = 0; k < 4; ++k) checkint = (checkint << 8) | random[k];
    Bytes32 seed{};
    std::copy(random.begin() + 4, random.end(), seed.begin());
    OPENSSL_cleanse(random.data(), random.size());

    auto pub = ed25519_public_key(seed);
    if (!pub) {
        OPENSSL_cleanse(seed.data(), seed.size());
        return tl::unexpected(pub.error());
    }
    NewKey generated{nullptr, encode_openssh_ed25519(seed, *pub, checkint)};
    OPENSSL_cleanse(seed.data(), seed.size());
    auto key = decode_openssh_key(generated.text);
    if (!key) return tl::unexpected(key.error());
    generated.key = std::move(*key);
    return generated;
}

// Best effort and silent. The text goes to a private temporary file that replaces the key in one rename, so
// a crash never leaves a truncated key and the key never sits in a file with wider permissions.
void save_key(const std::string& path, std::string_view text)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return;
    std::string directory = slash == 0 ? "/" : path.substr(0, slash);
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);  // mode 0777 less the umask
    if (ec) return;

    std::string temporary = path + ".XXXXXX";
    Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));  // O_CREAT | O_EXCL, mode 0600
    if (!fd) return;
    bool saved = write_all(fd.get(), text) && ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0 &&
                 ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!saved) {
        ::unlink(temporary.c_str());
        return;
    }
    Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

}  // namespace

std::optional<std::string> home_directory()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);

    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 512);
    passwd entry{};
    passwd* found = nullptr;
    int rc = 0;
    // An entry longer than the hint (long GECOS fields) earns a bigger buffer rather than no home directory.
    while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE || rc == EINTR) {
        if (rc == ERANGE) {
            if (buffer.size() >= (1u << 20)) return std::nullopt;
            buffer.resize(buffer.size() * 2);
        }
    }
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || *entry.pw_dir == '\0') return std::nullopt;
    return std::string(entry.pw_dir);
}

std::string saved_key_path(std::string_view home)
{
    std::string path(home);
    if (!path.ends_with('/')) path += '/';
    path += ".orxd/ed25519_key";
    return path;
}

Result<KeyPtr> decode_openssh_key(std::string_view text)
{
    // libssh checks little beyond what it needs to load the key, and gets the canonical layout whatever line
    // lengths or stray whitespace the file had.
    auto canonical = canonical_openssh_key(text);
    if (!canonical) return tl::unexpected(canonical.error());
    auto key = import_key(*canonical);
    OPENSSL_cleanse(canonical->data(), canonical->size());
    return key;
}

Result<KeyPtr> decode_private_key(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos) return invalid("the key text contains a NUL byte");
    // libssh takes any text holding this armour line for the OpenSSH format, so all of it goes through the
    // checks of the OpenSSH decoder.
    if (text.find(kOpensshKeyBegin) != std::string_view::npos) return decode_openssh_key(text);
    if (auto key = decode_pkcs8_ed25519(text)) return std::move(*key);
    return import_key(std::string(text));
}

Result<KeyPtr> obtain_host_key(const std::string& host_key_path)
{
    auto system_key = read_text_file(host_key_path).and_then(decode_private_key);
    if (system_key) return system_key;
    log::warn(log::kSecret, "Can not load secret key {}:\n{}", host_key_path, system_key.error().describe());

    auto home = home_directory();
    if (!home) {
        log::warn(log::kSecret, "Can not get path to saved key\nCan not get HOME dir\nGenerate own ed25519 key");
        auto generated = generate_key();
        if (!generated) return tl::unexpected(generated.error());
        return std::move(generated->key);
    }

    std::string path = saved_key_path(*home);
    auto saved = read_text_file(path).and_then(decode_openssh_key);
    if (saved) {
        log::info(log::kSecret, "Load saved key from {}", path);
        return saved;
    }
    log::warn(log::kSecret, "Can not load saved key from {}\n{}\nGenerate own ed25519 key", path, saved.error().describe());

    auto generated = generate_key();
    if (!generated) return tl::unexpected(generated.error());
    save_key(path, generated->text);
    OPENSSL_cleanse(generated->text.data(), generated->text.size());
    return std::move(generated->key);
}

}  // namespace orxd
