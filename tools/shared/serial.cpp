#include "shared/serial.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace orxcu {

namespace {

using orxd::Fd;
using orxd::system_error;

struct SpeedName {
    unsigned baud;
    speed_t constant;
};

constexpr std::array<SpeedName, 30> kSpeeds = {{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
}};

tcflag_t size_flag(int databits)
{
    switch (databits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

}  // namespace

std::string device_path(const char* dev_dir, std::string_view port)
{
    std::string path = dev_dir != nullptr && *dev_dir != '\0' ? dev_dir : "/dev";
    if (path.back() != '/') {
        path += '/';
    }
    path += port;
    return path;
}

speed_t speed_constant(unsigned baud)
{
    for (const auto& s : kSpeeds) {
        if (s.baud == baud) {
            return s.constant;
        }
    }
    return B0;
}

void apply_line_settings(termios& tio, const LineSettings& line)
{
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    tio.c_cflag |= size_flag(line.databits) | CLOCAL | CREAD;
    if (line.parity != Parity::none) {
        tio.c_cflag |= PARENB;
    }
    if (line.parity == Parity::odd) {
        tio.c_cflag |= PARODD;
    }
    if (line.stopbits == 2) {
        tio.c_cflag |= CSTOPB;
    }
    if (line.hardware_flow) {
        tio.c_cflag |= CRTSCTS;
    }
    // Bytes pass as received: no software flow control, and no parity check that would turn a
    // damaged byte into a NUL.
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed_constant(line.baud));
    cfsetospeed(&tio, speed_constant(line.baud));
}

Result<SerialPort> SerialPort::open(const std::string& path, const LineSettings& line)
{
    Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return system_error("cannot open " + path);
    }
    // Two clients on one line would each get half of what the device says; the second is turned
    // away instead. The lock lives on the device itself, so it holds through symlinks to it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return system_error("cannot lock " + path);
    }
    termios saved{};
    if (::tcgetattr(fd.get(), &saved) != 0) {
        return system_error(path + " is not a serial device");
    }
    termios tio = saved;
    apply_line_settings(tio, line);
    if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) {
        return system_error("cannot set " + describe(line) + " on " + path);
    }
    // Speed is the one setting a driver may refuse silently; character format and flow control are
    // left as the driver takes them (a pseudo-terminal, for one, always reports 8 bits, no parity).
    termios now{};
    if (::tcgetattr(fd.get(), &now) != 0 || cfgetospeed(&now) != speed_constant(line.baud)) {
        errno = EINVAL;
        return system_error("cannot set " + describe(line) + " on " + path);
    }
    return SerialPort(std::move(fd), saved);
}

SerialPort::SerialPort(SerialPort&& other) noexcept : fd_(std::move(other.fd_)), saved_(other.saved_) {}

SerialPort::~SerialPort()
{
    if (fd_) {
        ::tcsetattr(fd_.get(), TCSANOW, &saved_);  // the device may be gone already; nothing to do then
    }
}

Result<void> SerialPort::apply(const LineSettings& line) const
{
    termios tio{};
    if (::tcgetattr(fd_.get(), &tio) != 0) {
        return system_error("cannot read the line settings");
    }
    apply_line_settings(tio, line);
    if (::tcsetattr(fd_.get(), TCSANOW, &tio) != 0) {
        return system_error("cannot set " + describe(line));
    }
    return {};
}

Result<void> SerialPort::send_break() const
{
    // tcsendbreak first waits until what was written has left the line, which hardware flow
    // control can hold up for ever (a device that is off keeps CTS low); with the session's
    // signals blocked nothing would end that wait. An alarm bounds it.
    struct sigaction quiet {};
    quiet.sa_handler = [](int) noexcept {};
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;  // no SA_RESTART: the alarm must interrupt the wait
    struct sigaction previous {};
    ::sigaction(SIGALRM, &quiet, &previous);
    ::alarm(kBreakDrainSeconds);
    const int rc = ::tcsendbreak(fd_.get(), 0);
    const int error = errno;
    ::alarm(0);
    ::sigaction(SIGALRM, &previous, nullptr);
    if (rc != 0) {
        errno = error;
        return system_error(error == EINTR ? "cannot send BREAK: the line does not drain (held by flow control?)"
                                           : "cannot send BREAK");
    }
    return {};
}

Result<std::size_t> SerialPort::output_queued() const
{
    int queued = 0;
    if (::ioctl(fd_.get(), TIOCOUTQ, &queued) != 0) {
        return system_error("cannot read the output queue");
    }
    return static_cast<std::size_t>(std::max(queued, 0));
}

Result<void> SerialPort::set_break(bool on) const
{
    if (::ioctl(fd_.get(), on ? TIOCSBRK : TIOCCBRK) != 0) {
        return system_error(on ? "cannot send BREAK" : "cannot end BREAK");
    }
    return {};
}

}  // namespace orxcu
