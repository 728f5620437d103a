#pragma once
// What a key's check is asked and what it answers, for a plain key (key_authorization.hpp) and for a
// certificate (certificate_authorization.hpp) alike.

#include <string>
#include <vector>

namespace orxd {

struct KeyOffer {
    std::string blob;     // the public key as the client sent it (SSH wire encoding; a certificate whole)
    std::string address;  // the client's address, for from= and source-address
};

struct KeyCheck {
    bool accepted = false;
    std::vector<std::string> notes;  // for the operational log, never for the client
};

}  // namespace orxd
