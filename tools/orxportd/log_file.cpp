/*
 * Appends console output and the service's own lines to one file. write_raw() cuts console bytes
 * at `max_size_` and adds what it cut to `dropped_`, and event lines ignore the bound. `size_`
 * starts from the file's size when it is opened or reopened, and grows only by bytes actually
 * written. reopen() writes the dropped count as the new file's first event.
 */
#include "orxportd/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace orxportd {

namespace {

orxd::Result<orxd::Fd> open_append(const std::string& path)
{
    // O_NOFOLLOW refuses a symlink at the path. O_APPEND makes every write go at the end.
    orxd::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
    if (!fd) {
        return orxd::system_error("cannot open the log file " + path);
    }
    return fd;
}

std::uint64_t size_of(int fd)
{
    struct stat st {};
    // A failed fstat counts as an empty file, so the bound is measured from zero.
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::string timestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

}  // namespace

LogFile::LogFile(std::string path, orxd::Fd fd, std::uint64_t size, std::uint64_t max_size)
    : path_(std::move(path)), fd_(std::move(fd)), size_(size), max_size_(max_size)
{
}

orxd::Result<LogFile> LogFile::open(std::string path, std::uint64_t max_size)
{
    auto fd = open_append(path);
    if (!fd) {
        return tl::unexpected(fd.error());
    }
    const std::uint64_t size = size_of(fd->get());
    return LogFile(std::move(path), std::move(*fd), size, max_size);
}

void LogFile::write_raw(std::string_view bytes, bool past_bound)
{
    if (bytes.empty()) {
        return;
    }
    // Up to the bound and no further (unless `past_bound`): what does not fit is counted.
    const std::uint64_t room = !fd_ ? 0 : past_bound ? bytes.size() : size_ < max_size_ ? max_size_ - size_ : 0;
    const std::string_view fits = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size())));
    dropped_ += bytes.size() - fits.size();
    if (fits.empty()) {
        return;
    }
    // A full disk loses log lines, never console output for the users: the write is not retried.
    if (orxd::write_all(fd_.get(), fits)) {
        size_ += fits.size();
        // Tells write_event() whether it must end a partial console line first.
        at_line_start_ = fits.back() == '\n';
    } else {
        // Bytes that failed to write are counted too, and `size_` stays as it was.
        dropped_ += fits.size();
    }
}

void LogFile::write_console(std::string_view bytes)
{
    write_raw(bytes, false);
}

void LogFile::write_event(std::string_view text)
{
    std::string line = at_line_start_ ? "" : "\n";
    line += fmt::format("[orxportd {}] {}\n", timestamp(), text);
    write_raw(line, true);
}

orxd::Result<void> LogFile::reopen()
{
    auto fd = open_append(path_);
    if (!fd) {
        return tl::unexpected(fd.error());
    }
    fd_ = std::move(*fd);
    size_ = size_of(fd_.get());
    at_line_start_ = true;
    if (dropped_ > 0) {
        const std::uint64_t dropped = dropped_;
        // Zeroed first, so the note reports only earlier losses.
        dropped_ = 0;
        write_event(fmt::format("{} bytes of console output not logged: the log file had reached its bound of {} bytes",
                                dropped, max_size_));
    }
    return {};
}

}  // namespace orxportd
