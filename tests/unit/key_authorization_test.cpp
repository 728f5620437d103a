/*
 * Tests how authorized_keys and the trusted CA file are read, refused and searched. KeyFileTest
 * builds a home owned by a test uid with strict modes, and each spoiled case breaks one thing: a
 * mode, an owner, a link or the file type. Such a file must be refused with exactly one note.
 * find_key is checked against parsed lines carrying from=, no-pty and cert-authority options, and
 * notes are collected for matching keys that are turned away. The fixtures chown files to other
 * uids, so the tests need root.
 */
#include "pam/key_authorization.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/base64.hpp"
#include "common/wire.hpp"
#include "pam/certificate_authorization.hpp"
#include "support.hpp"

namespace orxd {
namespace {

namespace fs = std::filesystem;

// A non-root uid that stands as the account owning the home.
constexpr uid_t kOwner = 4001;

// An ed25519 key blob written with put_string; the fill byte makes keys 'A', 'B' and 'C' differ.
std::string ed25519_blob_of(char fill)
{
    std::string blob;
    put_string(blob, "ssh-ed25519");
    put_string(blob, std::string(32, fill));
    return blob;
}

// An authorized_keys line in the form "type base64-blob", with no options and no comment.
std::string line_of(char fill)
{
    return "ssh-ed25519 " + base64_encode(ed25519_blob_of(fill));
}

// A home with ~/.ssh/authorized_keys as the account would keep it: all owned by it, nothing writable by
// group or others. Each case then spoils one thing.
class KeyFileTest : public ::testing::Test {
protected:
    // Builds the safe layout every spoiled case starts from: owner kOwner, with modes 0755, 0700
    // and 0600.
    void SetUp() override
    {
        home_ = root_ / "home";
        fs::create_directories(home_ / ".ssh");
        write(file(), line_of('A') + "\n");
        for (const fs::path& p : {home_, home_ / ".ssh", file()}) ASSERT_EQ(::chown(p.c_str(), kOwner, kOwner), 0);
        ::chmod(home_.c_str(), 0755);
        ::chmod((home_ / ".ssh").c_str(), 0700);
        ::chmod(file().c_str(), 0600);
    }

    fs::path file() const { return home_ / ".ssh" / "authorized_keys"; }
    static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

    // Returns nullopt when there is no usable file. The notes give reasons only for refusals, not
    // for a missing file.
    std::optional<std::string> read(std::vector<std::string>& notes) const
    {
        return read_authorized_keys(home_.string(), kOwner, notes);
    }

    const testing_support::TempDir root_;
    fs::path home_;
};

TEST_F(KeyFileTest, ReadsASafeFile)
{
    std::vector<std::string> notes;
    EXPECT_EQ(read(notes), line_of('A') + "\n");
    EXPECT_TRUE(notes.empty());
}

TEST_F(KeyFileTest, RootMayOwnTheDirectories)
{
    // A root-owned .ssh is still accepted; only the owner and root may own the directories.
    ASSERT_EQ(::chown((home_ / ".ssh").c_str(), 0, 0), 0);
    std::vector<std::string> notes;
    EXPECT_TRUE(read(notes));
}

TEST_F(KeyFileTest, AMissingFileIsNoNews)
{
    fs::remove(file());
    std::vector<std::string> notes;
    // Missing and refused both give nullopt, but only a refusal leaves a note.
    EXPECT_FALSE(read(notes));
    EXPECT_TRUE(notes.empty());
}

struct Spoiler {
    const char* name;
    std::function<void(const fs::path& home)> spoil;
    const char* note;  // what the note says after "Authentication refused: ", with <home> for the home
};

class SpoiledKeyFileTest : public KeyFileTest, public ::testing::WithParamInterface<Spoiler> {};

TEST_P(SpoiledKeyFileTest, IsIgnoredWithANote)
{
    // Runs after SetUp, so exactly one thing differs from the safe home.
    GetParam().spoil(home_);
    std::vector<std::string> notes;
    EXPECT_FALSE(read(notes));
    ASSERT_EQ(notes.size(), 1u);
    std::string want = std::string("Authentication refused: ") + GetParam().note;
    // 6 is the length of "<home>". Only the first occurrence is replaced, which is enough for
    // these notes.
    if (auto at = want.find("<home>"); at != std::string::npos) want.replace(at, 6, home_.string());
    // A prefix compare, because a note may go on with error text, as the ": " ending of SshIsALink
    // shows.
    EXPECT_EQ(notes[0].substr(0, want.size()), want) << notes[0];
}

INSTANTIATE_TEST_SUITE_P(
    Unsafe, SpoiledKeyFileTest,
    ::testing::Values(
        Spoiler{"GroupWritableSsh", [](const fs::path& h) { ::chmod((h / ".ssh").c_str(), 0770); },
                "bad ownership or modes for directory <home>/.ssh"},
        Spoiler{"OtherWritableHome", [](const fs::path& h) { ::chmod(h.c_str(), 0757); },
                "bad ownership or modes for directory <home>"},
        Spoiler{"GroupWritableFile", [](const fs::path& h) { ::chmod((h / ".ssh/authorized_keys").c_str(), 0620); },
                "bad ownership or modes for file <home>/.ssh/authorized_keys"},
        Spoiler{"FileOfAnotherUser",
                [](const fs::path& h) { (void)::chown((h / ".ssh/authorized_keys").c_str(), 4242, 4242); },
                "bad ownership or modes for file <home>/.ssh/authorized_keys"},
        Spoiler{"SshIsALink",
                [](const fs::path& h) {
                    // .ssh becomes a link to a real directory with the same contents. It must
                    // still be refused at the open of .ssh.
                    fs::rename(h / ".ssh", h / "elsewhere");
                    fs::create_directory_symlink(h / "elsewhere", h / ".ssh");
                },
                "cannot open <home>/.ssh: "},
        Spoiler{"FileIsALink",
                [](const fs::path& h) {
                    // The expected text is that of ELOOP, which an open of a final link gives when
                    // links are not followed.
                    fs::rename(h / ".ssh/authorized_keys", h / ".ssh/real");
                    fs::create_symlink(h / ".ssh/real", h / ".ssh/authorized_keys");
                },
                "cannot open <home>/.ssh/authorized_keys: Too many levels of symbolic links"},
        Spoiler{"FileIsAFifo",
                [](const fs::path& h) {
                    // The name is replaced by a FIFO, which the type check refuses.
                    fs::remove(h / ".ssh/authorized_keys");
                    ::mkfifo((h / ".ssh/authorized_keys").c_str(), 0600);
                },
                "<home>/.ssh/authorized_keys is not a regular file"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The file is four times the bound. The result must still be returned, longer than the bound but
// by less than 64 KiB, so reading stops at some point past the bound.
TEST_F(KeyFileTest, ReadsNoMoreThanTheBound)
{
    write(file(), std::string(4 * kMaxAuthorizedKeysBytes, '#'));
    std::vector<std::string> notes;
    auto text = read(notes);
    ASSERT_TRUE(text);
    EXPECT_GT(text->size(), kMaxAuthorizedKeysBytes);
    EXPECT_LT(text->size(), kMaxAuthorizedKeysBytes + 65536);
}

TEST(FindKey, SameKeyFromAPermittedAddressWithoutNoPty)
{
    const std::string text = "from=\"10.0.0.0/8\" " + line_of('A') + "\nno-pty " + line_of('A') + "\n" +
                             line_of('B') + "\nfrom=\"192.0.2.*\" " + line_of('A') + "\n";
    const AuthorizedKeys keys = parse_authorized_keys(text);

    // Key C matches no line, so there is no note: notes are only given for lines whose key
    // matches.
    KeyCheck other = find_key(keys, KeyOffer{ed25519_blob_of('C'), "192.0.2.1"});
    EXPECT_FALSE(other.accepted);
    EXPECT_TRUE(other.notes.empty());

    KeyCheck found = find_key(keys, KeyOffer{ed25519_blob_of('A'), "192.0.2.1"});
    EXPECT_TRUE(found.accepted);
    EXPECT_EQ(found.notes, (std::vector<std::string>{"the key on line 1 is not accepted from 192.0.2.1 (from=)",
                                                    "the key on line 2 has no-pty: it cannot open a session here"}));

    EXPECT_FALSE(find_key(keys, KeyOffer{ed25519_blob_of('A'), "198.51.100.1"}).accepted);
    EXPECT_TRUE(find_key(keys, KeyOffer{ed25519_blob_of('B'), "198.51.100.1"}).accepted);
}

TEST(FindKey, AnAuthorityKeyIsNoLoginKey)
{
    // The cert-authority line is still parsed as a key, but find_key neither accepts it nor notes
    // it.
    const AuthorizedKeys keys = parse_authorized_keys("cert-authority " + line_of('A') + "\n");
    ASSERT_EQ(keys.keys.size(), 1u);
    KeyCheck check = find_key(keys, KeyOffer{ed25519_blob_of('A'), "192.0.2.1"});
    EXPECT_FALSE(check.accepted);
    EXPECT_TRUE(check.notes.empty());
}

// The trusted CA file is root's: whatever else could write it, or a link standing in its place, makes it
// trust nobody, with a note.
struct TrustedFileCase {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    std::size_t keys;
    std::string note;  // empty: no note
};

class TrustedCaFileTest : public ::testing::TestWithParam<TrustedFileCase> {};

TEST_P(TrustedCaFileTest, ReadsOnlyARootFile)
{
    const testing_support::TempDir root;
    const fs::path file = fs::path(root.path()) / "trusted";
    std::ofstream(file) << line_of('A') << "\nno-pty " << line_of('B') << "\n";
    ::chmod(file.c_str(), 0644);
    // The file was made by the test process as root with mode 0644, which is the Safe case. Each
    // case then spoils it.
    GetParam().spoil(file);
    std::vector<std::string> notes;
    const std::vector<AuthorizedKey> keys = read_trusted_ca_keys(file.string(), notes);
    ASSERT_EQ(keys.size(), GetParam().keys);
    if (!keys.empty()) {
        // The second line's key is returned despite its no-pty option, and in file order.
        EXPECT_EQ(keys[1].blob, ed25519_blob_of('B'));
    }
    if (GetParam().note.empty()) {
        EXPECT_TRUE(notes.empty());
        return;
    }
    ASSERT_EQ(notes.size(), 1u);
    // A substring match, because notes also carry the path and error text.
    EXPECT_NE(notes[0].find(GetParam().note), std::string::npos) << notes[0];
}

INSTANTIATE_TEST_SUITE_P(
    Spoiled, TrustedCaFileTest,
    ::testing::Values(
        TrustedFileCase{"Safe", [](const fs::path&) {}, 2, ""},
        TrustedFileCase{"Missing", [](const fs::path& f) { fs::remove(f); }, 0, ""},
        TrustedFileCase{"GroupWritable", [](const fs::path& f) { ::chmod(f.c_str(), 0664); }, 0, "bad ownership"},
        TrustedFileCase{"OwnedByAnAccount", [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), kOwner, kOwner), 0); },
                        0, "bad ownership"},
        TrustedFileCase{"ALink",
                        [](const fs::path& f) {
                            // The file's name becomes a link to the real file, which must fail at
                            // open.
                            fs::rename(f, f.string() + ".real");
                            fs::create_symlink(f.string() + ".real", f);
                        },
                        0, "cannot open"},
        TrustedFileCase{"ADirectory",
                        [](const fs::path& f) {
                            // A directory in the file's place is refused as not a regular file.
                            fs::remove(f);
                            fs::create_directory(f);
                        },
                        0, "not a regular file"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace orxd
