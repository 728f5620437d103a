/*
 * Checks the serial layer that orxcu shares: how LineSettings become termios flags, which baud
 * rates have a driver speed constant, how a device path is formed, and what SerialPort::open does
 * on a real pseudo-terminal. The pseudo-terminal tests open the slave by its path through
 * SerialPort. They keep the test's own slave descriptor open to read the line settings with
 * tcgetattr before, during and after a SerialPort lives. That shows the port applies its settings
 * on open, holds a lock against a second open, and puts the earlier settings back when it goes.
 */
#include "shared/serial.hpp"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "common/fd.hpp"

namespace orxcu {
namespace {

// Expected results for one LineSettings value: the speed constant, the CSIZE value, and which of
// four control flags end set.
struct Line {
    LineSettings settings;
    speed_t speed;
    tcflag_t size;
    bool parenb, parodd, cstopb, crtscts;
};

TEST(OrxcuSerial, LineSettingsBecomeTermiosFlags)
{
    // The values are given in order as baud, data bits, parity, stop bits and hardware flow; for
    // example 115200 7E2 without flow gives CS7, PARENB without PARODD, CSTOPB, and no CRTSCTS.
    const Line cases[] = {
        {{9600, 8, Parity::none, 1, true}, B9600, CS8, false, false, false, true},
        {{115200, 7, Parity::even, 2, false}, B115200, CS7, true, false, true, false},
        {{300, 5, Parity::odd, 1, true}, B300, CS5, true, true, false, true},
        {{230400, 6, Parity::odd, 2, false}, B230400, CS6, true, true, true, false},
        {{4000000, 8, Parity::even, 1, true}, B4000000, CS8, true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.settings));
        // start from a cooked terminal with every bit that must go set
        termios tio{};
        tio.c_iflag = ICRNL | IXON | IXOFF | ISTRIP | INPCK;
        tio.c_oflag = OPOST | ONLCR;
        tio.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
        // CMSPAR is set here and must always end cleared, so odd or even parity never turns into
        // mark or space parity.
        tio.c_cflag = CS8 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL;
        apply_line_settings(tio, c.settings);
        EXPECT_EQ(cfgetispeed(&tio), c.speed);
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
        EXPECT_EQ((tio.c_cflag & PARENB) != 0, c.parenb);
        EXPECT_EQ((tio.c_cflag & PARODD) != 0, c.parodd);
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.cstopb);
        EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, c.crtscts);
        EXPECT_EQ(tio.c_cflag & CMSPAR, 0u);
        // CLOCAL and CREAD must both be on whatever the settings were.
        EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP | INPCK), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        // VMIN 1 with VTIME 0 makes a read return as soon as one byte has arrived, with no timer
        // between bytes.
        EXPECT_EQ(tio.c_cc[VMIN], 1);
        EXPECT_EQ(tio.c_cc[VTIME], 0);
    }
}

TEST(OrxcuSerial, EverySupportedSpeedHasADriverConstant)
{
    // Steps by 25 up to 1,000,000 and by 500 above it, up to 4,000,000 inclusive, so that
    // is_supported_baud and a speed_constant other than B0 agree at every step.
    for (unsigned baud = 0; baud <= 4000000; baud += (baud < 1000000 ? 25 : 500)) {
        SCOPED_TRACE(baud);
        EXPECT_EQ(is_supported_baud(baud), speed_constant(baud) != B0);
    }
    // 134 is not a multiple of 25, so the loop never reaches it and it is checked here.
    EXPECT_EQ(speed_constant(134), B134);
    EXPECT_EQ(speed_constant(921600), B921600);
}

TEST(OrxcuSerial, DevicePathIsThePortNameInTheDeviceDirectory)
{
    // A null or empty directory falls back to /dev, and a trailing slash is not doubled.
    EXPECT_EQ(device_path(nullptr, "port.a1"), "/dev/port.a1");
    EXPECT_EQ(device_path("", "port.a1"), "/dev/port.a1");
    EXPECT_EQ(device_path("/tmp/dev", "port.a12"), "/tmp/dev/port.a12");
    EXPECT_EQ(device_path("/tmp/dev/", "port.a12"), "/tmp/dev/port.a12");
}

struct Pty {
    orxd::Fd master;
    orxd::Fd slave;
    std::string path;
};

Pty make_pty()
{
    int m = -1;
    int s = -1;
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    Pty p{orxd::Fd(m), orxd::Fd(s), {}};
    p.path = ::ttyname(s);
    return p;
}

TEST(OrxcuSerial, OpensLocksSetsAndPutsBackTheLine)
{
    Pty pty = make_pty();
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.slave.get(), &before), 0);
    // This precondition makes sure a later 57600 reading can only come from open.
    ASSERT_NE(cfgetospeed(&before), B57600);
    {
        // Two stop bits and 57600 are chosen to differ from the terminal's start state, so the
        // read-back proves they were applied.
        auto port = SerialPort::open(pty.path, {57600, 8, Parity::none, 2, true});
        ASSERT_TRUE(port) << port.error().describe();
        termios now{};
        ASSERT_EQ(::tcgetattr(pty.slave.get(), &now), 0);
        EXPECT_EQ(cfgetospeed(&now), B57600);
        EXPECT_NE(now.c_cflag & CSTOPB, 0u);
        EXPECT_NE(::fcntl(port->fd(), F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_NE(::fcntl(port->fd(), F_GETFL) & O_NONBLOCK, 0);
        EXPECT_TRUE(port->send_break());

        // The first port is still open here, so this second open meets its lock and must fail with
        // EWOULDBLOCK.
        auto second = SerialPort::open(pty.path, {9600, 8, Parity::none, 1, true});
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, orxd::Error::Kind::system);
        EXPECT_EQ(second.error().code, EWOULDBLOCK);
        // the refused client must not have touched the line
        ASSERT_EQ(::tcgetattr(pty.slave.get(), &now), 0);
        EXPECT_EQ(cfgetospeed(&now), B57600);
    }
    // The port's scope has ended, so speed, cflag and lflag must match what the terminal had
    // before it was opened.
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.slave.get(), &after), 0);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    // the lock went with the descriptor
    EXPECT_TRUE(SerialPort::open(pty.path, {9600, 8, Parity::none, 1, true}));
}

TEST(OrxcuSerial, RefusesWhatIsNoSerialDevice)
{
    auto missing = SerialPort::open("/nonexistent/port.a1", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(missing.error().context, "cannot open /nonexistent/port.a1");
    // /dev/null opens but is no terminal, so the failure moves from ENOENT to ENOTTY and gets its
    // own context text.
    auto null = SerialPort::open("/dev/null", {});
    ASSERT_FALSE(null);
    EXPECT_EQ(null.error().code, ENOTTY);
    EXPECT_EQ(null.error().context, "/dev/null is not a serial device");
}

}  // namespace
}  // namespace orxcu
