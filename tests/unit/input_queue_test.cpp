#include <gtest/gtest.h>

#include <string>

#include "pty_bridge.hpp"

namespace orxd {
namespace {

// Bytes go in as the client's messages cut them and come out as the terminal takes them; neither cut
// may show in what the program reads.
TEST(InputQueueTest, BytesComeOutInOrderWhateverTheCutsOnEitherSide)
{
    std::string sent;
    for (int i = 0; i < 3 * static_cast<int>(InputQueue::kCapacity); ++i) sent += static_cast<char>(i * 7 % 256);
    const std::size_t pushes[] = {1, 4093, 35000, 7, 65536, 2};
    const std::size_t takes[] = {3, 4096, 100000, 1, 30000};
    InputQueue queue;
    std::string received;
    std::size_t pushed = 0;
    for (int round = 0; pushed < sent.size() || !queue.empty(); ++round) {
        std::size_t count = std::min(pushes[round % std::size(pushes)], sent.size() - pushed);
        queue.push(std::string_view(sent).substr(pushed, count));
        pushed += count;
        std::string_view front = queue.front();
        ASSERT_EQ(front.size(), queue.size());
        std::size_t take = std::min(takes[round % std::size(takes)], front.size());
        received += front.substr(0, take);
        queue.consume(take);
    }
    EXPECT_EQ(received, sent);
}

TEST(InputQueueTest, RoomCountsBytesAndClosingTheReceiverDropsThem)
{
    InputQueue queue;
    EXPECT_EQ(queue.room(), InputQueue::kCapacity);
    queue.push(std::string(InputQueue::kCapacity - 10, 'x'));
    EXPECT_EQ(queue.room(), 10U);
    EXPECT_FALSE(queue.nearly_empty());
    queue.push(std::string(100, 'y'));  // a pull of what libssh held may overfill it
    EXPECT_EQ(queue.room(), 0U);
    queue.consume(InputQueue::kCapacity);
    EXPECT_EQ(queue.front(), std::string(90, 'y'));
    EXPECT_TRUE(queue.nearly_empty());

    queue.close_sender();
    EXPECT_FALSE(queue.drained_and_closed());  // the program still has bytes to take
    queue.close_receiver();
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(queue.receiver_closed());
    EXPECT_TRUE(queue.drained_and_closed());
}

}  // namespace
}  // namespace orxd
