#pragma once
// The PAM broker's own process: what the daemon's binary does when the daemon starts it in broker
// mode, and the few facts both sides of the control socket agree on.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>

namespace orxd {

// The broker finds the daemon's process id here, and its end of the control socket at kBrokerControlFd.
inline constexpr const char* kBrokerVariable = "ORXD_PAM_BROKER";
inline constexpr int kBrokerControlFd = 3;
// What `ps` shows for the broker and its transactions.
inline constexpr const char* kBrokerName = "orxd-pam";
// The one message the broker sends on the control socket: its modules are loaded, it takes requests.
inline constexpr char kBrokerReady = 'R';

// At most this many transactions run at once; the broker refuses more at once. Each connection
// waiting for login has at most one, and at most kMaxUnauthenticated connections wait.
inline constexpr std::size_t kMaxPamTransactions = 128;

// A control message: one byte of data (a message without data carries no ancillary data) with room for
// one descriptor. It points into itself, so it is used where it is made.
struct DescriptorMessage {
    char byte = 'T';
    iovec io{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};

    DescriptorMessage()
    {
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        header.msg_control = space;
        header.msg_controllen = sizeof space;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// True in a process that the daemon started as its PAM broker. main() asks this first of all.
bool started_as_pam_broker() noexcept;
// The broker's life; never returns. It ends with the daemon, or when the daemon closes the control socket.
[[noreturn]] void run_pam_broker() noexcept;

}  // namespace orxd
