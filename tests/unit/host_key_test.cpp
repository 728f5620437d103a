#include "host_key.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "support.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "openssh_key.hpp"

namespace orxd {
namespace {

using testing_support::command_output;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::run_shell;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kFixtures = ORXD_TEST_DATA_DIR "/host_key";

// RFC 8032, test 1.
constexpr std::array<std::uint8_t, 32> kSeed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                                0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                                0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
constexpr std::array<std::uint8_t, 32> kPub = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                               0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                               0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
// The same key laid out by hand from the published format, check integer 0x01020304.
const std::string kEncodedVector =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "QyNTUxOQAAACDXWpgBgrEKt9VL/tPJZAc6DuFy89qmIyWvAhpo9wdRGgAAAIgBAgMEAQID\n"
    "BAAAAAtzc2gtZWQyNTUxOQAAACDXWpgBgrEKt9VL/tPJZAc6DuFy89qmIyWvAhpo9wdRGg\n"
    "AAAECdYbGd7/1aYLqESvSS7CzEREnFaXsyaRlwO6wDHK5/YNdamAGCsQq31Uv+08lkBzoO\n"
    "4XLz2qYjJa8CGmj3B1EaAAAAAAECAwQF\n"
    "-----END OPENSSH PRIVATE KEY-----\n";
const std::string kVectorPublic = "AAAAC3NzaC1lZDI1NTE5AAAAINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea";

// ---- helpers ----------------------------------------------------------------------------------------------

std::string shell_quoted(const std::string& path) { return "'" + path + "'"; }

// The base64 field of `ssh-keygen -y`, i.e. what OpenSSH itself makes of a private key file.
std::string openssh_public(const std::string& path)
{
    auto out = command_output("ssh-keygen -y -f " + shell_quoted(path) + " </dev/null 2>/dev/null");
    if (!out) return "(ssh-keygen -y failed on " + path + ")";
    std::istringstream fields(*out);
    std::string type, b64;
    fields >> type >> b64;
    return b64;
}

std::string public_b64(const KeyPtr& key)
{
    char* b64 = nullptr;
    if (!key || ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK) return "(no public key)";
    std::string out(b64);
    ssh_string_free_char(b64);
    return out;
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ~ScopedUmask() { ::umask(saved_); }

private:
    mode_t saved_;
};

struct Record {
    std::string level;
    std::string target;
    std::string message;
};

// Splits the log text back into records: a record starts with "[", its further lines are indented.
std::vector<Record> parse_records(const std::string& text)
{
    std::vector<Record> records;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("    ") && !records.empty()) {
            records.back().message += "\n" + line.substr(4);
            continue;
        }
        Record r;
        auto close = line.find("] ");
        std::istringstream header(line.substr(1, close - 1));
        std::string stamp;
        header >> stamp >> r.level >> r.target;
        r.message = close == std::string::npos ? line : line.substr(close + 2);
        records.push_back(r);
    }
    return records;
}

std::size_t line_count(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) + 1; }

void expect_system_key_warning(const Record& r, const std::string& path)
{
    EXPECT_EQ(r.level, "WARN");
    EXPECT_EQ(r.target, "orxd::secret");
    std::string prefix = "Can not load secret key " + path + ":\n";
    EXPECT_TRUE(r.message.starts_with(prefix)) << r.message;
    EXPECT_GT(r.message.size(), prefix.size()) << "no error text";
    EXPECT_EQ(line_count(r.message), 2u) << r.message;
}

void expect_saved_key_warning(const Record& r, const std::string& path)
{
    EXPECT_EQ(r.level, "WARN");
    EXPECT_EQ(r.target, "orxd::secret");
    std::string prefix = "Can not load saved key from " + path + "\n";
    std::string suffix = "\nGenerate own ed25519 key";
    EXPECT_TRUE(r.message.starts_with(prefix)) << r.message;
    EXPECT_TRUE(r.message.ends_with(suffix)) << r.message;
    EXPECT_GT(r.message.size(), prefix.size() + suffix.size()) << "no error text";
    EXPECT_EQ(line_count(r.message), 3u) << r.message;
}

std::vector<std::string> directory_entries(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A minimal reader of the SSH wire encoding, kept apart from the code under test.
struct Wire {
    std::string_view rest;
    bool ok = true;
    std::uint32_t u32()
    {
        if (rest.size() < 4) {
            ok = false;
            return 0;
        }
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(rest[i]);
        rest.remove_prefix(4);
        return v;
    }
    std::string str()
    {
        std::uint32_t n = u32();
        if (!ok || n > rest.size()) {
            ok = false;
            return {};
        }
        std::string s(rest.substr(0, n));
        rest.remove_prefix(n);
        return s;
    }
};

// Checks a saved key file byte by byte against the layout ssh-keygen writes for an unencrypted Ed25519 key.
void expect_openssh_ed25519_layout(const std::string& text, const std::string& expected_public_b64)
{
    const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    const std::string end = "-----END OPENSSH PRIVATE KEY-----\n";
    ASSERT_TRUE(text.starts_with(begin) && text.ends_with(end)) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::string body = text.substr(begin.size(), text.size() - begin.size() - end.size());
    std::vector<std::string> lines;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 70u) << "line " << i;
    EXPECT_GE(lines.back().size(), 1u);
    EXPECT_LE(lines.back().size(), 70u);

    std::string b64;
    for (const auto& l : lines) b64 += l;
    std::string blob(b64.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(blob.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    ASSERT_GT(n, 0);
    blob.resize(static_cast<std::size_t>(n) - static_cast<std::size_t>(std::count(b64.begin(), b64.end(), '=')));

    ASSERT_TRUE(blob.starts_with("openssh-key-v1\0"s));
    Wire w{std::string_view(blob).substr(15)};
    EXPECT_EQ(w.str(), "none");
    EXPECT_EQ(w.str(), "none");
    EXPECT_EQ(w.str(), "");
    EXPECT_EQ(w.u32(), 1u);
    std::string public_blob = w.str();
    std::string priv = w.str();
    ASSERT_TRUE(w.ok);
    EXPECT_TRUE(w.rest.empty());

    std::string public_b64(public_blob.size() / 3 * 4 + 4, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(public_b64.data()),
                    reinterpret_cast<const unsigned char*>(public_blob.data()), static_cast<int>(public_blob.size()));
    EXPECT_EQ(public_b64.c_str(), expected_public_b64);
    Wire pw{public_blob};
    EXPECT_EQ(pw.str(), "ssh-ed25519");
    std::string pub = pw.str();
    EXPECT_EQ(pub.size(), 32u);

    EXPECT_EQ(priv.size() % 8, 0u);
    Wire pv{priv};
    std::uint32_t check1 = pv.u32(), check2 = pv.u32();
    EXPECT_EQ(check1, check2);
    EXPECT_EQ(pv.str(), "ssh-ed25519");
    EXPECT_EQ(pv.str(), pub);
    std::string secret = pv.str();
    ASSERT_EQ(secret.size(), 64u);
    EXPECT_EQ(secret.substr(32), pub);
    EXPECT_EQ(pv.str(), "") << "comment";
    ASSERT_TRUE(pv.ok);
    EXPECT_LT(pv.rest.size(), 8u);
    for (std::size_t i = 0; i < pv.rest.size(); ++i) EXPECT_EQ(pv.rest[i], static_cast<char>(i + 1)) << "padding " << i;
}

// ---- key files made by the standard tools -----------------------------------------------------------------

struct KeyFile {
    const char* name;
    std::string path;
    std::string public_b64;  // as OpenSSH or python3-cryptography read the file
};

class HostKeyFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<TempDir>();
        auto make = [](const char* name, const std::string& options) {
            std::string path = *dir_ / name;
            auto ok = command_output("ssh-keygen -q -C 'made for a test' " + options + " -f " + shell_quoted(path) + " </dev/null");
            if (!ok) throw std::runtime_error("ssh-keygen failed for " + std::string(name));
            return path;
        };
        for (const auto& [name, options] : std::vector<std::pair<const char*, std::string>>{
                 {"openssh_ed25519", "-t ed25519 -N ''"},
                 {"openssh_ecdsa", "-t ecdsa -b 256 -N ''"},
                 {"openssh_rsa", "-t rsa -b 2048 -N ''"},
                 {"pkcs1_rsa", "-t rsa -b 2048 -m PEM -N ''"},
                 {"pkcs8_rsa", "-t rsa -b 2048 -m PKCS8 -N ''"},
             }) {
            std::string path = make(name, options);
            plain_.push_back({name, path, openssh_public(path)});
        }
        for (const auto& [name, options] : std::vector<std::pair<const char*, std::string>>{
                 {"openssh_ed25519_encrypted", "-t ed25519 -N passphrase"},
                 {"pkcs1_rsa_encrypted", "-t rsa -b 2048 -m PEM -N passphrase"},
                 {"pkcs8_rsa_encrypted", "-t rsa -b 2048 -m PKCS8 -N passphrase"},
             }) {
            encrypted_.push_back({name, make(name, options), ""});
        }
        std::istringstream pub(read_file(kFixtures + "/ed25519_pkcs8.pub"));
        std::string type, b64;
        pub >> type >> b64;
        plain_.push_back({"pkcs8_ed25519", kFixtures + "/ed25519_pkcs8.pem", b64});
        encrypted_.push_back({"pkcs8_ed25519_encrypted", kFixtures + "/ed25519_pkcs8_encrypted.pem", ""});
    }
    static void TearDownTestSuite()
    {
        plain_.clear();
        encrypted_.clear();
        dir_.reset();
    }

    static const KeyFile& plain(std::string_view name)
    {
        for (const auto& k : plain_) {
            if (k.name == name) return k;
        }
        throw std::runtime_error("no key file " + std::string(name));
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline std::vector<KeyFile> plain_;
    static inline std::vector<KeyFile> encrypted_;
};

TEST_F(HostKeyFiles, FixturesHaveTheIntendedForms)
{
    EXPECT_TRUE(read_file(plain("pkcs1_rsa").path).starts_with("-----BEGIN RSA PRIVATE KEY-----"));
    EXPECT_TRUE(read_file(plain("pkcs8_rsa").path).starts_with("-----BEGIN PRIVATE KEY-----"));
    EXPECT_TRUE(read_file(plain("pkcs8_ed25519").path).starts_with("-----BEGIN PRIVATE KEY-----"));
    EXPECT_TRUE(read_file(plain("openssh_rsa").path).starts_with("-----BEGIN OPENSSH PRIVATE KEY-----"));
    for (const auto& k : plain_) EXPECT_GT(k.public_b64.size(), 60u) << k.name;
}

TEST_F(HostKeyFiles, SystemKeyOfEveryFormIsUsedSilently)
{
    for (const auto& k : plain_) {
        SCOPED_TRACE(k.name);
        TempDir home;
        ScopedEnv scoped_home("HOME", home.path());
        LogCapture log;
        auto key = obtain_host_key(k.path);
        ASSERT_TRUE(key) << key.error().describe();
        EXPECT_EQ(public_b64(*key), k.public_b64);
        EXPECT_EQ(log.text(), "");
        EXPECT_TRUE(directory_entries(home.path()).empty()) << "nothing may be written under HOME";
    }
}

TEST_F(HostKeyFiles, DecodersAcceptOpenSshKeysOfAnyTypeAndLayout)
{
    for (const char* name : {"openssh_ed25519", "openssh_ecdsa", "openssh_rsa"}) {
        SCOPED_TRACE(name);
        const KeyFile& k = plain(name);
        std::string text = read_file(k.path);
        std::string crlf;
        for (char c : text) crlf += c == '\n' ? "\r\n"s : std::string(1, c);
        for (const std::string& variant : {text, crlf, "\n  " + text + "\n\n"}) {
            auto strict = decode_openssh_key(variant);
            ASSERT_TRUE(strict) << strict.error().describe();
            EXPECT_EQ(public_b64(*strict), k.public_b64);
            auto lenient = decode_private_key(variant);
            ASSERT_TRUE(lenient) << lenient.error().describe();
            EXPECT_EQ(public_b64(*lenient), k.public_b64);
        }
    }
}

TEST_F(HostKeyFiles, SavedKeyDecoderTakesOnlyTheOpenSshFormat)
{
    for (const char* name : {"pkcs1_rsa", "pkcs8_rsa", "pkcs8_ed25519"}) {
        SCOPED_TRACE(name);
        auto key = decode_openssh_key(read_file(plain(name).path));
        EXPECT_FALSE(key);
    }
}

TEST(HostKeyDecode, RejectsDamagedAndInconsistentOpenSshKeys)
{
    std::array<std::uint8_t, 32> other_pub = kPub;
    other_pub[5] ^= 0x40;
    std::string mismatched = encode_openssh_ed25519(kSeed, other_pub, 7);
    std::string truncated = kEncodedVector.substr(0, 200) + "\n-----END OPENSSH PRIVATE KEY-----\n";
    std::string bad_base64 = kEncodedVector;
    bad_base64[60] = '*';
    std::string no_end = kEncodedVector.substr(0, kEncodedVector.size() - 34);
    std::string check_ints_differ = kEncodedVector;
    check_ints_differ.replace(check_ints_differ.find("\nBAAAAAtz"), 3, "\nBQ");  // second check integer ...05
    const std::string unknown_type =
        "-----BEGIN OPENSSH PRIVATE KEY-----\n"
        "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAALwAAAAdzc2gtZm\n"
        "9vAAAAIAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAAAAgAAAAAcAAAAHAAAA\n"
        "B3NzaC1mb28AAAAgAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEAAABAAgICAg\n"
        "ICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgIC\n"
        "AgICAgICAgAAAAAB\n"
        "-----END OPENSSH PRIVATE KEY-----\n";
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"seed of another public key", mismatched},
        {"key type ssh-foo", unknown_type},
        {"control byte before the armour", "\x03" + kEncodedVector},
        {"truncated", truncated},
        {"bad base64", bad_base64},
        {"no end line", no_end},
        {"check integers differ", check_ints_differ},
        {"empty", ""},
        {"public key line", "ssh-ed25519 " + kVectorPublic + "\n"},
        {"NUL inside", kEncodedVector.substr(0, 100) + '\0' + kEncodedVector.substr(100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(decode_openssh_key(c.text));
        EXPECT_FALSE(decode_private_key(c.text));
    }
}

TEST(HostKeyEncode, MatchesTheOpenSshLayoutByteForByte)
{
    std::string text = encode_openssh_ed25519(kSeed, kPub, 0x01020304);
    EXPECT_EQ(text, kEncodedVector);
    expect_openssh_ed25519_layout(text, kVectorPublic);

    auto key = decode_openssh_key(text);
    ASSERT_TRUE(key) << key.error().describe();
    EXPECT_EQ(ssh_key_type(key->get()), SSH_KEYTYPE_ED25519);
    EXPECT_EQ(public_b64(*key), kVectorPublic);

    TempDir dir;
    write_file(dir / "key", text);
    ::chmod((dir / "key").c_str(), 0600);
    EXPECT_EQ(openssh_public(dir / "key"), kVectorPublic);
}

// Without a terminal OpenSSL's fallback prompt reads standard input and writes to standard error, so the
// decoder runs in a child without a controlling terminal, reading an empty standard input, its output captured.
TEST_F(HostKeyFiles, EncryptedKeysFailWithoutPrompting)
{
    for (const auto& k : encrypted_) {
        SCOPED_TRACE(k.name);
        std::string text = read_file(k.path);
        ASSERT_FALSE(text.empty());
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setsid();
            ::alarm(20);  // a prompt that waits would otherwise hang the test
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            bool decoded = static_cast<bool>(decode_private_key(text));
            ::_exit(decoded ? 1 : 0);
        }
        ::close(out[1]);
        std::string printed;
        char buffer[256];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            printed.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "an encrypted key was decoded";
        EXPECT_EQ(printed, "");
    }
}

TEST_F(HostKeyFiles, UnusableSystemKeyWarnsAndFallsBackToTheSavedKey)
{
    TempDir dir;
    write_file(dir / "broken/garbage", "this is no key\n");
    write_file(dir / "broken/empty", "");
    write_file(dir / "broken/not_utf8", read_file(plain("openssh_ed25519").path) + "\xff\n");
    write_file(dir / "broken/public", read_file(plain("openssh_ed25519").path + ".pub"));
    // OpenSSL skips the lines before the armour, so only the text check can refuse this one.
    write_file(dir / "broken/latin1_preamble", "cl\xe9 de l'h\xf4te\n" + read_file(plain("pkcs1_rsa").path));
    struct Case {
        const char* what;
        std::string path;
    } cases[] = {
        {"missing", dir / "broken/missing"},
        {"directory", dir / "broken"},
        {"garbage", dir / "broken/garbage"},
        {"empty", dir / "broken/empty"},
        {"valid key with a byte that is not UTF-8", dir / "broken/not_utf8"},
        {"public key", dir / "broken/public"},
        {"PKCS#1 key after a line that is not UTF-8", dir / "broken/latin1_preamble"},
        {"encrypted OpenSSH", encrypted_[0].path},
        {"encrypted PKCS#8 ed25519", encrypted_.back().path},
    };
    std::string home = dir / "home";
    write_file(saved_key_path(home), kEncodedVector);
    ScopedEnv scoped_home("HOME", home);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        auto key = obtain_host_key(c.path);
        ASSERT_TRUE(key) << key.error().describe();
        EXPECT_EQ(public_b64(*key), kVectorPublic);
        auto records = parse_records(log.text());
        ASSERT_EQ(records.size(), 2u) << log.text();
        expect_system_key_warning(records[0], c.path);
        EXPECT_EQ(records[1].level, "INFO");
        EXPECT_EQ(records[1].target, "orxd::secret");
        EXPECT_EQ(records[1].message, "Load saved key from " + home + "/.orxd/ed25519_key");
    }
}

// OpenSSL skips text around the armour of a PEM key, so text around a PKCS#1 key shows what the UTF-8
// check alone accepts and refuses.
TEST_F(HostKeyFiles, SystemKeyFileMustBeUtf8Text)
{
    struct Case {
        const char* what;
        std::string preamble;
        bool accepted;
        std::string postamble = "";
    } cases[] = {
        {"ASCII", "host key\n", true},
        {"two, three and four byte sequences", "cl\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91 \xf4\x8f\xbf\xbf\n", true},
        {"Latin-1", "cl\xe9\n", false},
        {"overlong slash", "\xc0\xaf\n", false},
        {"overlong three byte", "\xe0\x80\xaf\n", false},
        {"surrogate", "\xed\xa0\x80\n", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80\n", false},
        {"truncated sequence", "\xe2\x82\n", false},
        {"stray continuation byte", "\x80\n", false},
        {"sequence complete at the end of the file", "", true, "\xe2\x82\xac"},
        {"sequence cut at the end of the file", "", false, "\xe2\x82"},
    };
    const KeyFile& rsa = plain("pkcs1_rsa");
    std::string text = read_file(rsa.path);
    TempDir dir;
    ScopedEnv scoped_home("HOME", dir / "home");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "key", c.preamble + text + c.postamble);
        LogCapture log;
        auto key = obtain_host_key(dir / "key");
        ASSERT_TRUE(key) << key.error().describe();
        EXPECT_EQ(public_b64(*key) == rsa.public_b64, c.accepted);
        EXPECT_EQ(log.text().empty(), c.accepted) << log.text();
    }
}

TEST(HostKey, FirstStartSavesAGeneratedKeyThatTheNextStartLoads)
{
    ScopedUmask umask(022);
    TempDir dir;
    std::string system_key = dir / "no_such_key";
    std::string home = dir / "home/op";  // missing parents are created too
    std::string path = home + "/.orxd/ed25519_key";
    ScopedEnv scoped_home("HOME", home);

    KeyPtr first;
    {
        LogCapture log;
        auto key = obtain_host_key(system_key);
        ASSERT_TRUE(key) << key.error().describe();
        first = std::move(*key);
        auto records = parse_records(log.text());
        ASSERT_EQ(records.size(), 2u) << log.text();
        expect_system_key_warning(records[0], system_key);
        expect_saved_key_warning(records[1], path);
    }
    EXPECT_EQ(ssh_key_type(first.get()), SSH_KEYTYPE_ED25519);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(home + "/.orxd"), 0755u);
    EXPECT_EQ(mode_of(home), 0755u);
    EXPECT_EQ(directory_entries(home + "/.orxd"), std::vector<std::string>{"ed25519_key"});
    std::string saved = read_file(path);
    expect_openssh_ed25519_layout(saved, public_b64(first));
    EXPECT_EQ(openssh_public(path), public_b64(first));

    {
        LogCapture log;
        auto key = obtain_host_key(system_key);
        ASSERT_TRUE(key) << key.error().describe();
        EXPECT_EQ(ssh_key_cmp(key->get(), first.get(), SSH_KEY_CMP_PRIVATE), 0);
        auto records = parse_records(log.text());
        ASSERT_EQ(records.size(), 2u) << log.text();
        expect_system_key_warning(records[0], system_key);
        EXPECT_EQ(records[1].level, "INFO");
        EXPECT_EQ(records[1].message, "Load saved key from " + path);
    }
    EXPECT_EQ(read_file(path), saved) << "a loaded key is not written again";

    TempDir other_home;
    ScopedEnv second_home("HOME", other_home.path());
    auto other = obtain_host_key(system_key);
    ASSERT_TRUE(other);
    EXPECT_NE(public_b64(*other), public_b64(first)) << "two generated keys are the same";
}

TEST_F(HostKeyFiles, UnusableSavedKeyIsReplacedByAGeneratedOne)
{
    std::array<std::uint8_t, 32> other_pub = kPub;
    other_pub[0] ^= 1;
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"garbage", "garbage\n"},
        {"empty", ""},
        {"not UTF-8", "\xff\xfe key"},
        {"valid key followed by an overlong UTF-8 sequence", kEncodedVector + "\xc0\xaf"},
        {"PKCS#1 RSA key", read_file(plain("pkcs1_rsa").path)},
        {"PKCS#8 ed25519 key", read_file(plain("pkcs8_ed25519").path)},
        {"truncated", kEncodedVector.substr(0, kEncodedVector.size() / 2)},
        {"seed of another public key", encode_openssh_ed25519(kSeed, other_pub, 1)},
        {"encrypted", read_file(encrypted_[0].path)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        ScopedEnv scoped_home("HOME", home.path());
        std::string path = saved_key_path(home.path());
        write_file(path, c.content);
        ::chmod(path.c_str(), 0644);
        LogCapture log;
        auto key = obtain_host_key(home / "no_system_key");
        ASSERT_TRUE(key) << key.error().describe();
        auto records = parse_records(log.text());
        ASSERT_EQ(records.size(), 2u) << log.text();
        expect_system_key_warning(records[0], home / "no_system_key");
        expect_saved_key_warning(records[1], path);

        auto reloaded = decode_openssh_key(read_file(path));
        ASSERT_TRUE(reloaded) << reloaded.error().describe();
        EXPECT_EQ(ssh_key_cmp(reloaded->get(), key->get(), SSH_KEY_CMP_PRIVATE), 0);
        EXPECT_EQ(mode_of(path), 0600u) << "the replacement never inherits the old file's mode";
    }
}

TEST(HostKey, FailureToSaveIsSilentAndLeavesNoTemporaryFile)
{
    TempDir dir;
    write_file(dir / "file_home", "a file where the home directory should be\n");
    std::filesystem::create_directories(dir / "dir_at_key/.orxd/ed25519_key");
    struct Case {
        const char* what;
        std::string home;
        std::string inspect;  // directory that must hold nothing new
        std::vector<std::string> entries;
    } cases[] = {
        {"home is a file", dir / "file_home", dir.path(), {"dir_at_key", "file_home"}},
        {"a directory holds the key's name", dir / "dir_at_key", dir / "dir_at_key/.orxd", {"ed25519_key"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv scoped_home("HOME", c.home);
        LogCapture log;
        auto key = obtain_host_key(dir / "no_system_key");
        ASSERT_TRUE(key) << key.error().describe();
        EXPECT_EQ(ssh_key_type(key->get()), SSH_KEYTYPE_ED25519);
        auto records = parse_records(log.text());
        ASSERT_EQ(records.size(), 2u) << log.text();
        expect_saved_key_warning(records[1], saved_key_path(c.home));
        EXPECT_EQ(directory_entries(c.inspect), c.entries);
    }
}

// Without HOME and without a password database entry there is nowhere to save: run as a user id that has
// no entry, which needs root.
TEST(HostKey, NoHomeDirectoryGeneratesAKeyWithoutSaving)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on a user id without a password entry";
    uid_t uid = 54321;
    while (::getpwuid(uid) != nullptr) ++uid;
    TempDir dir;
    std::string system_key = dir / "no_system_key";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(out[0]);
        ::setenv("HOME", "", 1);
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        log::install(std::make_unique<log::Logger>(log::Filter::parse("trace", [](auto) {}), false, out[1],
                                                   [] { return std::chrono::system_clock::time_point{}; }));
        auto key = obtain_host_key(system_key);
        ::_exit(key && ssh_key_type(key->get()) == SSH_KEYTYPE_ED25519 ? 0 : 2);
    }
    ::close(out[1]);
    std::string printed;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    auto records = parse_records(printed);
    ASSERT_EQ(records.size(), 2u) << printed;
    expect_system_key_warning(records[0], system_key);
    EXPECT_EQ(records[1].level, "WARN");
    EXPECT_EQ(records[1].target, "orxd::secret");
    EXPECT_EQ(records[1].message, "Can not get path to saved key\nCan not get HOME dir\nGenerate own ed25519 key");
}

TEST(HostKey, HomeDirectoryIsHomeElseThePasswordEntry)
{
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    std::string from_database = entry->pw_dir;
    struct Case {
        std::optional<std::string> home;
        std::string expected;
    } cases[] = {
        {"/srv/op", "/srv/op"},
        {"/", "/"},
        {"", from_database},
        {std::nullopt, from_database},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home.value_or("(unset)"));
        ScopedEnv scoped_home("HOME", c.home);
        EXPECT_EQ(home_directory(), c.expected);
    }
}

TEST(HostKey, SavedKeyPathJoinsWithOneSlash)
{
    struct Case {
        const char* home;
        const char* expected;
    } cases[] = {
        {"/home/op", "/home/op/.orxd/ed25519_key"},
        {"/home/op/", "/home/op/.orxd/ed25519_key"},
        {"/", "/.orxd/ed25519_key"},
        {"relative", "relative/.orxd/ed25519_key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home);
        EXPECT_EQ(saved_key_path(c.home), c.expected);
    }
}

}  // namespace
}  // namespace orxd
