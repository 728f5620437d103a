#pragma once
// The SSH engine's own records (libssh), written to the operational log under the target "libssh".

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace orxd {

// The level at which a record of the engine is written, from libssh's priority and the record's text
// (without the "function: " prefix that libssh puts in front). Every connection ends with the peer
// closing it, and libssh reports that at its warning priority ("Socket exception callback: 1 (0)",
// "Socket error: disconnected", a reset, the client's own disconnect); those records are written at
// debug. Every other warning of the engine stays a warning.
log::Level engine_record_level(int priority, std::string_view message);

// libssh keeps its log settings per thread, so every connection thread installs them.
void install_engine_log();

// libssh 0.10.6 drops some "publickey" requests without queueing them and without answering the client,
// who then waits until the grace time ends: one whose signature does not verify (or is of a type the
// connection does not accept), and one whose key it cannot read (a blob it cannot parse, or a request
// cut short). Its debug records tell of the first; of the second nothing does but the request missing
// from its queue. While one of these lives, the thread's engine records are read for every
// authentication request the engine reads (the engine is made to write its debug records if it does not
// already, and they are still written to the log only as its filter says), and the requests taken from
// the engine's queue are matched against them, in order: a "publickey" request read before the one taken
// and not taken itself was dropped, and so was every one still untaken once the queue is empty (the
// engine queues a request, or drops it, while it reads its packet).
//
// The records carry the client's texts (service, method and user name) unescaped, so a request built to
// look like another in its record can be taken for one that was dropped: its client then gets one more
// failure answer, which costs it a request of its budget and costs no one else anything.
class DroppedKeyRequests {
public:
    enum class Why { signature, unread_key };
    struct Dropped {
        std::string user;  // as the engine's record shows it; empty when it could not be read
        Why why;
    };

    DroppedKeyRequests();
    ~DroppedKeyRequests();
    DroppedKeyRequests(const DroppedKeyRequests&) = delete;
    DroppedKeyRequests& operator=(const DroppedKeyRequests&) = delete;

    // The oldest requests, while they are known to have been dropped (for their signature).
    std::vector<Dropped> take_known();
    // An authentication request (not an answer to keyboard-interactive) was taken from the engine's
    // queue: the "publickey" requests read before it that are not in the queue, oldest first.
    std::vector<Dropped> taken(bool publickey);
    // The engine's queue is empty: every "publickey" request read and not taken.
    std::vector<Dropped> queue_empty();
    // More requests were read at once than are kept track of: the client sends far more than any
    // authentication needs.
    bool overflowed() const noexcept { return overflowed_; }

    void note(std::string_view message);

private:
    struct Request {
        std::string user;
        bool publickey;
        bool bad_signature;
    };
    std::vector<Dropped> drop_front(std::size_t count);

    int saved_level_;
    std::deque<Request> read_;  // read by the engine and not yet matched, oldest first
    bool overflowed_ = false;
};

}  // namespace orxd
