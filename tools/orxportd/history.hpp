#pragma once
// What a port's console printed lately, shared by every user attached to it. Bytes are counted from
// the port's opening (absolute positions), so each user needs only the position it has reached: the
// console is read once into the ring, and users are written from it without copies. A user whose
// position falls out of the ring has missed bytes, which is how a stalled user's queue stays bounded.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orxportd {

class History {
public:
    explicit History(std::size_t capacity);

    // Room at the end for a read; commit() what was read into it. Never empty.
    std::span<char> space();
    void commit(std::size_t size);
    void append(std::string_view bytes);

    std::uint64_t end() const { return end_; }
    // The oldest position still held.
    std::uint64_t begin() const { return begin_; }
    std::size_t capacity() const { return ring_.size(); }

    // The held bytes from `from` (clamped to begin()), at most `max` of them, in up to two pieces.
    std::array<std::string_view, 2> since(std::uint64_t from, std::size_t max) const;

    // Where a replay of at most `size` bytes starts: the first line start within the last `size`
    // bytes, or their first byte when no line ends in them; position 0 is always a line start.
    std::uint64_t replay_start(std::size_t size) const;

    // Keeps the newest bytes that fit the new capacity.
    void resize(std::size_t capacity);

private:
    std::size_t held() const { return static_cast<std::size_t>(end_ - begin_); }
    std::size_t offset(std::uint64_t position) const { return static_cast<std::size_t>(position % ring_.size()); }

    std::vector<char> ring_;
    std::uint64_t begin_ = 0;
    std::uint64_t end_ = 0;
};

}  // namespace orxportd
