#include "pam/certificate.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "common/text.hpp"
#include "common/wire.hpp"
#include "pam/public_key.hpp"

namespace orxd {

namespace {

struct CertificateType {
    std::string_view name;
    std::string_view key_type;  // the type of the key it certifies
};

constexpr std::array<CertificateType, 5> kTypes = {{
    {"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519"},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256"},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384"},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521"},
    {"ssh-rsa-cert-v01@openssh.com", "ssh-rsa"},
}};

// Every certificate type OpenSSH knows ends so, the ones not read here included.
constexpr std::string_view kCertificateSuffix = "-cert-v01@openssh.com";

const CertificateType* find_certificate_type(std::string_view name)
{
    auto it = std::find_if(kTypes.begin(), kTypes.end(), [&](const CertificateType& t) { return t.name == name; });
    return it == kTypes.end() ? nullptr : &*it;
}

tl::unexpected<Error> malformed(std::string_view what)
{
    return invalid("malformed certificate: " + std::string(what));
}

std::optional<std::uint64_t> take_u64(WireReader& in)
{
    auto high = in.u32();
    auto low = high ? in.u32() : std::nullopt;
    if (!low) return std::nullopt;
    return (std::uint64_t{*high} << 32) | *low;
}

// OpenSSH reads names, principals and the key id as C strings: one with a NUL inside is no such thing.
std::optional<std::string> take_text(WireReader& in)
{
    auto text = in.string();
    if (!text || text->find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(*text);
}

Result<std::vector<std::string>> take_principals(std::string_view list)
{
    WireReader in(list);
    std::vector<std::string> principals;
    while (!in.at_end()) {
        if (principals.size() == kMaxCertificatePrincipals) return malformed("too many principals");
        auto principal = take_text(in);
        if (!principal) return malformed("the principals");
        principals.push_back(std::move(*principal));
    }
    return principals;
}

Result<std::vector<CertificateOption>> take_certificate_options(std::string_view list, std::string_view what)
{
    WireReader in(list);
    std::vector<CertificateOption> options;
    std::set<std::string, std::less<>> names;
    while (!in.at_end()) {
        auto name = take_text(in);
        auto data = name ? in.string() : std::nullopt;
        if (!data) return malformed(what);
        if (!names.insert(*name).second)
            return malformed(std::string(what) + ": " + printable_name(*name, kShownCertificateName) + " twice");
        options.push_back(CertificateOption{std::move(*name), std::string(*data)});
    }
    return options;
}

Result<std::string> take_ca_key(std::string_view blob)
{
    WireReader in(blob);
    auto type = in.string();
    if (!type) return malformed("the CA key");
    if (type->ends_with(kCertificateSuffix)) return malformed("the CA key is itself a certificate");
    if (!known_key_type(*type))
        return malformed("CA key of unsupported type " + printable_name(*type, kShownCertificateName));
    auto key = read_key_fields(in, *type);
    if (!key) return malformed("the CA key: " + key.error().context);
    if (!in.at_end()) return malformed("bytes after the CA key");
    return key;
}

// The type, the nonce and the certified key.
Result<void> take_key(WireReader& in, Certificate& certificate)
{
    auto type = in.string();
    if (!type) return malformed("no type");
    const CertificateType* known = find_certificate_type(*type);
    if (known == nullptr)
        return invalid("unsupported certificate type " + printable_name(*type, kShownCertificateName));
    certificate.type = *type;
    auto nonce = in.string();
    if (!nonce) return malformed("the nonce");
    certificate.nonce = *nonce;
    auto key = read_key_fields(in, known->key_type);
    if (!key) return malformed("the certified key: " + key.error().context);
    certificate.key = std::move(*key);
    return {};
}

// From the serial to the validity window.
Result<void> take_identity(WireReader& in, Certificate& certificate)
{
    auto serial = take_u64(in);
    auto kind = serial ? in.u32() : std::nullopt;
    if (!kind) return malformed("the serial or the type");
    if (*kind != kUserCertificate && *kind != kHostCertificate) {
        return malformed("unknown certificate kind " + std::to_string(*kind));
    }
    auto key_id = take_text(in);
    if (!key_id) return malformed("the key id");
    auto principals_field = in.string();
    if (!principals_field) return malformed("the principals");
    auto principals = take_principals(*principals_field);
    if (!principals) return tl::unexpected(principals.error());
    auto valid_after = take_u64(in);
    auto valid_before = valid_after ? take_u64(in) : std::nullopt;
    if (!valid_before) return malformed("the validity");
    certificate.serial = *serial;
    certificate.kind = *kind;
    certificate.key_id = std::move(*key_id);
    certificate.principals = std::move(*principals);
    certificate.valid_after = *valid_after;
    certificate.valid_before = *valid_before;
    return {};
}

// The options, the extensions, the reserved field and the authority's key.
Result<void> take_terms(WireReader& in, Certificate& certificate)
{
    auto critical_field = in.string();
    auto extensions_field = critical_field ? in.string() : std::nullopt;
    auto reserved = extensions_field ? in.string() : std::nullopt;
    auto ca_field = reserved ? in.string() : std::nullopt;
    if (!ca_field) return malformed("cut short before the signature");
    auto critical = take_certificate_options(*critical_field, "the critical options");
    if (!critical) return tl::unexpected(critical.error());
    auto extensions = take_certificate_options(*extensions_field, "the extensions");
    if (!extensions) return tl::unexpected(extensions.error());
    auto ca_key = take_ca_key(*ca_field);
    if (!ca_key) return tl::unexpected(ca_key.error());
    certificate.critical_options = std::move(*critical);
    certificate.extensions = std::move(*extensions);
    certificate.reserved = *reserved;
    certificate.signature_key = std::move(*ca_key);
    return {};
}

Result<void> take_signature(WireReader& in, Certificate& certificate)
{
    auto field = in.string();
    if (!field) return malformed("the signature");
    if (!in.at_end()) return malformed("bytes after the signature");
    WireReader signature(*field);
    auto algorithm = signature.string();
    auto blob = algorithm ? signature.string() : std::nullopt;
    if (!blob || !signature.at_end()) return malformed("the signature");
    certificate.signature_algorithm = *algorithm;
    certificate.signature = *blob;
    return {};
}

}  // namespace

bool is_certificate_type(std::string_view type)
{
    return find_certificate_type(type) != nullptr;
}

Result<Certificate> parse_certificate(std::string_view blob)
{
    WireReader in(blob);
    Certificate certificate;
    auto read = take_key(in, certificate).and_then([&] { return take_identity(in, certificate); }).and_then([&] {
        return take_terms(in, certificate);
    });
    if (!read) return tl::unexpected(read.error());
    certificate.signed_part = blob.substr(0, blob.size() - in.remaining().size());
    if (auto signature = take_signature(in, certificate); !signature) return tl::unexpected(signature.error());
    return certificate;
}

std::optional<std::string> option_string(std::string_view data)
{
    WireReader in(data);
    auto text = in.string();
    if (!text || !in.at_end()) return std::nullopt;
    return std::string(*text);
}

Result<void> verify_ca_signature(const Certificate& certificate)
{
    return verify_signature(certificate.signature_key, certificate.signature_algorithm, certificate.signature,
                            certificate.signed_part);
}

}  // namespace orxd
