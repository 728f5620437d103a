#pragma once
// A public key that a client offers for an account, as a key transaction takes it to the account's
// authorized_keys (key_authorization.hpp). The daemon's own view of the key, from the client's request,
// is an OfferedKey (offered_key.hpp).

#include <string>

namespace orxd {

struct KeyOffer {
    std::string blob;     // the public key as the client sent it (SSH wire encoding; a certificate whole)
    std::string address;  // the client's address, for from= and source-address
};

}  // namespace orxd
