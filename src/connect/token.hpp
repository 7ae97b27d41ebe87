#pragma once
// The pairing token: what a phone must show to be let in.

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace ombrix::connect {

// 16 bytes from /dev/urandom as 32 lowercase hexadecimal digits; the failure is
// the system's description of the read error.
Result<std::string> new_token();

// Compares a token that a request carries with the server's own. The time it
// takes depends on the lengths alone, never on where the texts differ, so a
// refusal's timing tells nothing about the token.
bool same_token(std::string_view offered, std::string_view token);

}  // namespace ombrix::connect
