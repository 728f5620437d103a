#pragma once
// RAII owners for posix_spawn's attribute and file-action objects, shared by everything that starts a
// program: posix_spawn runs no code of ours between fork and exec, so it is safe in a threaded daemon.

#include <spawn.h>

namespace orxd {

// posix_spawn's attribute and file-action objects are plain values that need a destroy call once initialised.
class SpawnAttributes {
public:
    SpawnAttributes() noexcept : status_(::posix_spawnattr_init(&value_)) {}
    ~SpawnAttributes()
    {
        if (status_ == 0) {
            ::posix_spawnattr_destroy(&value_);
        }
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    int status() const noexcept { return status_; }
    posix_spawnattr_t* get() noexcept { return &value_; }

private:
    posix_spawnattr_t value_;
    int status_;
};

class SpawnFileActions {
public:
    SpawnFileActions() noexcept : status_(::posix_spawn_file_actions_init(&value_)) {}
    ~SpawnFileActions()
    {
        if (status_ == 0) {
            ::posix_spawn_file_actions_destroy(&value_);
        }
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    int status() const noexcept { return status_; }
    posix_spawn_file_actions_t* get() noexcept { return &value_; }

private:
    posix_spawn_file_actions_t value_;
    int status_;
};

}  // namespace orxd
