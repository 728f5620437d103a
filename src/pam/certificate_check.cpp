/*
 * Judges a parsed certificate whose authority has been found. check_certificate makes the checks
 * in CertificateCheck's order and stops at the first that fails, returning it with a reason for
 * the log. Each helper returns a Refusal that is empty when its check passes.
 * source_address_allows turns a source-address list into CIDR blocks for the from= matcher, and
 * certificate_record formats what is logged for an accepted certificate.
 */
#include "pam/certificate_check.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include "common/text.hpp"
#include "pam/authorized_keys.hpp"
#include "pam/public_key.hpp"

namespace orxd {

namespace {

using Refusal = std::optional<CertificateVerdict>;

// time_text prints this largest value as "forever" instead of a date.
constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();

CertificateVerdict refused(CertificateCheck check, std::string reason)
{
    return {check, std::move(reason)};
}

std::uint64_t seconds_since_epoch(std::chrono::system_clock::time_point now)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A clock set before 1970 counts as 0, so a negative count never wraps to a huge unsigned
    // time.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string time_text(std::uint64_t seconds)
{
    if (seconds == kForever) return "forever";
    std::tm utc{};
    const auto time = static_cast<std::time_t>(seconds);
    char text[40];
    // A time beyond time_t, or one that gmtime_r or strftime cannot render, falls back to plain
    // seconds; 0 would print as 1970-01-01T00:00:00Z.
    if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max()) ||
        ::gmtime_r(&time, &utc) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
        return std::to_string(seconds) + " s after 1970";
    }
    return text;
}

bool in_list(std::string_view name, std::string_view list)
{
    // Items are compared exactly, with no patterns: "ops" is found in "dev,ops" on the second
    // pass, after "dev," is removed. An empty item, as in "a,,b", equals an empty name.
    while (true) {
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == name) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

Refusal check_principal(const Certificate& certificate, const CaListing& listing, std::string_view account)
{
    const auto& principals = certificate.principals;
    const auto* line = std::get_if<CertAuthorityLine>(&listing);
    if (line != nullptr && line->principals) {
        const bool listed = std::any_of(principals.begin(), principals.end(), [&](const std::string& principal) {
            // Empty principals are skipped because in_list would find one in any list holding an
            // empty item.
            return !principal.empty() && in_list(principal, *line->principals);
        });
        if (listed) return std::nullopt;
        return refused(CertificateCheck::principal, "none of its principals is in the principals= option");
    }
    // OpenSSH lets a certificate without principals in through a cert-authority line, for any account;
    // here a certificate names the accounts it is for, wherever its authority is listed.
    if (principals.empty()) return refused(CertificateCheck::principal, "it lists no principals");
    if (std::find(principals.begin(), principals.end(), account) != principals.end()) return std::nullopt;
    return refused(CertificateCheck::principal, "the account " + escape_controls(account) + " is not a principal");
}

Refusal check_source_address(std::string_view list, std::string_view address)
{
    const auto allowed = source_address_allows(list, address);
    if (!allowed) return refused(CertificateCheck::source_address, "its source-address is not a valid list");
    if (!*allowed) {
        return refused(CertificateCheck::source_address,
                       "its source-address does not allow " + escape_controls(address));
    }
    return std::nullopt;
}

Refusal check_critical_options(const Certificate& certificate, std::string_view address)
{
    std::optional<std::string> source_address;
    // Any force-command refuses, and so does any name other than source-address. The address
    // itself is checked after the loop, so an unsupported option refuses even when source-address
    // comes first.
    for (const auto& option : certificate.critical_options) {
        if (option.name == "force-command") {
            return refused(CertificateCheck::force_command, "it forces a command, and this server runs none");
        }
        if (option.name != "source-address") {
            return refused(CertificateCheck::critical_option,
                           "unsupported critical option " + printable_name(option.name, kShownCertificateName));
        }
        // The option's data must hold exactly one string, or the option is malformed.
        source_address = option_string(option.data);
        if (!source_address) return refused(CertificateCheck::critical_option, "malformed source-address option");
    }
    if (source_address) return check_source_address(*source_address, address);
    return std::nullopt;
}

Refusal check_permit_pty(const Certificate& certificate)
{
    const auto& extensions = certificate.extensions;
    auto found = std::find_if(extensions.begin(), extensions.end(),
                              [](const CertificateOption& e) { return e.name == "permit-pty"; });
    if (found == extensions.end()) {
        return refused(CertificateCheck::permit_pty, "no permit-pty: a login here is a session with a terminal");
    }
    // permit-pty is a flag: its data must be empty.
    if (!found->data.empty()) return refused(CertificateCheck::permit_pty, "malformed permit-pty extension");
    return std::nullopt;
}

// Entries may hold only hexadecimal digits, dots, colons and slashes, which keeps out spaces,
// wildcards, negation and host names before any entry reaches the matcher.
constexpr std::string_view kAddressCharacters = "0123456789abcdefABCDEF.:/";

}  // namespace

CertificateVerdict check_certificate(const Certificate& certificate, const CaListing& listing, std::string_view account,
                                     std::string_view address, std::chrono::system_clock::time_point now)
{
    if (certificate.kind != kUserCertificate) {
        return refused(CertificateCheck::user_certificate, "a host certificate, not a user certificate");
    }
    const std::uint64_t time = seconds_since_epoch(now);
    // The window includes valid_after and excludes valid_before: with 100 and 200, times 100
    // through 199 pass and 200 is expired.
    if (time < certificate.valid_after) {
        return refused(CertificateCheck::not_yet_valid, "not valid before " + time_text(certificate.valid_after));
    }
    if (time >= certificate.valid_before) {
        return refused(CertificateCheck::expired, "expired at " + time_text(certificate.valid_before));
    }
    if (auto refusal = check_principal(certificate, listing, account)) return std::move(*refusal);
    if (auto refusal = check_critical_options(certificate, address)) return std::move(*refusal);
    if (auto refusal = check_permit_pty(certificate)) return std::move(*refusal);
    return {};
}

std::optional<bool> source_address_allows(std::string_view list, std::string_view address)
{
    // Brought to the CIDR blocks that the from= matcher reads, each checked first: a bare address is a
    // block of its own, and a valid block holds its own network address, so a block that the matcher
    // does not find its network address in is not a valid one.
    std::string blocks;
    while (true) {
        const std::size_t comma = list.find(',');
        const std::string_view entry = list.substr(0, comma);
        // An empty entry, such as one from a trailing comma or an empty list, makes the whole list
        // invalid, which refuses every address.
        if (entry.empty() || entry.find_first_not_of(kAddressCharacters) != std::string_view::npos) return std::nullopt;
        std::string block(entry);
        const bool bare = entry.find('/') == std::string_view::npos;
        if (bare) block += entry.find(':') == std::string_view::npos ? "/32" : "/128";
        if (!address_matches(block, entry.substr(0, entry.find('/')))) return std::nullopt;
        blocks += blocks.empty() ? block : "," + block;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    // The client's address is matched against the joined blocks only once every entry has passed.
    return address_matches(blocks, address);
}

std::string certificate_record(const Certificate& certificate)
{
    return certificate.type + " ID " + escape_controls(lossy_utf8(certificate.key_id)) + " (serial " +
           std::to_string(certificate.serial) + ") CA " + key_type_of(certificate.signature_key) + " " +
           key_fingerprint(certificate.signature_key);
}

}  // namespace orxd
