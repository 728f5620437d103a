#pragma once
// Reaps children that outlive the session that started them (a program that ignores the hang-up,
// or one still running when its connection ended), so none is left as a zombie. Only the pidfds
// it is handed are waited for: other connections' children are never touched.

#include <thread>

#include "common/fd.hpp"

namespace orxd {

class Reaper {
public:
    Reaper();
    ~Reaper();
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

    // Takes ownership of a child's pidfd; the child is reaped once it exits. Thread-safe.
    void adopt(Fd pidfd);

private:
    void run() noexcept;
    Fd epoll_;
    Fd stop_;
    std::thread thread_;
};

}  // namespace orxd
