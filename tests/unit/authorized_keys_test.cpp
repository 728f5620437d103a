/*
 * Tests the authorized_keys parser at four levels. Single lines parse to a key, to no key, or to a
 * skipped line with a reason. Whole files give keys plus numbered notes, and reading stops at a
 * line limit and a byte limit. from= pattern lists are matched against client addresses, and the
 * RSA modulus size is read from a key blob. Keys are built with put_string and base64_encode, so
 * every blob's bytes are known and can be compared with what the parser decodes.
 */
#include "pam/authorized_keys.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/base64.hpp"
#include "common/wire.hpp"

namespace orxd {
namespace {

// Two wire strings, the type name and then 32 bytes of 0x42. The name inside the blob matters: the
// same bytes built for ssh-rsa but labelled ssh-ed25519 are refused as not matching.
std::string blob_of(std::string_view type)
{
    std::string blob;
    put_string(blob, type);
    put_string(blob, std::string(32, '\x42'));
    return blob;
}

// A bare line of type and base64 data, with no options and no comment, so each case can add either
// around it.
std::string key_text(std::string_view type) { return std::string(type) + " " + base64_encode(blob_of(type)); }

const std::string kEd = key_text("ssh-ed25519");

struct LineCase {
    std::string line;
    // "key", "none" or the start of the reason for skipping
    std::string expect;
    // nullopt means the option is absent; an empty string would mean it is present with an empty
    // value.
    std::optional<std::string> from = std::nullopt;
    bool no_pty = false;
    bool cert_authority = false;
    std::optional<std::string> principals = std::nullopt;
};

class LineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineTest, Parses)
{
    const LineCase& c = GetParam();
    // One case, three outcomes. A skipped line's reason is compared only up to the length of
    // expect, so a case pins just the start of the message.
    KeyLine parsed = parse_authorized_key_line(c.line);
    if (c.expect == "none") {
        EXPECT_TRUE(std::holds_alternative<NoKey>(parsed));
    } else if (c.expect == "key") {
        auto* key = std::get_if<AuthorizedKey>(&parsed);
        // If a key was expected but the line was skipped, the reason is printed. If the line gave
        // NoKey instead, std::get throws and gtest reports the exception.
        ASSERT_NE(key, nullptr) << std::get<SkippedLine>(parsed).reason;
        EXPECT_EQ(key->from, c.from);
        EXPECT_EQ(key->no_pty, c.no_pty);
        EXPECT_EQ(key->cert_authority, c.cert_authority);
        EXPECT_EQ(key->principals, c.principals);
        // The decoded data must round-trip: for example, the ecdsa-sha2-nistp256 case must yield
        // exactly blob_of("ecdsa-sha2-nistp256").
        EXPECT_EQ(key->blob, blob_of(key->type));
    } else {
        auto* skipped = std::get_if<SkippedLine>(&parsed);
        ASSERT_NE(skipped, nullptr);
        EXPECT_EQ(skipped->reason.substr(0, c.expect.size()), c.expect) << skipped->reason;
    }
}

// Option names match in any letter case (FROM, Cert-Authority). Within a quoted value,
// backslash-quote becomes a quote. restrict sets no_pty and a later pty clears it again. Control
// bytes in an unknown option name appear as '?' in the reason.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineTest,
    ::testing::Values(
        LineCase{"", "none"}, LineCase{"   \t", "none"}, LineCase{"# ssh-ed25519 AAAA", "none"},
        LineCase{"  # indented comment", "none"}, LineCase{kEd, "key"}, LineCase{kEd + " alice@laptop", "key"},
        LineCase{kEd + " comment with  spaces\r", "key"}, LineCase{"\t " + kEd, "key"},
        LineCase{key_text("ecdsa-sha2-nistp256"), "key"}, LineCase{key_text("ecdsa-sha2-nistp521"), "key"},
        LineCase{key_text("ssh-rsa"), "key"}, LineCase{key_text("sk-ssh-ed25519@openssh.com"), "key"},
        LineCase{"from=\"10.0.0.0/8,!10.1.2.3\" " + kEd, "key", "10.0.0.0/8,!10.1.2.3"},
        LineCase{"FROM=\"*\" " + kEd, "key", "*"}, LineCase{"from=\"a\\\"b\" " + kEd, "key", "a\"b"},
        LineCase{"from=\"a b,c\" " + kEd, "key", "a b,c"}, LineCase{"no-pty " + kEd, "key", std::nullopt, true},
        LineCase{"restrict " + kEd, "key", std::nullopt, true},
        LineCase{"restrict,pty " + kEd, "key", std::nullopt, false},
        LineCase{"no-port-forwarding,no-agent-forwarding,no-X11-forwarding,no-user-rc " + kEd, "key"},
        LineCase{"command=\"/bin/true\" " + kEd, "option command= is not supported"},
        LineCase{"no-pty,command=\"x\" " + kEd, "option command= is not supported"},
        LineCase{"environment=\"A=B\" " + kEd, "option environment= is not supported"},
        LineCase{"permitopen=\"h:1\" " + kEd, "option permitopen="},
        LineCase{"principals=\"a\" " + kEd, "principals= without cert-authority"},
        LineCase{"cert-authority " + kEd, "key", std::nullopt, false, true},
        LineCase{"cert-authority,principals=\"ops,web\" " + kEd, "key", std::nullopt, false, true, "ops,web"},
        LineCase{"principals=\"ops\",Cert-Authority,from=\"10.0.0.0/8\" " + kEd, "key", "10.0.0.0/8", false, true,
                 "ops"},
        LineCase{"cert-authority,principals=\"a\",principals=\"b\" " + kEd, "more than one principals= option"},
        LineCase{"cert-authority=\"x\" " + kEd, "option cert-authority= is not supported"},
        LineCase{"expiry-time=\"20300101\" " + kEd, "option expiry-time="},
        LineCase{"port-forwarding " + kEd, "option port-forwarding is"},
        LineCase{"bogus " + kEd, "option bogus is not supported"},
        LineCase{"from=\"a\",from=\"b\" " + kEd, "more than one from= option"},
        LineCase{"from=\"unterminated " + kEd, "malformed value of option from"},
        LineCase{"from=unquoted " + kEd, "malformed value of option from"},
        LineCase{"no-pty,,no-user-rc " + kEd, "malformed options"}, LineCase{",no-pty " + kEd, "malformed options"},
        LineCase{"no-pty", "no key after the options"}, LineCase{"no-pty   ", "no key"},
        LineCase{"from=\"x\"junk " + kEd, "malformed options"},
        LineCase{key_text("ssh-dss"), "key type ssh-dss is not accepted"},
        LineCase{key_text("ssh-ed25519-cert-v01@openssh.com"), "key type"},
        LineCase{"ssh-ed25519", "malformed key data"}, LineCase{"ssh-ed25519 !!!!", "malformed key data"},
        LineCase{"ssh-ed25519 " + base64_encode(blob_of("ssh-rsa")), "the key data does not match"},
        LineCase{"ssh-ed25519 " + base64_encode("\xff\xff\xff\xff"), "the key data does not match"},
        LineCase{"no-pty ssh-foo AAAA", "unknown key type ssh-foo"},
        LineCase{"no-pty\x01\x02 " + kEd, "option no-pty?? is not supported"}));

TEST(AuthorizedKeysFile, KeysAndNotesByLine)
{
    const std::string text = "# keys\n" + kEd + "\ncommand=\"x\" " + kEd + "\n\ngarbage\r\n" +
                             key_text("ecdsa-sha2-nistp384") + "\n" + kEd;
    // Keys keep file order: keys[1] is the nistp384 key between the two ed25519 ones, and the
    // unterminated last line still counts.
    AuthorizedKeys parsed = parse_authorized_keys(text);
    ASSERT_EQ(parsed.keys.size(), 3u);
    EXPECT_EQ(parsed.keys[1].type, "ecdsa-sha2-nistp384");
    ASSERT_EQ(parsed.notes.size(), 2u);
    EXPECT_EQ(parsed.notes[0], "line 3 skipped: option command= is not supported");
    EXPECT_EQ(parsed.notes[1].substr(0, 15), "line 5 skipped:");
}

TEST(AuthorizedKeysFile, OnlyTheFirstLinesAndBytesAreRead)
{
    std::string many;
    // Exactly kMaxAuthorizedKeysLines comment lines push the key onto the first line past the
    // limit. So no key is read, and the only note is the limit note.
    for (std::size_t i = 0; i < kMaxAuthorizedKeysLines; ++i) many += "#\n";
    AuthorizedKeys cut_lines = parse_authorized_keys(many + kEd + "\n");
    EXPECT_TRUE(cut_lines.keys.empty());
    EXPECT_EQ(cut_lines.notes, std::vector<std::string>{"only the first 10000 lines are read"});

    std::string big(kMaxAuthorizedKeysBytes, '#');
    // The newline at the start ends the first line after kEd, and the rest is one long comment.
    // The second kEd then lies past kMaxAuthorizedKeysBytes, so only one key survives.
    big[0] = '\n';
    AuthorizedKeys cut_bytes = parse_authorized_keys(kEd + big + "\n" + kEd + "\n");
    EXPECT_EQ(cut_bytes.keys.size(), 1u);
    // Only the first note is checked; the line cut by the byte limit may add notes after it.
    EXPECT_EQ(cut_bytes.notes.front(), "only the first 1 MiB is read");
}

struct FromCase {
    std::string patterns;
    std::string address;
    bool matches;
};

class FromTest : public ::testing::TestWithParam<FromCase> {};

TEST_P(FromTest, Matches)
{
    const FromCase& c = GetParam();
    EXPECT_EQ(address_matches(c.patterns, c.address), c.matches) << c.patterns << " ~ " << c.address;
}

// A matching negated pattern rejects wherever it sits in the list. A list of only negations
// matches nothing. '?' matches exactly one character. One bad CIDR block fails the whole list:
// host bits set, a length over 32, or a length that is not a number. Hex in IPv6 patterns matches
// in any case. An empty list matches nothing, and neither does a host name.
INSTANTIATE_TEST_SUITE_P(
    Patterns, FromTest,
    ::testing::Values(FromCase{"127.0.0.1", "127.0.0.1", true}, FromCase{"127.0.0.2", "127.0.0.1", false},
                      FromCase{"*", "192.0.2.7", true}, FromCase{"192.0.2.*", "192.0.2.7", true},
                      FromCase{"192.0.2.?", "192.0.2.17", false}, FromCase{"192.0.2.??", "192.0.2.17", true},
                      FromCase{"10.*,192.0.2.*", "192.0.2.7", true},
                      FromCase{"*,!192.0.2.7", "192.0.2.7", false}, FromCase{"!192.0.2.7,*", "192.0.2.7", false},
                      FromCase{"!192.0.2.8", "192.0.2.7", false}, FromCase{"192.0.2.0/24", "192.0.2.200", true},
                      FromCase{"192.0.2.0/24", "192.0.3.1", false}, FromCase{"0.0.0.0/0", "203.0.113.9", true},
                      FromCase{"10.0.0.0/8,!10.1.0.0/16", "10.1.2.3", false},
                      FromCase{"10.0.0.0/8,!10.1.0.0/16", "10.2.2.3", true},
                      FromCase{"192.0.2.1/24", "192.0.2.1", false},   // bits past the length: invalid
                      FromCase{"192.0.2.0/33", "192.0.2.1", false},   // too long
                      FromCase{"*,192.0.2.0/x", "192.0.2.1", false},  // one invalid block fails the list
                      FromCase{"2001:db8::/32", "2001:db8::5", true}, FromCase{"2001:db8::/32", "2001:db9::5", false},
                      FromCase{"2001:DB8::*", "2001:db8::5", true}, FromCase{"2001:db8::/32", "192.0.2.1", false},
                      FromCase{"", "192.0.2.1", false}, FromCase{"host.example", "192.0.2.1", false}));

// Wire strings for the type, the exponent bytes 01 00 01, and then the caller's modulus bytes
// unchanged.
std::string rsa_blob(std::string modulus)
{
    std::string blob;
    put_string(blob, "ssh-rsa");
    put_string(blob, std::string("\x01\x00\x01", 3));
    put_string(blob, modulus);
    return blob;
}

TEST(RsaModulusBits, CountsFromTheTopBitPastTheSignByte)
{
    // The zero sign byte is skipped, leaving 256 bytes whose first is 0x80: 256 × 8 = 2048 bits.
    // Next, 0x40 has its top set bit at position 6, so 255 × 8 + 7 = 2047.
    EXPECT_EQ(rsa_modulus_bits(rsa_blob(std::string(1, '\0') + "\x80" + std::string(255, '\x01'))), 2048u);
    EXPECT_EQ(rsa_modulus_bits(rsa_blob("\x40" + std::string(255, '\x01'))), 2047u);
    EXPECT_EQ(rsa_modulus_bits(rsa_blob(std::string(1, '\x01'))), 1u);
    // An all-zero modulus has no top bit. A non-RSA blob or an unparsable one also gives 0.
    EXPECT_EQ(rsa_modulus_bits(rsa_blob(std::string(3, '\0'))), 0u);
    EXPECT_EQ(rsa_modulus_bits(blob_of("ssh-ed25519")), 0u);
    EXPECT_EQ(rsa_modulus_bits("garbage"), 0u);
}

}  // namespace
}  // namespace orxd
