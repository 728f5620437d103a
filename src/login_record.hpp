#pragma once
// The system's login records of a session, as sshd writes them: a utmp entry while the session's program
// runs (so `who` and `w` list the user) and wtmp entries at its start and its end (so `last` does). A
// LoginRecord writes the start when it is made and the end when it is destroyed, so every way a session
// ends (its program exits or is killed, the client goes, the daemon stops) writes the end.

#include <sys/types.h>
#include <utmpx.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace orxd {

struct LoginRecordFiles {
    std::string utmp = "/var/run/utmp";
    std::string wtmp = "/var/log/wtmp";
};

// The entry of a session that starts: the account on the terminal `tty_path` ("/dev/pts/3"), from `host`
// (the client's address, without the port), with `pid` as the session's process.
utmpx login_entry(std::string_view account, std::string_view tty_path, std::string_view host, pid_t pid,
                  std::chrono::system_clock::time_point when);
// The entry that ends it: the same terminal and process, dead, with no user or host.
utmpx logout_entry(const utmpx& login, std::chrono::system_clock::time_point when);

// Where `entry` goes in a utmp file holding `records`: the slot of a process entry with the same id (the
// terminal's), as the C library's pututxline chooses it, or the end.
std::size_t utmp_slot(std::span<const utmpx> records, const utmpx& entry);

// Each write takes the file's lock (an open-file lock, so that the daemon's threads exclude one another as
// well as other programs); the files are not created.
Result<void> write_utmp(const std::string& path, const utmpx& entry);
Result<void> append_wtmp(const std::string& path, const utmpx& entry);

class LoginRecord {
public:
    // Writes the start; a file that cannot be written is logged, and the session goes on without it.
    LoginRecord(const LoginRecordFiles& files, std::string_view account, std::string_view tty_path,
                std::string_view host, pid_t pid);
    ~LoginRecord();
    LoginRecord(const LoginRecord&) = delete;
    LoginRecord& operator=(const LoginRecord&) = delete;

private:
    const LoginRecordFiles& files_;
    utmpx login_;
};

}  // namespace orxd
