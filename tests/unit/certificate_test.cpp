/*
 * Tests the certificate parser, the CA signature check, the acceptance rules and the log record
 * against certificates that ssh-keygen itself makes. KeygenTest creates keys on first use in a
 * temporary directory made when a suite starts and removed when it ends. It signs a fresh copy of
 * a user key for each certificate, so tests share keys but never certificate files. Field tests
 * compare a parse with what ssh-keygen -L lists and with a byte-exact re-encoding. Forgery and
 * malformed-input tests alter a parsed certificate or its blob, encode it again and expect a
 * refusal whose text names the cause. Check tests run check_certificate over a fixed one-day
 * window at chosen instants, accounts and client addresses.
 */
#include "pam/certificate.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "certificate_encoding.hpp"
#include "common/base64.hpp"
#include "common/wire.hpp"
#include "pam/certificate_check.hpp"
#include "pam/public_key.hpp"
#include "support.hpp"

namespace orxd {
namespace {

namespace fs = std::filesystem;
using testing_support::command_output;
using testing_support::encode_certificate;
using testing_support::encode_signature;
using testing_support::encode_signed_part;

// The largest 64-bit value. It is the valid_before of a certificate signed with no end, as with
// "-V 20300101:forever", and keygen_validity and the ValidityExtended forgery rely on exactly this
// value.
constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();

// What ssh-keygen made: the certificate's blob and its file (for ssh-keygen -L).
struct Signed {
    // Decoded bytes of the certificate line's base64 field, ready for parse_certificate. The field
    // is empty if the line could not be read or decoded.
    std::string blob;
    // Path of the "-cert.pub" file that ssh-keygen wrote; listing_of hands it to ssh-keygen -L.
    std::string file;
};

// Cases show as their names in test listings and failures.
template <typename Case>
requires requires(const Case& c)
{
    // The constraint limits this overload to structs with a name field. Each case struct here
    // qualifies, so googletest finds it by argument-dependent lookup in this namespace and prints
    // the case name instead of raw bytes.
    std::string_view(c.name);
}
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// The second field of an OpenSSH public key line, decoded.
std::string blob_of_line(const std::string& line)
{
    // The stream splits on whitespace: the first word is the key type, the second the base64 blob,
    // and any trailing comment is never read.
    std::istringstream fields(line);
    std::string type, base64;
    fields >> type >> base64;
    // A missing or undecodable field gives an empty string rather than an exception.
    // parse_certificate then refuses it with "no type", so the failure shows up in the test that
    // used it.
    return base64_decode(base64).value_or("");
}

// Reads the file's raw bytes. A file that cannot be opened yields an empty string, which
// blob_of_line turns into an empty blob.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // The istreambuf_iterator pair copies every byte up to end of file without skipping
    // whitespace.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keys made by ssh-keygen as a test first needs them (ctest runs each test in a process of its own):
// authorities of every type read, users of every type, and other authorities of the same types whose
// signatures must not pass for the first ones'. Each test signs what it needs; times are given and shown
// in UTC.
class KeygenTest : public ::testing::Test {
protected:
    // Runs once per test suite, before any key is made; dir_ must be set before make_key, sign or
    // public_blob can build a path.
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array.
        // On success it holds the created directory's path.
        char pattern[] = "/tmp/orxd-certificate-XXXXXX";
        // An ASSERT in a void function only returns from it. On failure dir_ stays empty and later
        // ssh-keygen commands fail with their own messages.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }

    // Generates the named key pair once. Names not in kTypes make kTypes.at throw
    // std::out_of_range, which fails the calling test.
    static void make_key(const std::string& name)
    {
        // Key name to ssh-keygen type and size arguments. The "other-" keys are of the same types
        // as "ca-" keys but are distinct keys. "short-rsa" is the only 1024-bit key.
        static const std::map<std::string, std::string> kTypes = {
            {"ca-ed25519", "-t ed25519"},          {"ca-ecdsa256", "-t ecdsa -b 256"},
            {"ca-ecdsa384", "-t ecdsa -b 384"},    {"ca-ecdsa521", "-t ecdsa -b 521"},
            {"ca-rsa", "-t rsa -b 2048"},          {"other-ed25519", "-t ed25519"},
            {"other-ecdsa256", "-t ecdsa -b 256"}, {"other-rsa", "-t rsa -b 2048"},
            {"short-rsa", "-t rsa -b 1024"},       {"user-ed25519", "-t ed25519"},
            {"user-ecdsa256", "-t ecdsa -b 256"},  {"user-ecdsa521", "-t ecdsa -b 521"},
            {"user-rsa", "-t rsa -b 2048"},
        };
        // An existing .pub means the pair was already made in this directory. This lets every test
        // ask for the keys it needs without regenerating them, and repeated calls stay cheap.
        if (fs::exists(dir_ / (name + ".pub"))) return;
        // -N '' gives no passphrase, so later signing needs no input. -C '' leaves no comment on
        // the key line. 2>&1 folds error output into what command_output captures.
        const std::string command =
            "cd '" + dir_.string() + "' && ssh-keygen -q -N '' -C '' " + kTypes.at(name) + " -f " + name + " 2>&1";
        ASSERT_TRUE(command_output(command)) << command;
    }

    // Deletes every key and certificate made during the suite, together with the directory.
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static std::string public_blob(const std::string& name)
    {
        // Makes sure the key exists first, so a test may compare against a key no signing has made
        // yet.
        make_key(name);
        // Returns the plain public key blob, the form the parser stores in Certificate::key and
        // signature_key.
        return blob_of_line(read_file(dir_ / (name + ".pub")));
    }

    // ssh-keygen -s `ca` over a copy of `user`'s key, with "-I test" unless `options` give another id.
    static Signed sign(const std::string& ca, const std::string& user, const std::string& options)
    {
        make_key(ca);
        make_key(user);
        // The counter gives each certificate its own file name. ssh-keygen writes NAME-cert.pub
        // beside NAME.pub, so signing a fresh copy keeps one user key from overwriting its earlier
        // certificates.
        const std::string name = "signed-" + std::to_string(++signed_);
        fs::copy_file(dir_ / (user + ".pub"), dir_ / (name + ".pub"));
        // TZ=UTC makes ssh-keygen read -V dates as UTC, matching kValidAfter and keygen_time. The
        // options go to the shell unquoted, so their quotes and $(…) are interpreted there.
        const std::string command = "cd '" + dir_.string() + "' && TZ=UTC ssh-keygen -q -s " + ca + " -I test " +
                                    options + " " + name + ".pub 2>&1";
        auto output = command_output(command);
        // EXPECT rather than ASSERT because the function returns a value. On failure the -cert.pub
        // file is missing and the blob comes back empty.
        EXPECT_TRUE(output) << command;
        const fs::path file = dir_ / (name + "-cert.pub");
        return {blob_of_line(read_file(file)), file.string()};
    }

    static Certificate parsed(const std::string& blob)
    {
        // Parses and records a test failure with the parser's description if it refuses.
        auto certificate = parse_certificate(blob);
        EXPECT_TRUE(certificate) << certificate.error().describe();
        // A default Certificate lets the test go on to report its other mismatches instead of
        // stopping at this call.
        return certificate.value_or(Certificate{});
    }

    // Shared by every test of every fixture derived from KeygenTest within the process.
    inline static fs::path dir_;
    // Only grows, so certificate names never repeat while dir_ exists.
    inline static int signed_ = 0;
};

// ---- the fields, against what ssh-keygen -L reads in the same certificate ---------------------------------

struct KeygenListing {
    std::map<std::string, std::string> fields;              // "Serial" -> "42"
    std::map<std::string, std::vector<std::string>> lists;  // "Principals" -> {"alice", "bob"}
};

// Reads ssh-keygen -L output into header fields and indented lists. Expected shapes: "Serial: 42"
// becomes fields["Serial"] = "42"; a "Principals:" header followed by deeper-indented "alice" and
// "bob" lines becomes lists["Principals"] = {"alice", "bob"}.
KeygenListing listing_of(const std::string& file)
{
    KeygenListing listing;
    // TZ=UTC so the "Valid:" line prints the same UTC times that keygen_time formats.
    auto output = command_output("TZ=UTC ssh-keygen -L -f '" + file + "'");
    EXPECT_TRUE(output);
    std::istringstream lines(output.value_or(""));
    std::string line, current;
    // Skips the first line, which names the file and holds no field.
    std::getline(lines, line);  // the file's name
    while (std::getline(lines, line)) {
        const std::size_t indent = line.find_first_not_of(' ');
        // Blank lines are skipped.
        if (indent == std::string::npos) continue;
        // Trims leading and trailing spaces.
        std::string text = line.substr(indent, line.find_last_not_of(' ') + 1 - indent);
        // Headers are indented at most 8 spaces. Anything deeper is an entry of the list under the
        // most recent header, such as one principal or one option.
        if (indent > 8) {
            listing.lists[current].push_back(text);
            continue;
        }
        // The header name ends at the first colon. Values such as "SHA256:…" fingerprints keep
        // their own colons because only the first one is used.
        const std::size_t colon = text.find(':');
        current = text.substr(0, colon);
        const std::size_t value = text.find_first_not_of(' ', colon + 1);
        // An empty value is stored as "".
        listing.fields[current] = value == std::string::npos ? "" : text.substr(value);
        // Creates an empty list for a header with no inline value or with "(none)". This way
        // lists.at("Principals") finds an empty vector instead of throwing when nothing is listed.
        if (value == std::string::npos || text.substr(value) == "(none)") listing.lists[current];
    }
    return listing;
}

// Splits on any whitespace; an empty or blank text gives an empty vector.
std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

std::string keygen_time(std::uint64_t seconds)
{
    // The cast is only reached for the bounded ends of a window, never for kForever, given the
    // order of checks in keygen_validity.
    const auto time = static_cast<time_t>(seconds);
    struct tm utc {};
    char text[32];
    ::gmtime_r(&time, &utc);
    // For example, 1893456000 becomes "2030-01-01T00:00:00". Nineteen characters and the
    // terminator fit in the 32-byte buffer.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return text;
}

// As ssh-keygen -L words the validity window.
std::string keygen_validity(const Certificate& c)
{
    // Both ends unbounded must be tested first. Otherwise the one-sided cases below would print a
    // window starting at 0 or ending at 2^64-1.
    if (c.valid_after == 0 && c.valid_before == kForever) return "forever";
    // For example, "-V always:20300102" gives valid_after 0 and therefore "before
    // 2030-01-02T00:00:00".
    if (c.valid_after == 0) return "before " + keygen_time(c.valid_before);
    if (c.valid_before == kForever) return "after " + keygen_time(c.valid_after);
    return "from " + keygen_time(c.valid_after) + " to " + keygen_time(c.valid_before);
}

// ssh-keygen lists an option by its name, then its string for the two it knows a value of.
void expect_options(const std::vector<CertificateOption>& options, const std::vector<std::string>& listed)
{
    // Sizes are checked first and abort this helper, so indexing listed[i] below stays within
    // range.
    ASSERT_EQ(options.size(), listed.size());
    for (std::size_t i = 0; i < options.size(); ++i) {
        const CertificateOption& option = options[i];
        SCOPED_TRACE(listed[i]);
        // For other options only the name is compared, since their printed value is not decoded
        // here.
        EXPECT_EQ(words(listed[i]).front(), option.name);
        if (option.name == "force-command" || option.name == "source-address") {
            // option_string decodes the option's data. "?" on failure makes sure the comparison
            // fails instead of matching an empty value.
            EXPECT_EQ(listed[i], option.name + " " + option_string(option.data).value_or("?"));
        }
    }
}

// One ssh-keygen signing to compare field by field.
struct ListingCase {
    const char* name;
    // Key names from KeygenTest's table.
    const char* ca;
    const char* user;
    // Extra ssh-keygen -s arguments, read by the shell.
    const char* options;
};

// Gives the parameterized tests the shared keys and the signing helpers of KeygenTest.
class CertificateFieldsTest : public KeygenTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(CertificateFieldsTest, AreThoseSshKeygenLists)
{
    // Each instantiated case below arrives here as one ListingCase.
    const ListingCase& c = GetParam();
    const Signed made = sign(c.ca, c.user, c.options);
    const Certificate cert = parsed(made.blob);
    const KeygenListing listing = listing_of(made.file);

    // The listing appends the kind in words to the certificate type name.
    EXPECT_EQ(listing.fields.at("Type"),
              cert.type + (cert.kind == kUserCertificate ? " user certificate" : " host certificate"));
    // The parser stores the certified key as a plain key blob, so it must equal the user's own
    // .pub blob.
    EXPECT_EQ(cert.key, public_blob(c.user));
    // The "Public key" value is the key type followed by its fingerprint; the fingerprint is the
    // second word.
    EXPECT_EQ(words(listing.fields.at("Public key")).at(1), key_fingerprint(cert.key));
    EXPECT_EQ(cert.signature_key, public_blob(c.ca));
    const auto signing = words(listing.fields.at("Signing CA"));
    // Checks the authority key both as bytes and by the fingerprint ssh-keygen prints.
    EXPECT_EQ(signing.at(1), key_fingerprint(cert.signature_key));
    // In the "Signing CA" line the fourth word is the signature algorithm followed by the closing
    // parenthesis.
    EXPECT_EQ(signing.at(3), cert.signature_algorithm + ")");
    // ssh-keygen prints the key id in double quotes.
    EXPECT_EQ(listing.fields.at("Key ID"), "\"" + cert.key_id + "\"");
    EXPECT_EQ(listing.fields.at("Serial"), std::to_string(cert.serial));
    // Compared with the wording that keygen_validity builds from the parsed window.
    EXPECT_EQ(listing.fields.at("Valid"), keygen_validity(cert));
    // A certificate without principals gives an empty list here, thanks to the "(none)" handling
    // in listing_of.
    EXPECT_EQ(listing.lists.at("Principals"), cert.principals);
    expect_options(cert.critical_options, listing.lists.at("Critical Options"));
    expect_options(cert.extensions, listing.lists.at("Extensions"));

    // Nothing of the blob is lost or read twice, and the authority's signature holds.
    EXPECT_EQ(encode_certificate(cert), made.blob);
    // signed_part is what the parser kept as the signed bytes; it must end exactly where the
    // signature field begins.
    EXPECT_EQ(cert.signed_part, encode_signed_part(cert));
    // The signature made by ssh-keygen must verify against the parsed authority key and
    // signed_part.
    auto verified = verify_ca_signature(cert);
    EXPECT_TRUE(verified) << verified.error().describe();
}

// Between them the cases use each authority type, both RSA SHA-2 signature names, the largest
// 64-bit serial, an unbounded start and an unbounded end, cleared extensions, unknown options and
// a host certificate via -h. The name generator turns each case's name into the test name, so
// names must stay letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    SshKeygen, CertificateFieldsTest,
    ::testing::Values(ListingCase{"Ed25519CaEveryField", "ca-ed25519", "user-ecdsa256",
                                  "-I 'alice id' -n alice,bob -z 42 -V 20200101:20300101 "
                                  "-O source-address=10.0.0.0/8,2001:db8::/32 -O force-command='ls -l' "
                                  "-O critical:unknown@example.com=foo -O extension:hello@example.com=world"},
                      ListingCase{"Ecdsa256Ca", "ca-ecdsa256", "user-ed25519", "-n alice -V always:20300102"},
                      ListingCase{"Ecdsa384CaLargestSerial", "ca-ecdsa384", "user-rsa",
                                  "-n ops -V 20300101:forever -z 18446744073709551615"},
                      ListingCase{"Ecdsa521CaOnlyPermitPty", "ca-ecdsa521", "user-ecdsa521", "-O clear -O permit-pty"},
                      ListingCase{"RsaCaSha512", "ca-rsa", "user-ed25519", "-n ops"},
                      ListingCase{"RsaCaSha256", "ca-rsa", "user-ecdsa256", "-t rsa-sha2-256 -n ops -O no-pty"},
                      ListingCase{"HostCertificate", "ca-ed25519", "user-ed25519", "-h -n host.example"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- the signature -----------------------------------------------------------------------------------------

struct SignatureCase {
    // Also the test's name.
    const char* name;
    const char* signer;   // the key that signs
    const char* claimed;  // the authority the certificate then names (or none)
    const char* options;
    // Called after the signature_key swap, if any; the signature itself is kept unless this
    // changes it.
    std::function<void(Certificate&)> change;  // made to the certificate before it is encoded again (or none)
    // Matched anywhere in the refusal's description.
    const char* error;                         // a part of the refusal
};

// Parameterized over forged or unacceptable signatures, on top of the shared KeygenTest keys.
class ForgedSignatureTest : public KeygenTest, public ::testing::WithParamInterface<SignatureCase> {};

TEST_P(ForgedSignatureTest, IsRefused)
{
    const SignatureCase& c = GetParam();
    // Every forgery starts from a real certificate for the same Ed25519 user key.
    Certificate cert = parsed(sign(c.signer, "user-ed25519", c.options).blob);
    // Swapping in a different authority key checks a genuine signature by one key against another
    // key of the same type.
    if (c.claimed != nullptr) cert.signature_key = public_blob(c.claimed);
    if (c.change) c.change(cert);
    // Encoding and parsing again rebuilds signed_part from the changed fields. Changing the struct
    // alone would leave the original signed bytes, and the old signature would still verify. The
    // re-parse must succeed, so each refusal comes from verify_ca_signature and not from the
    // parser.
    const Certificate forged = parsed(encode_certificate(cert));
    auto verified = verify_ca_signature(forged);
    // Stops here if the forgery verified, since error() has nothing to describe then.
    ASSERT_FALSE(verified);
    // Only a part of the text is required, so the wording around the cause may change.
    EXPECT_NE(verified.error().describe().find(c.error), std::string::npos) << verified.error().describe();
}

// Three groups of cases. In the first, a signature by another key of the same type is checked
// against the named authority. In the second, a signed field, the validity window or a critical
// option is altered. In the third, the signature is well made but not accepted: SHA-1 RSA, a
// 1024-bit RSA authority, a wrong algorithm name, or a signature or authority key with a byte
// added, removed or flipped. The EcdsaCaKeyOffItsCurve change flips a bit in the last byte of the
// authority key blob, which falls inside the curve point.
INSTANTIATE_TEST_SUITE_P(
    Forgeries, ForgedSignatureTest,
    ::testing::Values(
        SignatureCase{"AnotherEd25519Ca", "other-ed25519", "ca-ed25519", "-n alice", {}, "does not verify"},
        SignatureCase{"AnotherEcdsaCa", "other-ecdsa256", "ca-ecdsa256", "-n alice", {}, "does not verify"},
        SignatureCase{"AnotherRsaCa", "other-rsa", "ca-rsa", "-n alice", {}, "does not verify"},
        SignatureCase{"KeyIdChangedEd25519", "ca-ed25519", nullptr, "-n alice",
                      [](Certificate& c) { c.key_id = "root"; }, "does not verify"},
        SignatureCase{"PrincipalAddedEcdsa521", "ca-ecdsa521", nullptr, "-n alice",
                      [](Certificate& c) { c.principals.push_back("root"); }, "does not verify"},
        SignatureCase{"ValidityExtendedEcdsa384", "ca-ecdsa384", nullptr, "-n alice -V 20200101:20200102",
                      [](Certificate& c) { c.valid_before = kForever; }, "does not verify"},
        SignatureCase{"ForceCommandDroppedRsa", "ca-rsa", nullptr, "-n alice -O force-command=true",
                      [](Certificate& c) { c.critical_options.clear(); }, "does not verify"},
        SignatureCase{"RsaSha1", "ca-rsa", nullptr, "-t ssh-rsa -n alice", {}, "SHA-1"},
        SignatureCase{"RsaCaOf1024Bits", "short-rsa", nullptr, "-n alice", {}, "1024 bits"},
        SignatureCase{"RsaSha512CalledSha256", "ca-rsa", nullptr, "-n alice",
                      [](Certificate& c) { c.signature_algorithm = "rsa-sha2-256"; }, "does not verify"},
        SignatureCase{"RsaSignatureTooLong", "ca-rsa", nullptr, "-n alice",
                      [](Certificate& c) { c.signature.insert(0, 1, '\x01'); }, "malformed RSA signature"},
        SignatureCase{"EcdsaOfAnotherCurve", "ca-ecdsa256", nullptr, "-n alice",
                      [](Certificate& c) { c.signature_algorithm = "ecdsa-sha2-nistp384"; }, "does not match"},
        SignatureCase{"EcdsaSignatureWithMore", "ca-ecdsa256", nullptr, "-n alice",
                      [](Certificate& c) { c.signature.push_back('\0'); }, "malformed ECDSA signature"},
        SignatureCase{"Ed25519NameOnEcdsa", "ca-ecdsa256", nullptr, "-n alice",
                      [](Certificate& c) { c.signature_algorithm = "ssh-ed25519"; }, "does not match"},
        SignatureCase{"EcdsaCaKeyOffItsCurve", "ca-ecdsa256", nullptr, "-n alice",
                      [](Certificate& c) { c.signature_key.back() ^= 1; }, "not a valid one"},
        SignatureCase{"Ed25519SignatureCut", "ca-ed25519", nullptr, "-n alice",
                      [](Certificate& c) { c.signature.pop_back(); }, "malformed Ed25519 signature"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- what the parser refuses ----------------------------------------------------------------------------------

TEST_F(KeygenTest, EveryCutAndAnyTrailingByteIsRefused)
{
    // One authority per signature family, so each signature encoding is cut at every possible
    // place.
    for (const char* ca : {"ca-ed25519", "ca-ecdsa521", "ca-rsa"}) {
        SCOPED_TRACE(ca);
        // A source-address option makes the critical options field non-empty, so its cuts are
        // tried too.
        const std::string blob = sign(ca, "user-rsa", "-n alice -O source-address=192.0.2.0/24").blob;
        // The whole blob must parse, or the refusals below would prove nothing.
        ASSERT_TRUE(parse_certificate(blob));
        // Every proper prefix, from the empty blob up to one byte short, must be refused. That is
        // one parse per byte of the blob.
        for (std::size_t size = 0; size < blob.size(); ++size) {
            EXPECT_FALSE(parse_certificate(blob.substr(0, size))) << "cut to " << size << " bytes";
        }
        // A single extra zero byte after a complete certificate must be refused with its own
        // message, not accepted.
        auto longer = parse_certificate(blob + '\0');
        ASSERT_FALSE(longer);
        EXPECT_EQ(longer.error().context, "malformed certificate: bytes after the signature");
    }
}

// Replaces only the leading type string of a blob and keeps every byte after it. For example,
// giving an Ed25519 certificate's body the DSA certificate type name.
std::string with_type(std::string blob, std::string_view type)
{
    WireReader in(blob);
    (void)in.string();
    std::string out;
    put_string(out, type);
    return out + std::string(in.remaining());
}

// One way of turning a real certificate into input the parser must refuse.
struct MalformedCase {
    const char* name;
    // The blob of a real certificate (Ed25519 authority, Ed25519 key) made into the bad one.
    std::function<std::string(Certificate, const std::string& blob)> spoil;
    const char* error;  // the refusal's text, or its start
};

class MalformedCertificateTest : public KeygenTest, public ::testing::WithParamInterface<MalformedCase> {};

// Each spoiled blob starts from the same signing, so cases differ only in their spoil.
TEST_P(MalformedCertificateTest, IsRefused)
{
    const std::string blob = sign("ca-ed25519", "user-ed25519", "-n alice -O source-address=192.0.2.0/24").blob;
    const std::string spoiled = GetParam().spoil(parsed(blob), blob);
    auto certificate = parse_certificate(spoiled);
    ASSERT_FALSE(certificate);
    // Compares only the leading part of the context, as long as the expected text. A shorter
    // context compares whole and so fails.
    EXPECT_EQ(certificate.error().context.substr(0, std::string_view(GetParam().error).size()), GetParam().error)
        << certificate.error().context;
}

// A plain key blob with other fields after its type name.
std::string key_blob(std::string_view type, std::vector<std::string> fields)
{
    // The type name is written first as a string, then each field in turn as a length-prefixed
    // string.
    std::string blob;
    put_string(blob, type);
    for (const auto& field : fields) put_string(blob, field);
    return blob;
}

// A curve point string: the first byte is the point's form (0x04 uncompressed, 0x02 compressed),
// the rest filler. 65 bytes is an uncompressed and 33 a compressed P-256 point.
std::string point(char form, std::size_t size)
{
    std::string p(size, '\x11');
    p[0] = form;
    return p;
}

using Spoil = std::function<std::string(Certificate, const std::string&)>;

// Changes the certificate's fields, then encodes it again.
Spoil fields(std::function<void(Certificate&)> change)
{
    // Takes the certificate by value so that each run starts from the unchanged parse.
    return [change](Certificate c, const std::string&) {
        change(c);
        // encode_certificate writes the original signature, which no longer matches. Each refusal
        // these cases expect must therefore come from the parser before any check of the
        // signature.
        return encode_certificate(c);
    };
}

// The certified key replaced with `key`, under the certificate type of its kind.
Spoil certified(std::string type, std::string key)
{
    // encode_signed_part drops the key blob's own type name. Only the fields after it end up in
    // the certificate, under the certificate type given here.
    return fields([type, key](Certificate& c) {
        c.type = type;
        c.key = key;
    });
}

// A well-formed 2048-bit RSA modulus as an mpint. The 0xc1 byte has its top bit set, so the
// leading zero byte is required to keep the value positive: 257 bytes in all.
const std::string kRsaOk = std::string("\x00\xc1", 2) + std::string(255, '\x01');

// For RSA keys the fields are exponent then modulus, as mpints. RsaNegativeModulus drops the
// leading zero before a high-bit byte, so the modulus reads as negative. RsaNeedlessZero puts a
// zero before 0x03, whose top bit is clear. RsaZeroExponent uses an empty mpint, which is zero.
// Each field case re-encodes a changed copy, so only the named field differs from a real
// certificate.
INSTANTIATE_TEST_SUITE_P(
    Spoiled, MalformedCertificateTest,
    ::testing::Values(
        MalformedCase{"Empty", [](Certificate, const std::string&) { return std::string(); },
                      "malformed certificate: no type"},
        MalformedCase{"DsaCertificate",
                      [](Certificate, const std::string& b) { return with_type(b, "ssh-dss-cert-v01@openssh.com"); },
                      "unsupported certificate type ssh-dss-cert-v01@openssh.com"},
        MalformedCase{"SecurityKeyCertificate",
                      [](Certificate, const std::string& b) {
                          // A security-key certificate type over an Ed25519 body must be refused
                          // by name, not read as Ed25519.
                          return with_type(b, "sk-ssh-ed25519-cert-v01@openssh.com");
                      },
                      "unsupported certificate type sk-ssh-ed25519-cert-v01@openssh.com"},
        MalformedCase{"PlainKey", [](Certificate c, const std::string&) { return c.key; },
                      "unsupported certificate type ssh-ed25519"},
        MalformedCase{"TypeOfAnotherKey",
                      [](Certificate, const std::string& b) {
                          // A known certificate type over the wrong body. The Ed25519 key bytes
                          // cannot be read as an ECDSA key, so the refusal names the certified
                          // key.
                          return with_type(b, "ecdsa-sha2-nistp256-cert-v01@openssh.com");
                      },
                      "malformed certificate: the certified key"},
        MalformedCase{"Ed25519KeyCut",
                      certified("ssh-ed25519-cert-v01@openssh.com", key_blob("ssh-ed25519", {std::string(31, 'k')})),
                      "malformed certificate: the certified key: malformed Ed25519 key"},
        MalformedCase{"EcdsaOfAnotherCurve",
                      certified("ecdsa-sha2-nistp256-cert-v01@openssh.com",
                                key_blob("ecdsa-sha2-nistp256", {"nistp384", point('\x04', 65)})),
                      "malformed certificate: the certified key: malformed ECDSA key"},
        MalformedCase{"EcdsaCompressedPoint",
                      certified("ecdsa-sha2-nistp256-cert-v01@openssh.com",
                                key_blob("ecdsa-sha2-nistp256", {"nistp256", point('\x02', 33)})),
                      "malformed certificate: the certified key: malformed ECDSA key"},
        MalformedCase{"RsaNegativeModulus",
                      certified("ssh-rsa-cert-v01@openssh.com",
                                key_blob("ssh-rsa", {"\x01", std::string(256, '\xc1')})),
                      "malformed certificate: the certified key: malformed RSA key"},
        MalformedCase{"RsaNeedlessZero",
                      certified("ssh-rsa-cert-v01@openssh.com",
                                key_blob("ssh-rsa", {std::string("\0\x03", 2), kRsaOk})),
                      "malformed certificate: the certified key: malformed RSA key"},
        MalformedCase{"RsaZeroExponent", certified("ssh-rsa-cert-v01@openssh.com", key_blob("ssh-rsa", {"", kRsaOk})),
                      "malformed certificate: the certified key: malformed RSA key"},
        MalformedCase{"KindThree", fields([](Certificate& c) { c.kind = 3; }),
                      "malformed certificate: unknown certificate kind 3"},
        MalformedCase{"NulInKeyId", fields([](Certificate& c) { c.key_id = std::string("al\0ice", 6); }),
                      "malformed certificate: the key id"},
        MalformedCase{"NulInPrincipal",
                      fields([](Certificate& c) { c.principals = {"alice", std::string("ro\0ot", 5)}; }),
                      "malformed certificate: the principals"},
        MalformedCase{"TooManyPrincipals",
                      fields([](Certificate& c) { c.principals.assign(kMaxCertificatePrincipals + 1, "alice"); }),
                      "malformed certificate: too many principals"},
        MalformedCase{"CriticalOptionTwice",
                      fields([](Certificate& c) { c.critical_options.push_back(c.critical_options.front()); }),
                      "malformed certificate: the critical options: source-address twice"},
        MalformedCase{"ExtensionTwice", fields([](Certificate& c) { c.extensions.push_back({"permit-pty", ""}); }),
                      "malformed certificate: the extensions: permit-pty twice"},
        MalformedCase{"CaKeyIsACertificate",
                      [](Certificate c, const std::string& b) {
                          // The whole certificate blob, used as the authority key.
                          c.signature_key = b;
                          // Re-encoding embeds that certificate in the CA key field.
                          return encode_certificate(c);
                      },
                      "malformed certificate: the CA key is itself a certificate"},
        MalformedCase{"CaKeyOfDsa", fields([](Certificate& c) { c.signature_key = key_blob("ssh-dss", {"p", "q", "g", "y"}); }),
                      "malformed certificate: CA key of unsupported type ssh-dss"},
        MalformedCase{"CaKeyWithMore", fields([](Certificate& c) { c.signature_key += "more"; }),
                      "malformed certificate: bytes after the CA key"},
        MalformedCase{"SignatureWithMore",
                      [](Certificate c, const std::string&) {
                          // The signed part stays intact; only the signature field is changed.
                          std::string blob = encode_signed_part(c);
                          // The bytes are added inside the signature string, so the blob still
                          // ends right after it. The refusal must come from reading the
                          // signature's own contents.
                          put_string(blob, encode_signature(c.signature_algorithm, c.signature) + "more");
                          return blob;
                      },
                      "malformed certificate: the signature"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- the checks -----------------------------------------------------------------------------------------------

using Clock = std::chrono::system_clock;

// -V 20300101:20300102, in UTC.
constexpr std::uint64_t kValidAfter = 1893456000;
// One day after kValidAfter, which is 1893542400. Both values are what "-V 20300101:20300102"
// gives when read in UTC.
constexpr std::uint64_t kValidBefore = kValidAfter + 86400;
// The trailing space separates the window from the case's own options, which are appended directly
// after it.
constexpr const char* kWindow = "-V 20300101:20300102 ";

// system_clock counts from the Unix epoch, so whole seconds map directly onto certificate times.
Clock::time_point at(std::uint64_t seconds)
{
    return Clock::time_point(std::chrono::seconds(seconds));
}

// One hour into the window, well inside both bounds.
const Clock::time_point kDuring = at(kValidAfter + 3600);

struct CheckCase {
    const char* name;
    const char* options;  // for ssh-keygen, after the validity window
    // Either TrustedCaFile or a CertAuthorityLine, with or without a principals= list.
    CaListing listing;
    // The account being logged into, matched against the principals.
    const char* account;
    // The client address, checked against any source-address option.
    const char* address;
    Clock::time_point now;
    // nullopt when the certificate must be accepted; otherwise the check expected to fail.
    std::optional<CertificateCheck> failed;
    const char* reason;  // a part of the refusal's reason, or nothing
};

// Parameterized over CheckCase, with the shared keys and signing from KeygenTest.
class CertificateCheckTest : public KeygenTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CertificateCheckTest, DecidesAsSshdWouldHere)
{
    const CheckCase& c = GetParam();
    // The window comes first and each case adds its own options after it.
    const Certificate cert = parsed(sign("ca-ed25519", "user-ed25519", kWindow + std::string(c.options)).blob);
    // Guards the premise of the time cases. If the window were not read as expected, the boundary
    // cases would test something else.
    ASSERT_EQ(cert.valid_after, kValidAfter);
    ASSERT_EQ(cert.valid_before, kValidBefore);
    const CertificateVerdict verdict = check_certificate(cert, c.listing, c.account, c.address, c.now);
    EXPECT_EQ(verdict.failed, c.failed) << verdict.reason;
    // A reason is given exactly when the certificate is refused.
    EXPECT_EQ(verdict.reason.empty(), verdict.accepted());
    // With no expected text, only the failed check is compared.
    if (c.reason != nullptr) {
        EXPECT_NE(verdict.reason.find(c.reason), std::string::npos) << verdict.reason;
    }
}

// Shorthands that keep the case table below to one or two lines per case.
constexpr auto kFile = TrustedCaFile{};
constexpr auto kPrincipal = CertificateCheck::principal;
constexpr auto kSource = CertificateCheck::source_address;

// valid_after is inclusive and valid_before exclusive: FirstSecond and LastSecond pass, and the
// instant valid_before is Expired. Principal matching is case-sensitive. With a CertAuthorityLine
// and no principals= list, the account must be a principal; with such a list, a principal must be
// on it. Any force-command is refused, as are unknown critical options and verify-required. A
// missing permit-pty extension is refused, while unknown extensions are ignored.
INSTANTIATE_TEST_SUITE_P(
    Checks, CertificateCheckTest,
    ::testing::Values(
        CheckCase{"Accepted", "-n alice", kFile, "alice", "192.0.2.1", kDuring, std::nullopt, nullptr},
        CheckCase{"OneOfThePrincipals", "-n ops,alice", kFile, "alice", "192.0.2.1", kDuring, std::nullopt, nullptr},
        CheckCase{"HostCertificate", "-h -n alice", kFile, "alice", "192.0.2.1", kDuring,
                  CertificateCheck::user_certificate, "host certificate"},
        CheckCase{"NotYetValid", "-n alice", kFile, "alice", "192.0.2.1", at(kValidAfter - 1),
                  CertificateCheck::not_yet_valid, "not valid before 2030-01-01T00:00:00Z"},
        CheckCase{"FirstSecond", "-n alice", kFile, "alice", "192.0.2.1", at(kValidAfter), std::nullopt, nullptr},
        CheckCase{"LastSecond", "-n alice", kFile, "alice", "192.0.2.1", at(kValidBefore - 1), std::nullopt, nullptr},
        CheckCase{"Expired", "-n alice", kFile, "alice", "192.0.2.1", at(kValidBefore), CertificateCheck::expired,
                  "expired at 2030-01-02T00:00:00Z"},
        CheckCase{"OtherPrincipals", "-n bob,alice2", kFile, "alice", "192.0.2.1", kDuring, kPrincipal,
                  "the account alice is not a principal"},
        CheckCase{"PrincipalCase", "-n Alice", kFile, "alice", "192.0.2.1", kDuring, kPrincipal, nullptr},
        CheckCase{"NoPrincipals", "", kFile, "alice", "192.0.2.1", kDuring, kPrincipal, "no principals"},
        CheckCase{"NoPrincipalsOnCertAuthorityLine", "", CertAuthorityLine{}, "alice", "192.0.2.1", kDuring, kPrincipal,
                  "no principals"},
        CheckCase{"CertAuthorityLineAccount", "-n alice", CertAuthorityLine{}, "alice", "192.0.2.1", kDuring,
                  std::nullopt, nullptr},
        CheckCase{"PrincipalsOption", "-n ops", CertAuthorityLine{"admins,ops"}, "alice", "192.0.2.1", kDuring,
                  std::nullopt, nullptr},
        CheckCase{"PrincipalsOptionNotTheAccount", "-n alice", CertAuthorityLine{"ops"}, "alice", "192.0.2.1", kDuring,
                  kPrincipal, "principals= option"},
        CheckCase{"SourceAddress", "-n alice -O source-address=10.0.0.0/8,192.0.2.7", kFile, "alice", "10.1.2.3",
                  kDuring, std::nullopt, nullptr},
        CheckCase{"SourceAddressOne", "-n alice -O source-address=10.0.0.0/8,192.0.2.7", kFile, "alice", "192.0.2.7",
                  kDuring, std::nullopt, nullptr},
        CheckCase{"SourceAddressOther", "-n alice -O source-address=10.0.0.0/8,192.0.2.7", kFile, "alice", "192.0.2.8",
                  kDuring, kSource, "does not allow 192.0.2.8"},
        CheckCase{"SourceAddressIpv6", "-n alice -O source-address=2001:db8::/32", kFile, "alice", "2001:db8:ffff::1",
                  kDuring, std::nullopt, nullptr},
        CheckCase{"SourceAddressIpv6Other", "-n alice -O source-address=2001:db8::/32", kFile, "alice", "2001:db9::1",
                  kDuring, kSource, "does not allow 2001:db9::1"},
        CheckCase{"SourceAddressIpv6ForIpv4", "-n alice -O source-address=2001:db8::/32", kFile, "alice", "10.0.0.1",
                  kDuring, kSource, nullptr},
        CheckCase{"ForceCommand", "-n alice -O force-command=/bin/true", kFile, "alice", "192.0.2.1", kDuring,
                  CertificateCheck::force_command, nullptr},
        CheckCase{"UnknownCriticalOption", "-n alice -O critical:unknown@example.com=x", kFile, "alice", "192.0.2.1",
                  kDuring, CertificateCheck::critical_option, "unknown@example.com"},
        CheckCase{"VerifyRequired", "-n alice -O verify-required", kFile, "alice", "192.0.2.1", kDuring,
                  CertificateCheck::critical_option, "verify-required"},
        CheckCase{"NoPty", "-n alice -O no-pty", kFile, "alice", "192.0.2.1", kDuring, CertificateCheck::permit_pty,
                  "permit-pty"},
        CheckCase{"NoExtensions", "-n alice -O clear", kFile, "alice", "192.0.2.1", kDuring,
                  CertificateCheck::permit_pty, nullptr},
        CheckCase{"OnlyPermitPty", "-n alice -O clear -O permit-pty", kFile, "alice", "192.0.2.1", kDuring,
                  std::nullopt, nullptr},
        CheckCase{"UnknownExtension", "-n alice -O extension:hello@example.com=x", kFile, "alice", "192.0.2.1", kDuring,
                  std::nullopt, nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// One source-address list and one client address.
struct SourceAddressCase {
    const char* list;
    const char* address;
    // Otherwise whether the valid list admits the address.
    std::optional<bool> allows;  // nullopt: the list is not a valid one
};

TEST(SourceAddressTest, ReadsAddressesAndBlocksOnly)
{
    // The table covers several rules. A prefix with host bits set or beyond 32 or 128 bits is
    // invalid. Wildcards, negation, hostnames, empty lists and empty entries are invalid. IPv6 is
    // matched regardless of case and leading zeros. A valid IPv6 block never matches an IPv4
    // address, which is a plain false, not an invalid list.
    const SourceAddressCase cases[] = {
        {"10.0.0.0/8", "10.255.0.1", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.0.0.0/8", "2001:db8::1", false},
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.70", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"2001:0db8::1", "2001:db8::1", true},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"DEAD::BEEF", "dead::beef", true},
        {"::/0", "fe80::1", true},
        {"192.0.2.0/24,2001:db8::/32", "2001:db8::7", true},
        {"10.0.0.1/8", "10.0.0.1", std::nullopt},
        {"10.0.0.0/33", "10.0.0.1", std::nullopt},
        {"2001:db8::/129", "2001:db8::1", std::nullopt},
        {"10.0.0.*", "10.0.0.1", std::nullopt},
        {"!10.0.0.0/8", "192.0.2.1", std::nullopt},
        {"10.0.0.0/8,!10.1.0.0/16", "10.1.0.1", std::nullopt},
        {"", "10.0.0.1", std::nullopt},
        {"10.0.0.0/8,", "10.0.0.1", std::nullopt},
        {"bad.example", "10.0.0.1", std::nullopt},
        {"10.0.0.0/", "10.0.0.1", std::nullopt},
        {"192.0.2.1,10.0.0.0/8", "10.0.0.1", true},
        {"192.0.2.256", "192.0.2.1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " for " + c.address);
        // Compares optionals, so "invalid" and "does not allow" stay distinct outcomes.
        EXPECT_EQ(source_address_allows(c.list, c.address), c.allows);
    }
}

// ---- the record ------------------------------------------------------------------------------------------------

TEST_F(KeygenTest, RecordNamesTheCertificateAndItsAuthorityAsSshdDoes)
{
    // One signing and the record expected for it.
    struct Case {
        const char* ca;
        const char* options;
        // The record ends in the authority's fingerprint, appended from ssh-keygen -l at
        // comparison time.
        std::string record;  // before the authority's fingerprint
    };
    // The third key id contains a real newline made by the shell's printf. The record must show it
    // as the two characters backslash and n, so one id cannot add a line of its own.
    const Case cases[] = {
        {"ca-ed25519", "-I 'alice at work' -z 42",
         "ssh-ed25519-cert-v01@openssh.com ID alice at work (serial 42) CA ssh-ed25519 "},
        {"ca-ecdsa384", "-I alice", "ssh-ed25519-cert-v01@openssh.com ID alice (serial 0) CA ecdsa-sha2-nistp384 "},
        {"ca-rsa", "-I \"$(printf 'alice\\nroot')\" -z 7",
         "ssh-ed25519-cert-v01@openssh.com ID alice\\nroot (serial 7) CA ssh-rsa "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ca);
        // Every case certifies the same Ed25519 user key, so the certificate type name in the
        // record is the same each time.
        const Certificate cert = parsed(sign(c.ca, "user-ed25519", c.options).blob);
        // ssh-keygen -l prints bits, fingerprint, comment and type; the fingerprint is the second
        // word.
        const auto fingerprint = command_output("ssh-keygen -l -f '" + (dir_ / c.ca).string() + ".pub'");
        ASSERT_TRUE(fingerprint);
        // The record is the type, the id, the serial in parentheses, the authority key's type and
        // then its fingerprint.
        EXPECT_EQ(certificate_record(cert), c.record + words(*fingerprint).at(1));
    }
}

}  // namespace
}  // namespace orxd
