// Prints one audit record as the daemon formats it, for the table that runs every kind of record through
// the shipped fail2ban filter: `audit_record <kind> <field>...`, the fields in the formatter's order.

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audit_record.hpp"

namespace {

namespace record = orxd::audit_record;
using Fields = std::span<const std::string_view>;

// One record kind: its command-line name, the exact number of fields it needs, and the formatter
// that receives just those fields.
struct Kind {
    std::string_view name;
    std::size_t fields;
    std::string (*format)(Fields);
};

const Kind kKinds[] = {
    {"accepted-password", 3, [](Fields f) { return record::accepted_password(f[0], f[1], f[2]); }},
    {"accepted-key", 4,
     [](Fields f) {
         // The third and fourth fields together form the key argument.
         return record::accepted_key(f[0], f[1], {f[2], f[3]});
     }},
    {"accepted-certificate", 3, [](Fields f) { return record::accepted_certificate(f[0], f[1], f[2]); }},
    {"pam-error", 3, [](Fields f) { return record::pam_error(f[0], f[1], f[2]); }},
    {"failed-key", 4,
     [](Fields f) {
         // `key` outlives the call, so the pointer handed to failed_key stays valid while the
         // record is formatted; failed-keyless passes nullptr instead.
         const record::KeyName key{f[2], f[3]};
         return record::failed_key(f[0], f[1], &key);
     }},
    {"failed-keyless", 2, [](Fields f) { return record::failed_key(f[0], f[1], nullptr); }},
    {"bad-signature", 2, [](Fields f) { return record::bad_signature(f[0], f[1]); }},
    {"disconnected", 1, [](Fields f) { return record::disconnected(f[0]); }},
    {"disconnected-user", 2, [](Fields f) { return record::disconnected_user(f[0], f[1]); }},
    {"disconnected-invalid-user", 2, [](Fields f) { return record::disconnected_invalid_user(f[0], f[1]); }},
    {"client-not-responding", 1, [](Fields f) { return record::client_not_responding(f[0]); }},
};

}  // namespace

int main(int argc, char** argv)
{
    // The program name is excluded, so args[0] is the kind.
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    for (const Kind& kind : kKinds) {
        if (args.empty() || args[0] != kind.name) continue;
        // Names are unique, so a matching name with the wrong field count goes to usage instead of
        // searching further; "disconnected a b" exits 2.
        if (args.size() - 1 != kind.fields) break;
        // subspan(1) drops the kind, leaving only the fields the formatter indexes from zero.
        const std::string text = kind.format(Fields(args).subspan(1));
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        return 0;
    }
    // Reached for no arguments, an unknown kind, or a wrong field count.
    std::fputs("usage: audit_record <kind> <field>... (see tests/helpers/audit_record.cpp)\n", stderr);
    return 2;
}
