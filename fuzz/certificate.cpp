// The certificate parser: any bytes a client may offer as a certificate key, to parse_certificate, then the
// signature check, check_certificate and the record. Checks: what parses encodes back to the same bytes
// (nothing lost, nothing skipped) and its signed part is all that precedes the signature; every refusal has
// a reason.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "certificate_encoding.hpp"
#include "pam/certificate.hpp"
#include "pam/certificate_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view blob(reinterpret_cast<const char*>(data), size);
    auto certificate = orxd::parse_certificate(blob);
    if (!certificate) return 0;
    // A strict parse: the fields are the whole of the bytes, so they encode back to the same bytes, and
    // the signature covers all that precedes it.
    if (orxd::testing_support::encode_certificate(*certificate) != blob) std::abort();
    if (certificate->signed_part != orxd::testing_support::encode_signed_part(*certificate)) std::abort();
    (void)orxd::verify_ca_signature(*certificate);
    // From its first second on, within what the clock can hold.
    const std::uint64_t second = std::min<std::uint64_t>(certificate->valid_after, std::uint64_t{1} << 33);
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(second));
    for (const orxd::CaListing& listing :
         {orxd::CaListing(orxd::TrustedCaFile{}), orxd::CaListing(orxd::CertAuthorityLine{"alice,ops"})}) {
        for (const char* address : {"192.0.2.1", "2001:db8::1"}) {
            const auto verdict = orxd::check_certificate(*certificate, listing, "alice", address, now);
            if (verdict.accepted() != verdict.reason.empty()) std::abort();
        }
    }
    (void)orxd::certificate_record(*certificate);
    return 0;
}
