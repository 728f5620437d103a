/*
 * Implements one attached user's output queue and socket I/O for the port service. Control frames
 * are queued together with the console position they are due at. flush_some interleaves them with
 * console bytes read straight from History, sending console only up to the front frame's position,
 * so each frame lands where it was issued. A frame the socket takes only partly leaves its rest in
 * pending_, which is written before anything else so frames never interleave. After finish, queue
 * and replay do nothing and no more console is sent; the user is finished once pending_ and the
 * queue are empty.
 */
#include "orxportd/attached_user.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace orxportd {

void AttachedUser::queue(std::uint64_t at, pp::Type type, std::string_view payload)
{
    if (finishing_) {
        return;
    }
    // A frame issued for a position the user has already passed becomes due at the user's current
    // position, so it goes out before any more console.
    Control control{std::max(at, position_), {}};
    pp::append_frame(control.frame, type, payload);
    push(std::move(control));
}

void AttachedUser::push(Control control)
{
    held_ += cost(control);
    replays_queued_ += control.replay ? 1 : 0;
    // The frame's first byte is read as its type. Counting who frames lets who_queued answer a new
    // question with the frame already waiting.
    who_queued_ += static_cast<pp::Type>(control.frame[0]) == pp::Type::who ? 1 : 0;
    controls_.push_back(std::move(control));
    // The newest stays: it may be the goodbye.
    while (held_ > budget_ && controls_.size() > 1) {
        pop();
        ++dropped_;
    }
}

void AttachedUser::pop()
{
    const Control& front = controls_.front();
    held_ -= cost(front);
    replays_queued_ -= front.replay ? 1 : 0;
    who_queued_ -= static_cast<pp::Type>(front.frame[0]) == pp::Type::who ? 1 : 0;
    controls_.pop_front();
}

void AttachedUser::replay(const History& history, std::size_t size, std::string_view marker)
{
    if (finishing_ || replays_queued_ > 0) {
        return;
    }
    const std::uint64_t start = history.replay_start(size);
    // A user who has already been shown the console never moves forward here, so unsent bytes are
    // not skipped. The first replay sets where that user's console starts.
    position_ = console_shown_ ? std::min(position_, start) : start;
    console_shown_ = true;
    skipped_ = 0;
    // The marker is due at the current end, so it follows the replayed bytes. Its replay flag
    // makes further replays do nothing until it is sent or dropped.
    Control control{history.end(), {}, true};
    pp::append_frame(control.frame, pp::Type::notice, marker);
    push(std::move(control));
}

void AttachedUser::finish(const History& history, pp::Type type, std::string_view payload)
{
    if (finishing_) {
        return;
    }
    // Console output still owed is dropped: the user is leaving, and a stalled one must not hold it up.
    position_ = history.end();
    skipped_ = 0;
    // Queued frames become due at once, so they do not wait for console that will no longer be
    // sent.
    for (auto& c : controls_) c.at = position_;
    // queue is called before finishing_ is set, because queue ignores every frame once finishing_
    // is set.
    queue(position_, type, payload);
    finishing_ = true;
}

AttachedUser::Flush AttachedUser::write_pending()
{
    // A write of zero bytes counts as failed, like any error other than EINTR and would-block.
    while (!pending_.empty()) {
        const ssize_t n = ::write(socket_.get(), pending_.data(), pending_.size());
        if (n > 0) {
            pending_.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Flush::blocked;
        } else {
            return Flush::failed;
        }
    }
    return Flush::done;
}

bool AttachedUser::wants_output(const History& history) const
{
    return !pending_.empty() || !controls_.empty() ||
           (!finishing_ && console_shown_ && (skipped_ > 0 || position_ < history.end()));
}

// Writes one frame now, in pieces; what the socket does not take stays in pending_ whole.
AttachedUser::Flush AttachedUser::send(std::span<const std::string_view> pieces)
{
    // At most three pieces fit, and empty pieces are left out of the vector.
    iovec iov[3];
    std::size_t count = 0;
    for (const std::string_view piece : pieces) {
        if (!piece.empty() && count < 3) iov[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    for (;;) {
        const ssize_t n = ::writev(socket_.get(), iov, static_cast<int>(count));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Flush::blocked;
        if (n < 0) return Flush::failed;
        auto written = static_cast<std::size_t>(n);
        // Example: pieces of 10, 100 and 50 bytes with 60 written leave the last 50 bytes of the
        // second and all of the third in pending_. A partial write still returns done because
        // pending_ now holds the rest. A would-block return records nothing, so the caller builds
        // the frame again later.
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t used = std::min(written, iov[i].iov_len);
            pending_.append(static_cast<const char*>(iov[i].iov_base) + used, iov[i].iov_len - used);
            written -= used;
        }
        return Flush::done;
    }
}

AttachedUser::Flush AttachedUser::flush(const History& history)
{
    const Flush result = flush_some(history);
    // blocked_ is set only for a full socket; both done and failed clear it.
    blocked_ = result == Flush::blocked;
    return result;
}

AttachedUser::Flush AttachedUser::flush_some(const History& history)
{
    for (;;) {
        if (const Flush f = write_pending(); f != Flush::done) {
            return f;
        }
        // Bytes the history has already overwritten are counted in skipped_. Example: position 100
        // with the history beginning at 250 adds 150 and resumes at 250.
        if (!finishing_ && console_shown_ && position_ < history.begin()) {
            skipped_ += history.begin() - position_;
            position_ = history.begin();
        }
        // The notice is made only when the socket takes it, so one notice counts the whole gap.
        if (skipped_ > 0) {
            std::string frame;
            pp::append_frame(frame, pp::Type::notice, fmt::format("[\u2026 {} bytes skipped]", skipped_));
            const std::string_view pieces[] = {frame};
            if (const Flush f = send(pieces); f != Flush::done) return f;
            skipped_ = 0;
            continue;
        }
        if (dropped_ > 0) {
            std::string frame;
            pp::append_frame(
                frame, pp::Type::notice,
                fmt::format("[\u2026 {} messages of the port service dropped: you were not reading]", dropped_));
            const std::string_view pieces[] = {frame};
            if (const Flush f = send(pieces); f != Flush::done) return f;
            dropped_ = 0;
            continue;
        }
        // A control frame goes out once the console has reached its position. Until then, the
        // limit below stops the console short of that position.
        if (!controls_.empty() && controls_.front().at <= position_) {
            const std::string_view pieces[] = {controls_.front().frame};
            if (const Flush f = send(pieces); f != Flush::done) return f;
            pop();
            continue;
        }
        if (finishing_ || !console_shown_) {
            return Flush::done;  // nothing of the console after the goodbye, nor before the replay
        }
        // Console is sent only up to the front frame's position, so that frame goes next.
        const std::uint64_t limit = controls_.empty() ? history.end() : std::min(history.end(), controls_.front().at);
        if (position_ >= limit) {
            return Flush::done;
        }
        // Each data frame carries at most kMaxPayload bytes. since returns two views when the span
        // wraps in the ring, and they are sent as one frame.
        const auto data = history.since(position_, static_cast<std::size_t>(std::min<std::uint64_t>(limit - position_, pp::kMaxPayload)));
        const std::size_t size = data[0].size() + data[1].size();
        std::string header;
        pp::put_header(header, pp::Type::data, size);
        const std::string_view pieces[] = {header, data[0], data[1]};
        if (const Flush f = send(pieces); f != Flush::done) return f;
        // position_ advances by the whole frame even when the socket took only part of it, because
        // pending_ holds the rest.
        position_ += size;
    }
}

bool AttachedUser::receive()
{
    // One read a round: a user who sends requests as fast as the socket takes them gets through them a
    // slice at a time, between the other users' turns (typing is far slower than a slice a round).
    char buffer[4 * 1024];
    for (;;) {
        const ssize_t n = ::read(socket_.get(), buffer, sizeof buffer);
        if (n > 0) {
            decoder_.feed({buffer, static_cast<std::size_t>(n)});
            return !decoder_.failed();
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A read of zero bytes (the user closed) or any error other than would-block gives false.
        // Would-block gives true with nothing read.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace orxportd
