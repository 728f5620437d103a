#pragma once
// What a key's check is asked and what it answers, for a plain key (key_authorization.hpp) and for a
// certificate (certificate_authorization.hpp) alike.

#include <string>
#include <vector>

#include "pam/key_offer.hpp"

namespace orxd {

struct KeyCheck {
    bool accepted = false;
    std::vector<std::string> notes;  // for the operational log, never for the client
};

}  // namespace orxd
