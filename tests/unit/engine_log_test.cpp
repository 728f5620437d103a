#include "engine_log.hpp"

#include <gtest/gtest.h>

#include <libssh/libssh.h>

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

}  // namespace
}  // namespace orxd
