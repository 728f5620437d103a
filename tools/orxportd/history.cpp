/*
 * Keeps the port's recent console output in a fixed-size ring addressed by absolute byte
 * positions. begin_ and end_ only grow, and only the last capacity bytes are held. Writers either
 * copy in with append, or fill space() directly and then commit. Readers use since, which returns
 * the held bytes as at most two views across the ring's wrap. replay_start picks a line start to
 * replay from, and resize moves the held bytes into a ring of another size while keeping their
 * positions.
 */
#include "orxportd/history.hpp"

#include <algorithm>

namespace orxportd {

// A capacity of zero becomes one, so the ring always has a slot.
History::History(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

// The writable span runs from end_'s slot to the ring's last slot. Once the ring is full, writing
// there overwrites the oldest held bytes.
std::span<char> History::space()
{
    const std::size_t at = offset(end_);
    return {ring_.data() + at, ring_.size() - at};
}

void History::commit(std::size_t size)
{
    end_ += size;
    // Example: with capacity 8, begin 0 and end 6, commit(4) gives end 10 and moves begin to 2.
    if (end_ - begin_ > ring_.size()) {
        begin_ = end_ - ring_.size();
    }
}

void History::append(std::string_view bytes)
{
    // Input longer than the ring keeps only its last capacity bytes. end_ first moves past the
    // dropped bytes and the history is emptied, so positions still count every byte.
    if (bytes.size() > ring_.size()) {
        end_ += bytes.size() - ring_.size();
        begin_ = end_;
        bytes.remove_prefix(bytes.size() - ring_.size());
    }
    while (!bytes.empty()) {
        const auto room = space();
        const std::size_t n = std::min(room.size(), bytes.size());
        std::copy_n(bytes.data(), n, room.data());
        commit(n);
        bytes.remove_prefix(n);
    }
}

std::array<std::string_view, 2> History::since(std::uint64_t from, std::size_t max) const
{
    from = std::max(from, begin());
    if (from >= end_) {
        return {};
    }
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - from, max));
    const std::size_t at = offset(from);
    // first is the part up to the ring's end; the remaining bytes wrap to the ring's start.
    const std::size_t first = std::min(size, ring_.size() - at);
    return {std::string_view(ring_.data() + at, first), std::string_view(ring_.data(), size - first)};
}

std::uint64_t History::replay_start(std::size_t size) const
{
    // Example: end 100, size 30 and 100 bytes held give start 70. If byte 69 is a line feed the
    // replay starts at 70, otherwise just after the next line feed, say 81; with no line feed at
    // all it starts at 70.
    const std::uint64_t start = end_ - std::min<std::uint64_t>(std::min(size, held()), end_);
    if (start == 0) {
        return 0;
    }
    // A line starts after a line feed; the byte before `start` may be one.
    std::uint64_t position = start - 1;
    // When start is the oldest held byte, the byte before it is gone. The search then begins at
    // start, so a line feed must be found after it.
    if (position < begin()) {
        position = start;
    }
    while (position < end_) {
        const auto pieces = since(position, end_ - position);
        for (const std::string_view piece : pieces) {
            const std::size_t nl = piece.find('\n');
            if (nl != std::string_view::npos) {
                return position + nl + 1 <= end_ ? std::max(position + nl + 1, start) : end_;
            }
            position += piece.size();
        }
    }
    return start;
}

void History::resize(std::size_t capacity)
{
    capacity = std::max<std::size_t>(capacity, 1);
    if (capacity == ring_.size()) {
        return;
    }
    // Shrinking keeps only the newest bytes, because append keeps the tail; positions stay as they
    // were.
    History resized(capacity);
    resized.begin_ = resized.end_ = begin();
    for (const std::string_view piece : since(begin(), held())) {
        resized.append(piece);
    }
    ring_ = std::move(resized.ring_);
    begin_ = resized.begin_;
    end_ = resized.end_;
}

}  // namespace orxportd
