#pragma once
// The serial device: found by its port name, opened without becoming our controlling terminal,
// locked against other clients, and set to raw mode with the port's line settings.

#include <termios.h>

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "shared/line_settings.hpp"

namespace orxcu {

using orxd::Result;

// dev_dir is the device directory setting ($ORXCU_DEV_DIR); null or empty means /dev.
std::string device_path(const char* dev_dir, std::string_view port);

// The driver's constant for a speed that is_supported_baud accepts; B0 for any other.
speed_t speed_constant(unsigned baud);

// Raw mode with the given speed, character size, parity, stop bits and flow control; the receiver
// is on and modem control lines are ignored.
void apply_line_settings(termios& tio, const LineSettings& line);

class SerialPort {
public:
    // A port that another client holds fails with kind system and code EWOULDBLOCK; nothing else
    // fails that way.
    static Result<SerialPort> open(const std::string& path, const LineSettings& line);

    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&&) = delete;
    ~SerialPort();  // puts back the settings found at open (the lock goes with the descriptor)

    int fd() const { return fd_.get(); }
    // New line settings on the open device (the port service applies a changed configuration).
    Result<void> apply(const LineSettings& line) const;
    // Sends a BREAK after what was written before it; gives up when that cannot leave the line
    // within kBreakDrainSeconds. Blocks for all that time: for a client with one user only.
    Result<void> send_break() const;
    static constexpr unsigned kBreakDrainSeconds = 2;

    // The parts of a BREAK that never block, for a loop that serves others meanwhile: the bytes
    // written but not yet sent on the line, and the break condition on or off. Setting it waits for
    // the output to drain, so it is set once output_queued() says nothing is left.
    Result<std::size_t> output_queued() const;
    Result<void> set_break(bool on) const;

private:
    SerialPort(orxd::Fd fd, const termios& saved) : fd_(std::move(fd)), saved_(saved) {}

    orxd::Fd fd_;
    termios saved_{};
};

}  // namespace orxcu
