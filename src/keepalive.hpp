#pragma once
// Noticing a client that has vanished without a word (a dropped network, a stopped or suspended
// machine): after a spell of silence the connection asks the client for an answer, and a client that
// stays silent through several such questions is given up. A pure timer; the connection sends the
// questions ("keepalive@openssh.com" requests) and ends itself when told to.

#include <chrono>
#include <cstdint>

namespace orxd {

// OpenSSH's ClientAliveInterval 30 and ClientAliveCountMax 3.
struct KeepaliveSettings {
    std::chrono::seconds interval{30};
    int max_unanswered = 3;

    // Silence that ends the connection: the unanswered probes, and one more interval for the last answer.
    std::chrono::seconds give_up_after() const { return interval * (max_unanswered + 1); }
};

class KeepaliveTimer {
public:
    using Clock = std::chrono::steady_clock;
    enum class Due { nothing, probe, give_up };

    KeepaliveTimer(KeepaliveSettings settings, Clock::time_point now) : settings_(settings), last_heard_(now) {}

    // `packets` arrived from the client since the last call. Returns whether any of them was the client's own
    // doing rather than its answer to a probe, so that answering probes does not count as using the connection.
    bool heard(std::uint64_t packets, Clock::time_point now);
    // When `check` next has something to do.
    Clock::time_point deadline() const { return last_heard_ + settings_.interval * (unanswered_ + 1); }
    // What is due now; a probe it asks for is counted as sent, whether or not the caller could send it.
    Due check(Clock::time_point now);
    // The probe asked for went out: the next packet is taken for its answer.
    void probe_sent() { awaiting_answer_ = true; }

private:
    KeepaliveSettings settings_;
    Clock::time_point last_heard_;
    int unanswered_ = 0;
    bool awaiting_answer_ = false;
};

}  // namespace orxd
