#include "common/accounts.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace orxd {

namespace {

// The reentrant lookups want a buffer of their own size; they say ERANGE until it is large enough.
template <typename Entry, typename Key, typename Lookup>
std::optional<Entry> look_up(Key key, Lookup lookup, std::vector<char>& buffer)
{
    if (buffer.empty()) buffer.resize(1024);
    for (;;) {
        Entry entry{};
        Entry* found = nullptr;
        const int rc = lookup(key, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (std::size_t{1} << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == EINTR) continue;
        if (rc != 0 || found == nullptr) return std::nullopt;
        return entry;
    }
}

std::optional<gid_t> primary_group(const std::string& account, std::vector<char>& buffer)
{
    auto entry = look_up<passwd>(account.c_str(), ::getpwnam_r, buffer);
    if (!entry) return std::nullopt;
    return entry->pw_gid;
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

std::vector<std::string> group_names_of(const std::string& account)
{
    std::vector<char> buffer;
    std::vector<std::string> names;
    for (const gid_t id : group_ids_of(account, primary_group(account, buffer))) {
        if (auto entry = look_up<group>(id, ::getgrgid_r, buffer)) names.emplace_back(entry->gr_name);
    }
    return names;
}

bool user_exists(const std::string& name)
{
    std::vector<char> buffer;
    return look_up<passwd>(name.c_str(), ::getpwnam_r, buffer).has_value();
}

bool group_exists(const std::string& name)
{
    std::vector<char> buffer;
    return look_up<group>(name.c_str(), ::getgrnam_r, buffer).has_value();
}

}  // namespace orxd
