#pragma once
// The copy loop between the user's streams and the device: one poll() over both directions and the
// signals that end the session, with a one-buffer back-pressure in each direction (a side is read
// only when what was read from it before has been written).

#include <functional>

#include "common/error.hpp"
#include "orxcu/escape.hpp"

namespace orxcu {

using orxd::Result;

enum class End {
    exit_escape,   // the user typed the exit escape
    input_closed,  // end of input, or the user's terminal went away
    signal,        // hang-up or a termination signal
    device_gone,   // the device reported an error or hang-up
};

struct Streams {
    int in;       // what the user types (non-blocking)
    int out;      // what the user sees (non-blocking)
    int device;   // the serial device (non-blocking)
    int signals;  // a signalfd for the signals that end the session
};

// Copies until one of the ends above; only a failing poll() itself is an error. Bytes typed before
// an escape reach the device before the escape acts; `send_break` is called at the break escape.
Result<End> run_bridge(const Streams& streams, EscapeFilter& filter, const std::function<void()>& send_break);

}  // namespace orxcu
