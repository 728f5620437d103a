#pragma once
// A port's log file: everything the console printed, appended as it arrives, with the service's own
// lines (attach, detach, mode changes, BREAK, reloads, device lost and back) on lines of their own.
// logrotate moves the file away and tells the service to reopen it; between rotations console output
// stops at the file's bound: beyond it, it is counted, not written, and the count is noted at the top of
// the next file. The service's own lines are the port's audit trail and are written past the bound: a
// user who fills the file with console output cannot hide an attach, a BREAK or a mode change that
// way. Their volume is bounded where they arise (one mode line a second per user, one BREAK at a time).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace orxportd {

class LogFile {
public:
    static orxd::Result<LogFile> open(std::string path, std::uint64_t max_size);

    // Console output, as it is, up to the bound.
    void write_console(std::string_view bytes);
    // One line of the service's, stamped with the time and started on a fresh line; always written.
    void write_event(std::string_view text);
    // After a rotation: a new file under the same name.
    orxd::Result<void> reopen();

    void set_max_size(std::uint64_t max_size) { max_size_ = max_size; }
    std::uint64_t size() const { return size_; }

private:
    LogFile(std::string path, orxd::Fd fd, std::uint64_t size, std::uint64_t max_size);
    void write_raw(std::string_view bytes, bool past_bound);

    std::string path_;
    orxd::Fd fd_;
    std::uint64_t size_ = 0;
    std::uint64_t max_size_ = 0;
    std::uint64_t dropped_ = 0;  // console bytes not written since the file reached its bound
    bool at_line_start_ = true;
};

}  // namespace orxportd
