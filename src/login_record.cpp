#include "login_record.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "common/log.hpp"

namespace orxd {

namespace {

// Copies as much of `text` as fits; utmp fields need no terminating NUL when full.
template <std::size_t N>
void set_field(char (&field)[N], std::string_view text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

void set_time(utmpx& entry, std::chrono::system_clock::time_point when)
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    entry.ut_tv.tv_sec = static_cast<decltype(entry.ut_tv.tv_sec)>(micros / 1'000'000);
    entry.ut_tv.tv_usec = static_cast<decltype(entry.ut_tv.tv_usec)>(micros % 1'000'000);
}

bool is_process_entry(short type)
{
    return type == INIT_PROCESS || type == LOGIN_PROCESS || type == USER_PROCESS || type == DEAD_PROCESS;
}

// Another program (login, sshd, a utmp reader) holds the lock for moments at a time; one that holds it
// longer does not hold up a session: the record is then written without it, as the C library does after
// its own wait.
constexpr int kLockAttempts = 100;
constexpr auto kLockRetry = std::chrono::milliseconds(10);

void lock_file(int fd, short type)
{
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return;
        std::this_thread::sleep_for(kLockRetry);
    }
}

Result<Fd> open_record_file(const std::string& path, int flags)
{
    Fd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY));
    if (!fd) return system_error("cannot open " + path);
    lock_file(fd.get(), F_WRLCK);
    return fd;
}

// A host without the files (a container, a minimal system) is not worth a word; any other failure is.
void report(const Result<void>& written)
{
    if (written) return;
    if (written.error().code == ENOENT) {
        log::debug(log::kMain, "No login record: {}", written.error().describe());
    } else {
        log::warn(log::kMain, "Cannot write the login record: {}", written.error().describe());
    }
}

}  // namespace

utmpx login_entry(std::string_view account, std::string_view tty_path, std::string_view host, pid_t pid,
                  std::chrono::system_clock::time_point when)
{
    utmpx entry{};
    entry.ut_type = USER_PROCESS;
    entry.ut_pid = pid;
    std::string_view line = tty_path;
    if (line.starts_with("/dev/")) line.remove_prefix(5);
    set_field(entry.ut_line, line);
    // The id is the end of the line, as sshd and login make it ("ts/3" for pts/3).
    set_field(entry.ut_id, line.substr(line.size() - std::min(line.size(), sizeof entry.ut_id)));
    set_field(entry.ut_user, account);
    set_field(entry.ut_host, host);
    const std::string address(host.substr(0, host.find('%')));
    in6_addr v6{};
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        std::memcpy(entry.ut_addr_v6, &v4, sizeof v4);
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        std::memcpy(entry.ut_addr_v6, &v6, sizeof v6);
    }
    entry.ut_session = pid;
    set_time(entry, when);
    return entry;
}

utmpx logout_entry(const utmpx& login, std::chrono::system_clock::time_point when)
{
    utmpx entry{};
    entry.ut_type = DEAD_PROCESS;
    entry.ut_pid = login.ut_pid;
    std::memcpy(entry.ut_line, login.ut_line, sizeof entry.ut_line);
    std::memcpy(entry.ut_id, login.ut_id, sizeof entry.ut_id);
    set_time(entry, when);
    return entry;
}

std::size_t utmp_slot(std::span<const utmpx> records, const utmpx& entry)
{
    const auto same = std::find_if(records.begin(), records.end(), [&](const utmpx& record) {
        return is_process_entry(record.ut_type) && std::memcmp(record.ut_id, entry.ut_id, sizeof entry.ut_id) == 0;
    });
    return static_cast<std::size_t>(same - records.begin());
}

Result<void> write_utmp(const std::string& path, const utmpx& entry)
{
    auto fd = open_record_file(path, O_RDWR);
    if (!fd) return tl::unexpected(fd.error());
    std::vector<utmpx> records;
    utmpx record{};
    off_t offset = 0;
    ssize_t n = 0;
    while ((n = ::pread(fd->get(), &record, sizeof record, offset)) == static_cast<ssize_t>(sizeof record)) {
        records.push_back(record);
        offset += static_cast<off_t>(sizeof record);
    }
    if (n < 0) return system_error("cannot read " + path);
    const auto at = static_cast<off_t>(utmp_slot(records, entry) * sizeof entry);
    if (::pwrite(fd->get(), &entry, sizeof entry, at) != static_cast<ssize_t>(sizeof entry)) {
        return system_error("cannot write " + path);
    }
    return {};
}

Result<void> append_wtmp(const std::string& path, const utmpx& entry)
{
    auto fd = open_record_file(path, O_WRONLY);
    if (!fd) return tl::unexpected(fd.error());
    const off_t end = ::lseek(fd->get(), 0, SEEK_END);
    if (end < 0) return system_error("cannot write " + path);
    // Appended whole or not at all: a torn record would shift every later one.
    const off_t whole = end - end % static_cast<off_t>(sizeof entry);
    if (::pwrite(fd->get(), &entry, sizeof entry, whole) != static_cast<ssize_t>(sizeof entry)) {
        [[maybe_unused]] int ignored = ::ftruncate(fd->get(), whole);
        return system_error("cannot write " + path);
    }
    return {};
}

LoginRecord::LoginRecord(const LoginRecordFiles& files, std::string_view account, std::string_view tty_path,
                         std::string_view host, pid_t pid)
    : files_(files), login_(login_entry(account, tty_path, host, pid, std::chrono::system_clock::now()))
{
    report(write_utmp(files_.utmp, login_));
    report(append_wtmp(files_.wtmp, login_));
}

LoginRecord::~LoginRecord()
{
    const utmpx logout = logout_entry(login_, std::chrono::system_clock::now());
    report(write_utmp(files_.utmp, logout));
    report(append_wtmp(files_.wtmp, logout));
}

}  // namespace orxd
