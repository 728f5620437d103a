// The port service's shared history and what each attached user is sent from it: byte-exact console
// output, control frames in their place, and a bounded lag with a skip notice for a stalled user.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "orxportd/attached_user.hpp"
#include "orxportd/history.hpp"
#include "orxportd/log_file.hpp"
#include "support.hpp"

namespace orxportd {
namespace {

std::string all_of(const History& h, std::uint64_t from)
{
    std::string out;
    for (auto piece : h.since(from, SIZE_MAX)) out += piece;
    return out;
}

TEST(History, KeepsTheNewestBytesAcrossTheWrap)
{
    History h(10);
    h.append("0123456");
    h.append("789abcd");
    EXPECT_EQ(h.end(), 14u);
    EXPECT_EQ(h.begin(), 4u);
    EXPECT_EQ(all_of(h, 0), "456789abcd");
    EXPECT_EQ(all_of(h, 12), "cd");
    h.append(std::string(25, 'z') + "END");
    EXPECT_EQ(all_of(h, 0), "zzzzzzzEND");
    EXPECT_EQ(h.end(), 42u);
}

TEST(History, ReplayStartsAtALineStart)
{
    struct Case {
        const char* what;
        std::vector<std::string> writes;
        std::size_t capacity, size;
        std::string replayed;
    };
    const Case cases[] = {
        {"everything fits: from the first byte", {"boot\r\nlogin: "}, 64, 64, "boot\r\nlogin: "},
        {"cut inside a line: from the next one", {"aaaa\nbbbb\ncc"}, 64, 8, "bbbb\ncc"},
        {"cut right after a line feed", {"aaaa\nbbbb\ncc"}, 64, 7, "bbbb\ncc"},
        {"no line start in reach: from the cut", {"xxxxxxxxxxxxxxxxxx"}, 64, 5, "xxxxx"},
        {"the ring wrapped", {"line1\nline2\n", "line3\nli"}, 12, 12, "line3\nli"},
        {"no history asked for", {"abc\n"}, 64, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        History h(c.capacity);
        for (const auto& w : c.writes) h.append(w);
        EXPECT_EQ(all_of(h, h.replay_start(c.size)), c.replayed);
    }
}

TEST(History, ResizeKeepsTheNewestAndThePositions)
{
    History h(8);
    h.append("abcdefghij");
    h.resize(4);
    EXPECT_EQ(h.end(), 10u);
    EXPECT_EQ(all_of(h, 0), "ghij");
    h.resize(16);
    h.append("kl");
    EXPECT_EQ(all_of(h, 0), "ghijkl");
}

namespace pp = orxd::port_protocol;

// A user at one end of a socket pair; the test reads what it is sent at the other.
class UserFeed : public testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        ours_ = orxd::Fd(fds[1]);
        theirs_ = fds[0];
    }

    std::vector<pp::Frame> received()
    {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(ours_.get(), buffer, sizeof buffer)) > 0) decoder_.feed({buffer, std::size_t(n)});
        std::vector<pp::Frame> frames;
        while (auto f = decoder_.next()) frames.push_back(*f);
        return frames;
    }

    static std::string console(const std::vector<pp::Frame>& frames)
    {
        std::string out;
        for (const auto& f : frames) {
            if (f.type == pp::Type::data) out += f.payload;
        }
        return out;
    }

    orxd::Fd ours_;
    int theirs_ = -1;
    pp::Decoder decoder_;
};

TEST_F(UserFeed, HistoryThenMarkerThenLiveWithNoticesInPlace)
{
    History h(1024);
    h.append("old partial\nboot done\n");
    AttachedUser user{orxd::Fd(theirs_)};
    user.replay(h, 16, "MARK");
    h.append("live1 ");
    user.notice(h, "NOTE");
    h.append("live2");
    ASSERT_EQ(user.flush(h), AttachedUser::Flush::done);
    const auto frames = received();
    std::string seen;
    for (const auto& f : frames) seen += f.type == pp::Type::data ? f.payload : "<" + f.payload + ">";
    EXPECT_EQ(seen, "boot done\n<MARK>live1 <NOTE>live2");
}

// Until the service has taken the user's hello it does not know who reads the socket: the console
// starts with the first replay, and a history of none shows nothing printed before it.
TEST_F(UserFeed, NothingOfTheConsoleBeforeTheFirstReplay)
{
    History h(1024);
    AttachedUser user{orxd::Fd(theirs_)};
    h.append("printed before the hello\n");
    EXPECT_FALSE(user.wants_output(h));
    ASSERT_EQ(user.flush(h), AttachedUser::Flush::done);
    EXPECT_TRUE(received().empty());
    h.append("still before\n");
    user.replay(h, 0, "MARK");
    h.append("live");
    ASSERT_EQ(user.flush(h), AttachedUser::Flush::done);
    std::string seen;
    for (const auto& f : received()) seen += f.type == pp::Type::data ? f.payload : "<" + f.payload + ">";
    EXPECT_EQ(seen, "<MARK>live");
}

TEST_F(UserFeed, AStalledUserSkipsTheOldestAndIsToldHowMuch)
{
    const int small = 4096;
    ASSERT_EQ(::setsockopt(theirs_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    History h(64 * 1024);
    AttachedUser user{orxd::Fd(theirs_)};
    user.replay(h, 0, "MARK");
    std::string sent;
    for (int i = 0; sent.size() < 1024 * 1024; ++i) {
        const std::string chunk = std::to_string(i) + std::string(997, static_cast<char>('a' + i % 26)) + "\n";
        h.append(chunk);
        sent += chunk;
        user.flush(h);  // the reader is not reading: the socket fills and stays full
    }
    // The reader catches up now: what reaches it is an early part, a skip notice, and then the newest
    // bytes exactly, and nothing in between was made up.
    std::string got;
    std::uint64_t skipped = 0;
    for (int round = 0; round < 1000 && user.wants_output(h); ++round) {
        user.flush(h);
        for (const auto& f : received()) {
            if (f.type == pp::Type::data) {
                got += f.payload;
            } else if (f.payload != "MARK") {
                ASSERT_EQ(f.type, pp::Type::notice);
                ASSERT_TRUE(f.payload.starts_with("[\u2026 ")) << f.payload;
                ASSERT_TRUE(f.payload.ends_with(" bytes skipped]")) << f.payload;
                skipped += std::stoull(f.payload.substr(std::string("[\u2026 ").size()));
                got += std::string("\0", 1);  // a gap marker for the check below
            }
        }
    }
    ASSERT_GT(skipped, 0u);
    const auto gap = got.find('\0');
    ASSERT_NE(gap, std::string::npos);
    EXPECT_EQ(got.substr(0, gap), sent.substr(0, gap));
    EXPECT_EQ(gap + skipped + (got.size() - gap - 1), sent.size());
    EXPECT_TRUE(sent.ends_with(got.substr(gap + 1)));
    EXPECT_GE(got.size() - gap - 1, 60u * 1024);  // the whole of the history was still delivered
}

TEST_F(UserFeed, AUserWhoAsksAndNeverReadsIsHeldWithinTheBudget)
{
    const int small = 4096;
    ASSERT_EQ(::setsockopt(theirs_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    History h(64 * 1024);
    for (int i = 0; i < 1000; ++i) h.append("console line " + std::to_string(i) + "\n");
    const std::size_t budget = 16 * 1024;
    AttachedUser user{orxd::Fd(theirs_), budget};
    const std::string who_list(3000, 'w');
    std::size_t most = 0;
    for (int i = 0; i < 20000; ++i) {
        if (!user.who_queued()) user.queue(h.end(), pp::Type::who, who_list);
        user.replay(h, 8 * 1024, "MARK");
        user.notice(h, "notice " + std::to_string(i));
        user.flush(h);
        most = std::max(most, user.held());
    }
    // Queued frames stay within the budget; beyond it only the unwritten rest of one frame.
    EXPECT_LE(most, budget + pp::kHeaderSize + pp::kMaxPayload);
    // Reading again: the history once, the count of what was dropped, and the newest notice last.
    std::vector<pp::Frame> frames;
    for (int round = 0; round < 1000 && user.wants_output(h); ++round) {
        user.flush(h);
        for (auto& f : received()) frames.push_back(std::move(f));
    }
    for (auto& f : received()) frames.push_back(std::move(f));
    const auto count = [&](auto&& predicate) { return std::count_if(frames.begin(), frames.end(), predicate); };
    EXPECT_EQ(count([](const pp::Frame& f) { return f.payload == "MARK"; }), 1);
    EXPECT_EQ(count([](const pp::Frame& f) {
                  return f.payload.find("messages of the port service dropped") != std::string::npos;
              }),
              1);
    EXPECT_LE(count([](const pp::Frame& f) { return f.type == pp::Type::who; }), 2);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().payload, "notice 19999");
}

TEST_F(UserFeed, AfterTheGoodbyeNothingOfTheConsoleFollows)
{
    History h(1024);
    AttachedUser user{orxd::Fd(theirs_)};
    h.append("before");
    user.finish(h, pp::Type::bye, pp::encode_bye({pp::ByeReason::port_closed, "gone"}));
    h.append("after");
    ASSERT_EQ(user.flush(h), AttachedUser::Flush::done);
    EXPECT_TRUE(user.finished());
    const auto frames = received();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, pp::Type::bye);
}

}  // namespace
}  // namespace orxportd

namespace orxportd {
namespace {

using orxd::testing_support::read_file;

TEST(LogFile, StopsAtItsBoundAndSaysWhatItLeftOutInTheNextFile)
{
    const orxd::testing_support::TempDir dir;
    const std::string path = dir / "a1.log";
    auto log = LogFile::open(path, 4096);
    ASSERT_TRUE(log) << log.error().describe();
    const std::string console(10000, 'c');
    log->write_console(console.substr(0, 1000));
    log->write_console(console.substr(0, 9000));  // more than the room left: what fits is written
    EXPECT_EQ(read_file(path), console.substr(0, 4096));
    // logrotate moves the file away and has the service reopen it
    ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
    ASSERT_TRUE(log->reopen());
    log->write_console("after\n");
    const std::string next = read_file(path);
    EXPECT_NE(next.find("] 5904 bytes of console output not logged: the log file had reached its bound of 4096 bytes\n"
                        "after\n"),
              std::string::npos)
        << next;
}

}  // namespace
}  // namespace orxportd
