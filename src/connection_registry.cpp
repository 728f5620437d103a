#include "connection_registry.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace orxd {

namespace {

// Bits of a wake descriptor's count; each is written at most once per connection, so the sum that
// eventfd keeps is their union.
constexpr std::uint64_t kWakeShed = 1;
constexpr std::uint64_t kWakeStop = 2;

// A shed connection is normally gone within milliseconds; one still waiting for its PAM transaction
// may take seconds, and then the next oldest is shed too rather than holding up the accept loop.
constexpr auto kShedPatience = std::chrono::seconds(1);

void post_wake(int wake_fd, std::uint64_t bit)
{
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &bit, sizeof bit);
}

}  // namespace

Registration::Registration(Registration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(other.id_), authenticated_(other.authenticated_),
      wake_(std::move(other.wake_))
{
}

Registration::~Registration()
{
    // The entry goes first: the registry must not write to the descriptor once it is closed.
    if (registry_ != nullptr) registry_->remove(id_);
}

Wake Registration::take_wake()
{
    std::uint64_t value = 0;
    if (::read(wake_.get(), &value, sizeof value) != sizeof value) return {};
    return Wake{(value & kWakeShed) != 0, (value & kWakeStop) != 0};
}

void Registration::mark_authenticated()
{
    if (authenticated_ || registry_ == nullptr) return;
    authenticated_ = true;
    registry_->authenticate(id_);
}

Fd wake_descriptor()
{
    return Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

Result<Registration> ConnectionRegistry::admit(Fd wake)
{
    if (!wake) return fail(Error::Kind::invalid, 0, "the connection has no wake descriptor");
    std::unique_lock lock(mutex_);
    if (unauthenticated_ >= max_unauthenticated_) shed_oldest();
    while (!stopping_ && unauthenticated_ >= max_unauthenticated_) {
        if (changed_.wait_for(lock, kShedPatience) == std::cv_status::timeout) shed_oldest();
    }
    if (stopping_) return fail(Error::Kind::invalid, 0, "the server is stopping");
    const std::uint64_t id = ++next_id_;
    entries_.emplace(id, Entry{wake.get()});
    ++unauthenticated_;
    return Registration(*this, id, std::move(wake));
}

bool ConnectionRegistry::shed_oldest()
{
    for (auto& [id, entry] : entries_) {
        if (entry.state != State::unauthenticated) continue;
        entry.state = State::shed;
        post_wake(entry.wake_fd, kWakeShed);
        return true;
    }
    return false;
}

void ConnectionRegistry::authenticate(std::uint64_t id)
{
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.state == State::authenticated) return;
    it->second.state = State::authenticated;
    --unauthenticated_;
    changed_.notify_all();
}

void ConnectionRegistry::remove(std::uint64_t id)
{
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (it->second.state != State::authenticated) --unauthenticated_;
    entries_.erase(it);
    changed_.notify_all();
}

void ConnectionRegistry::stop_all()
{
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (const auto& [id, entry] : entries_) post_wake(entry.wake_fd, kWakeStop);
    changed_.wait(lock, [this] { return entries_.empty(); });
}

}  // namespace orxd
