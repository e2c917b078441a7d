// Standard Base64 (the "+/" alphabet, "=" padding), as the HTTP and CoAP
// logins and the extension service's payload fields carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brontel {

// Encodes `in`, padded to a multiple of four characters.
std::string Base64Encode(std::string_view in);

// Decodes padded standard Base64; nullopt on any other input (a length that
// is not a multiple of four, a character outside the alphabet, padding
// anywhere but at the end of the last group).
std::optional<std::string> Base64Decode(std::string_view in);

}  // namespace brontel
