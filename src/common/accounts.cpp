#include "common/accounts.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace orxd {

namespace {

// No entry needs more than this; a larger one is refused as ERANGE rather than grown without end.
constexpr std::size_t kMaxEntryBuffer = std::size_t{1} << 24;

// The reentrant lookups want a buffer of their own size; they say ERANGE until it is large enough. Any
// other non-zero status is the database failing (an unreachable directory says ENOENT or EAGAIN), not
// the entry being absent, which is a zero status with no entry.
template <typename Entry, typename Key, typename Lookup>
Result<std::optional<Entry>> look_up(Key key, Lookup lookup, std::vector<char>& buffer)
{
    if (buffer.empty()) buffer.resize(1024);
    for (;;) {
        Entry entry{};
        Entry* found = nullptr;
        const int rc = lookup(key, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < kMaxEntryBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == EINTR) continue;
        if (rc != 0) return fail(Error::Kind::system, rc, "");
        if (found == nullptr) return std::optional<Entry>{};
        return std::optional<Entry>{entry};
    }
}

Error described(Error error, std::string context)
{
    error.context = std::move(context);
    return error;
}

std::vector<gid_t> group_ids_of(const std::string& account, std::optional<gid_t> primary)
{
    // getgrouplist always adds the group it is given; an account unknown to the password database still
    // has the groups that list it, and the stand-in is dropped again below.
    const gid_t given = primary.value_or(static_cast<gid_t>(-1));
    std::vector<gid_t> ids(32);
    for (;;) {
        int count = static_cast<int>(ids.size());
        if (::getgrouplist(account.c_str(), given, ids.data(), &count) >= 0) {
            ids.resize(static_cast<std::size_t>(count));
            break;
        }
        if (count <= static_cast<int>(ids.size())) count = static_cast<int>(ids.size()) * 2;
        ids.resize(static_cast<std::size_t>(count));
    }
    if (!primary) std::erase(ids, given);
    return ids;
}

}  // namespace

// getgrouplist reports no failure of its own (a service that does not answer is skipped), so each wanted
// group is also looked up by name, which does: a directory that is down fails here instead of leaving
// the account out of its groups.
Result<std::vector<std::string>> groups_among(const std::string& account, std::span<const std::string> wanted)
{
    std::vector<std::string> found;
    if (wanted.empty()) return found;
    std::vector<char> buffer;
    auto user = look_up<passwd>(account.c_str(), ::getpwnam_r, buffer);
    if (!user) return tl::unexpected(described(user.error(), "cannot look up user " + account));
    const std::optional<gid_t> primary = *user ? std::optional<gid_t>((*user)->pw_gid) : std::nullopt;
    const std::vector<gid_t> ids = group_ids_of(account, primary);
    std::optional<Error> failure;
    for (const std::string& name : wanted) {
        auto entry = look_up<group>(name.c_str(), ::getgrnam_r, buffer);
        if (!entry) {
            if (!failure) failure = described(entry.error(), "cannot look up group " + name);
            continue;
        }
        if (!*entry) continue;
        bool member = std::find(ids.begin(), ids.end(), (*entry)->gr_gid) != ids.end();
        for (char** m = (*entry)->gr_mem; !member && m != nullptr && *m != nullptr; ++m) member = account == *m;
        if (member) found.push_back(name);
    }
    if (failure && found.empty()) return tl::unexpected(std::move(*failure));
    return found;
}

Result<std::optional<std::string>> canonical_account(const std::string& account)
{
    std::vector<char> buffer;
    auto entry = look_up<passwd>(account.c_str(), ::getpwnam_r, buffer);
    if (!entry) return tl::unexpected(described(entry.error(), "cannot look up user " + account));
    if (!*entry) return std::optional<std::string>{};
    return std::optional<std::string>{(*entry)->pw_name};
}

bool user_exists(const std::string& name)
{
    std::vector<char> buffer;
    auto entry = look_up<passwd>(name.c_str(), ::getpwnam_r, buffer);
    return entry && entry->has_value();
}

bool group_exists(const std::string& name)
{
    std::vector<char> buffer;
    auto entry = look_up<group>(name.c_str(), ::getgrnam_r, buffer);
    return entry && entry->has_value();
}

}  // namespace orxd
