/*
 * Tests the utmp and wtmp records of a session. login_entry and logout_entry build utmpx records,
 * and utmp_slot picks the index an entry takes in the utmp file. LoginRecord writes a USER_PROCESS
 * entry when built and a DEAD_PROCESS entry when destroyed, to both files. The fixture tests run
 * the system who and last on temporary files, so the records are checked as those tools read them.
 * The utmpx text fields may fill their whole width without a NUL, so FIELD reads each only up to
 * its declared size.
 */
#include "login_record.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace orxd {
namespace {

using testing_support::command_output;
using Clock = std::chrono::system_clock;

// strnlen stops at the field size: a name cut to the full width, like the 100-character one below,
// has no terminating NUL.
std::string field(const char* data, std::size_t size) { return std::string(data, strnlen(data, size)); }
// Takes the field once and derives both its data and its size from it, so the two always agree.
#define FIELD(entry, name) field((entry).name, sizeof (entry).name)

TEST(LoginRecord, EntriesCarryAccountTerminalHostAndProcess)
{
    // 1'700'000'000'123'456 microseconds after the epoch split into tv_sec 1'700'000'000 and
    // tv_usec 123'456.
    const auto when = Clock::time_point{} + std::chrono::microseconds(1'700'000'000'123'456);
    const utmpx login = login_entry("alice", "/dev/pts/17", "192.0.2.7", 4242, when);
    EXPECT_EQ(login.ut_type, USER_PROCESS);
    EXPECT_EQ(login.ut_pid, 4242);
    EXPECT_EQ(FIELD(login, ut_user), "alice");
    // ut_line drops the "/dev/" prefix. ut_id keeps the last four characters of that: "pts/17"
    // gives "s/17" and "pts/3" gives "ts/3".
    EXPECT_EQ(FIELD(login, ut_line), "pts/17");
    EXPECT_EQ(FIELD(login, ut_id), "s/17");
    EXPECT_EQ(FIELD(login, ut_host), "192.0.2.7");
    // An IPv4 peer fills the first four bytes of ut_addr_v6 in network order.
    const unsigned char v4[] = {192, 0, 2, 7};
    EXPECT_EQ(std::memcmp(login.ut_addr_v6, v4, sizeof v4), 0);
    EXPECT_EQ(login.ut_tv.tv_sec, 1'700'000'000);
    EXPECT_EQ(login.ut_tv.tv_usec, 123'456);

    const utmpx v6 = login_entry("bob", "/dev/pts/3", "2001:db8::1", 1, when);
    EXPECT_EQ(FIELD(v6, ut_host), "2001:db8::1");
    EXPECT_EQ(FIELD(v6, ut_id), "ts/3");
    // An IPv6 peer fills the whole address; 2001:db8::1 starts with the byte 0x20.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(v6.ut_addr_v6)[0], 0x20);

    // Names longer than the fields are cut, never overrun.
    const std::string long_name(100, 'x');
    const utmpx cut = login_entry(long_name, "/dev/pts/1", "192.0.2.7", 1, when);
    EXPECT_EQ(FIELD(cut, ut_user), std::string(sizeof cut.ut_user, 'x'));

    // The logout keeps the pid, line and id of the login so it matches the same slot. It clears
    // user and host and takes the new time, five seconds later.
    const utmpx logout = logout_entry(login, when + std::chrono::seconds(5));
    EXPECT_EQ(logout.ut_type, DEAD_PROCESS);
    EXPECT_EQ(logout.ut_pid, 4242);
    EXPECT_EQ(FIELD(logout, ut_line), "pts/17");
    EXPECT_EQ(FIELD(logout, ut_id), "s/17");
    EXPECT_EQ(FIELD(logout, ut_user), "");
    EXPECT_EQ(FIELD(logout, ut_host), "");
    EXPECT_EQ(logout.ut_tv.tv_sec, 1'700'000'005);
}

TEST(LoginRecord, AUtmpEntryTakesTheSlotOfItsTerminal)
{
    const auto when = Clock::now();
    utmpx boot{};
    boot.ut_type = BOOT_TIME;
    const utmpx pts1 = login_entry("alice", "/dev/pts/1", "192.0.2.7", 10, when);
    const utmpx pts2 = login_entry("bob", "/dev/pts/2", "192.0.2.7", 20, when);
    const utmpx pts2_dead = logout_entry(pts2, when);
    utmpx pts2_boot = boot;  // same id, but no process entry
    std::memcpy(pts2_boot.ut_id, pts2.ut_id, sizeof pts2.ut_id);
    struct Case {
        const char* what;
        std::vector<utmpx> records;
        utmpx entry;
        std::size_t slot;
    };
    // An entry takes the slot of a process entry, live or dead, with the same ut_id. Otherwise it
    // is appended at index records.size(). A non-process entry with the same id does not count.
    const Case cases[] = {
        {"empty file: appended", {}, pts1, 0},
        {"another terminal's entries: appended", {boot, pts1}, pts2, 2},
        {"its own live entry: replaced", {boot, pts1, pts2}, pts2_dead, 2},
        {"an earlier session's dead entry: reused", {boot, pts2_dead, pts1}, pts2, 1},
        {"a non-process entry with the same id: appended", {pts2_boot}, pts2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utmp_slot(c.records, c.entry), c.slot);
    }
}

// Each test gets an empty utmp and wtmp in its own temporary directory. who and last read only
// these files.
class LoginRecordFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        files_.utmp = dir_.write("utmp", "");
        files_.wtmp = dir_.write("wtmp", "");
    }

    // A failed command yields marker text rather than "", which would pass as "no sessions".
    std::string who() const { return command_output("who " + files_.utmp).value_or("(who failed)"); }
    std::string last() const
    {
        // -w keeps names at full width; 2>&1 puts error messages into the compared output.
        return command_output("last -w -f " + files_.wtmp + " 2>&1").value_or("(last failed)");
    }

    const testing_support::TempDir dir_;
    LoginRecordFiles files_;
};

// Reads the file as back-to-back raw utmpx records; a trailing partial record makes read fail and
// is dropped.
std::vector<utmpx> read_records(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<utmpx> records;
    utmpx record{};
    while (in.read(reinterpret_cast<char*>(&record), sizeof record)) records.push_back(record);
    return records;
}

TEST_F(LoginRecordFilesTest, WhoListsTheSessionWhileItRunsAndWtmpHoldsItsStartAndEnd)
{
    {
        LoginRecord alice(files_, "alice", "/dev/pts/41", "192.0.2.7", ::getpid());
        // Held in an optional so bob's session can end through reset() while alice's goes on.
        std::optional<LoginRecord> bob;
        bob.emplace(files_, "bob", "/dev/pts/42", "2001:db8::1", ::getpid());
        const std::string listed = who();
        EXPECT_NE(listed.find("alice    pts/41"), std::string::npos) << listed;
        EXPECT_NE(listed.find("(192.0.2.7)"), std::string::npos) << listed;
        EXPECT_NE(listed.find("bob      pts/42"), std::string::npos) << listed;
        EXPECT_NE(listed.find("(2001:db8::1)"), std::string::npos) << listed;

        bob.reset();
        EXPECT_EQ(who().find("bob"), std::string::npos) << who();
        EXPECT_NE(who().find("alice"), std::string::npos) << who();
    }
    EXPECT_EQ(who(), "");

    struct Expected {
        short type;
        const char* user;
        const char* line;
    };
    // wtmp keeps events in order: both logins, then bob's logout from reset(), then alice's at
    // scope end. Logout entries carry no user.
    const Expected expected[] = {
        {USER_PROCESS, "alice", "pts/41"}, {USER_PROCESS, "bob", "pts/42"},
        {DEAD_PROCESS, "", "pts/42"}, {DEAD_PROCESS, "", "pts/41"}};
    const std::vector<utmpx> history = read_records(files_.wtmp);
    ASSERT_EQ(history.size(), std::size(expected));
    for (std::size_t i = 0; i < history.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(history[i].ut_type, expected[i].type);
        EXPECT_EQ(FIELD(history[i], ut_user), expected[i].user);
        EXPECT_EQ(FIELD(history[i], ut_line), expected[i].line);
    }

    // The next session on the terminal takes its slot again: the file does not grow with every login.
    const auto size = std::filesystem::file_size(files_.utmp);
    { LoginRecord again(files_, "carol", "/dev/pts/41", "192.0.2.8", ::getpid()); }
    // carol reuses the dead pts/41 slot, so utmp keeps its size. wtmp only grows: one login and
    // one logout bring it from four records to six.
    EXPECT_EQ(std::filesystem::file_size(files_.utmp), size);
    EXPECT_EQ(read_records(files_.wtmp).size(), 6u);
}

TEST_F(LoginRecordFilesTest, LastShowsTheSessionFromStartToEnd)
{
    // The start lies two hours back, so a five-minute session ends in the past. Until the logout
    // is written, last shows no "(00:05)" duration.
    const auto start = Clock::now() - std::chrono::hours(2);
    const utmpx login = login_entry("alice", "/dev/pts/41", "192.0.2.7", 4242, start);
    ASSERT_TRUE(append_wtmp(files_.wtmp, login));
    EXPECT_NE(last().find("alice    pts/41       192.0.2.7"), std::string::npos) << last();
    EXPECT_EQ(last().find("(00:05)"), std::string::npos) << last();
    ASSERT_TRUE(append_wtmp(files_.wtmp, logout_entry(login, start + std::chrono::minutes(5))));
    const std::string history = last();
    const auto line = history.find("alice    pts/41       192.0.2.7");
    ASSERT_NE(line, std::string::npos) << history;
    // Looks for the duration on alice's own line, not anywhere in the output.
    EXPECT_NE(history.substr(line, history.find('\n', line) - line).find("(00:05)"), std::string::npos) << history;
}

TEST_F(LoginRecordFilesTest, MissingFilesAreNotCreatedAndTheSessionGoesOn)
{
    // The parent directory "no" does not exist. A session still starts and ends, nothing is
    // created, and write_utmp reports the failure as false.
    LoginRecordFiles missing{dir_ / "no/utmp", dir_ / "no/wtmp"};
    { LoginRecord record(missing, "alice", "/dev/pts/1", "192.0.2.7", ::getpid()); }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "no"));
    EXPECT_FALSE(write_utmp(missing.utmp, utmpx{}));
}

}  // namespace
}  // namespace orxd
