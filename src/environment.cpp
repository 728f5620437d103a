#include "environment.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

extern char** environ;

namespace orxd {

namespace {

constexpr std::size_t kTerminalTypeLimit = 64;

bool names(std::string_view entry, std::string_view name)
{
    return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
}

void set(Environment& environment, std::string_view name, std::string_view value)
{
    std::erase_if(environment, [name](const std::string& entry) { return names(entry, name); });
    std::string entry(name);
    entry += '=';
    entry += value;
    environment.push_back(std::move(entry));
}

// "address port" of one end, numeric. An IPv4 client reaching a dual-stack socket shows as IPv4, as
// OpenSSH shows it.
std::optional<std::string> endpoint_text(const sockaddr* address, socklen_t length)
{
    if (address == nullptr) return std::nullopt;
    sockaddr_in mapped{};
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            mapped.sin_family = AF_INET;
            mapped.sin_port = v6->sin6_port;
            std::memcpy(&mapped.sin_addr, &v6->sin6_addr.s6_addr[12], sizeof mapped.sin_addr);
            address = reinterpret_cast<const sockaddr*>(&mapped);
            length = sizeof mapped;
        }
    } else if (address->sa_family != AF_INET) {
        return std::nullopt;
    }
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (::getnameinfo(address, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return std::nullopt;
    }
    return std::string(host) + ' ' + port;
}

}  // namespace

Environment daemon_environment()
{
    Environment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
    return environment;
}

bool usable_terminal_type(std::string_view term)
{
    return !term.empty() && term.size() <= kTerminalTypeLimit &&
           std::all_of(term.begin(), term.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

Environment program_environment(const Environment& base, std::string_view term, std::span<const std::string> settings)
{
    Environment environment = base;
    if (usable_terminal_type(term)) set(environment, "TERM", term);
    for (const std::string& setting : settings) {
        const std::size_t equals = setting.find('=');
        if (equals == std::string::npos) continue;
        set(environment, std::string_view(setting).substr(0, equals), std::string_view(setting).substr(equals + 1));
    }
    return environment;
}

std::optional<std::string> ssh_connection_text(const sockaddr* peer, socklen_t peer_length, const sockaddr* local,
                                               socklen_t local_length)
{
    auto client = endpoint_text(peer, peer_length);
    auto server = endpoint_text(local, local_length);
    if (!client || !server) return std::nullopt;
    return *client + ' ' + *server;
}

std::optional<std::string> ssh_connection_of(int socket)
{
    sockaddr_storage peer{};
    sockaddr_storage local{};
    socklen_t peer_length = sizeof peer;
    socklen_t local_length = sizeof local;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
        return std::nullopt;
    }
    return ssh_connection_text(reinterpret_cast<const sockaddr*>(&peer), peer_length,
                               reinterpret_cast<const sockaddr*>(&local), local_length);
}

}  // namespace orxd
