#include "engine_log.hpp"

#include <gtest/gtest.h>

#include <libssh/libssh.h>

#include <string>
#include <vector>

namespace orxd {
namespace {

TEST(EngineLog, APeerClosingItsConnectionIsNotAWarning)
{
    struct Case {
        int priority;
        const char* message;
        log::Level level;
    };
    const Case cases[] = {
        // what every ordinary logout writes
        {SSH_LOG_WARNING, "Socket exception callback: 1 (0)", log::Level::debug},
        {SSH_LOG_WARNING, "Socket error: disconnected", log::Level::debug},
        {SSH_LOG_WARNING, "Received SSH_MSG_DISCONNECT: 11:disconnected by user", log::Level::debug},
        // a client killed, or a hang-up seen by poll with a stale errno
        {SSH_LOG_WARNING, "Socket exception callback: 2 (104)", log::Level::debug},
        {SSH_LOG_WARNING, "Socket error: Connection reset by peer", log::Level::debug},
        {SSH_LOG_WARNING, "Socket exception callback: 2 (11)", log::Level::debug},
        {SSH_LOG_WARNING, "Socket error: Resource temporarily unavailable", log::Level::debug},
        {SSH_LOG_WARNING, "Socket exception callback: 2 (32)", log::Level::debug},
        {SSH_LOG_WARNING, "Socket error: Broken pipe", log::Level::debug},
        // real warnings stay warnings
        {SSH_LOG_WARNING, "Socket exception callback: 2 (110)", log::Level::warn},
        {SSH_LOG_WARNING, "Socket error: Connection timed out", log::Level::warn},
        {SSH_LOG_WARNING, "Received SSH_MSG_DISCONNECT: 2:Packet corrupt", log::Level::warn},
        {SSH_LOG_WARNING, "Protocol mismatch: HELLO", log::Level::warn},
        {SSH_LOG_WARNING, "Socket exception callback: 1 (0) and more", log::Level::warn},
        {SSH_LOG_WARNING, "Socket exception callback: x (0)", log::Level::warn},
        {SSH_LOG_WARNING, "Socket error: disconnected!", log::Level::warn},
        {SSH_LOG_WARNING, "", log::Level::warn},
        // the other priorities keep their levels
        {SSH_LOG_PROTOCOL, "Socket error: Connection timed out", log::Level::debug},
        {SSH_LOG_PACKET, "Socket exception callback: 1 (0)", log::Level::trace},
        {SSH_LOG_FUNCTIONS, "anything", log::Level::trace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(engine_record_level(c.priority, c.message), c.level);
    }
}

// What the connection learns of the requests the engine dropped, from the engine's records and the
// requests it takes from the engine's queue. Steps: "key NAME" (the engine reads a "publickey" request),
// "password" (a request of another method), "bad signature" (the engine drops the last one for its
// signature); "known", "take key", "take password" and "empty" ask, and `dropped` is what each answer
// lists, "NAME why" each, joined by commas, one answer after another joined by " | ".
TEST(EngineLog, DroppedKeyRequestsAreFoundInOrder)
{
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        const char* dropped;
    };
    const Case cases[] = {
        {"a key the engine could not read, alone", {"key alice", "empty"}, "alice unread"},
        {"a query the engine queued", {"key alice", "take key", "empty"}, " | "},
        {"an unread key before a password, sent at once",
         {"key alice", "password", "take password", "empty"},
         "alice unread | "},
        {"two unread keys, then the queue runs empty", {"key alice", "key bob", "empty"}, "alice unread,bob unread"},
        {"a bad signature is known at once", {"key alice", "bad signature", "known"}, "alice signature"},
        {"a bad signature waits for the request before it",
         {"password", "key alice", "bad signature", "known", "take password", "known"},
         " |  | alice signature"},
        {"a bad signature before a password, sent at once",
         {"key alice", "bad signature", "password", "take password"},
         "alice signature"},
        {"another method's request that was never queued is no key", {"password", "key alice", "take key"}, ""},
        {"a request taken without a record of it answers for nothing before it",
         {"key alice", "take password", "key bob", "empty"},
         " | bob unread"},
        {"a user name cut short by the engine's record",
         {"Auth request for service ssh-connection, method publickey for user 'tru", "empty"},
         " unread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DroppedKeyRequests requests;
        std::vector<std::string> answers;
        auto show = [&answers](const std::vector<DroppedKeyRequests::Dropped>& dropped) {
            std::string text;
            for (const auto& d : dropped) {
                if (!text.empty()) text += ",";
                text += d.user + (d.why == DroppedKeyRequests::Why::signature ? " signature" : " unread");
            }
            answers.push_back(text);
        };
        for (const std::string& step : c.steps) {
            if (step.starts_with("key ")) {
                requests.note("Auth request for service ssh-connection, method publickey for user '" + step.substr(4) +
                              "'");
            } else if (step == "password") {
                requests.note("Auth request for service ssh-connection, method password for user 'alice'");
            } else if (step == "bad signature") {
                requests.note("Received an invalid signature from peer");
            } else if (step == "known") {
                show(requests.take_known());
            } else if (step == "take key" || step == "take password") {
                show(requests.taken(step == "take key"));
            } else if (step == "empty") {
                show(requests.queue_empty());
            } else {
                requests.note(step);
            }
        }
        std::string joined;
        for (std::size_t i = 0; i < answers.size(); ++i) joined += (i == 0 ? "" : " | ") + answers[i];
        EXPECT_EQ(joined, c.dropped);
        EXPECT_FALSE(requests.overflowed());
    }
}

TEST(EngineLog, TooManyRequestsReadAtOnceAreNotKept)
{
    DroppedKeyRequests requests;
    for (int i = 0; i < 64; ++i) requests.note("Auth request for service ssh-connection, method none for user 'a'");
    EXPECT_FALSE(requests.overflowed());
    requests.note("Auth request for service ssh-connection, method publickey for user 'a'");
    EXPECT_TRUE(requests.overflowed());
    EXPECT_EQ(requests.queue_empty().size(), 0u);
}

}  // namespace
}  // namespace orxd
