#pragma once

#include <string>
#include <string_view>

namespace brontel {

// GoQuote returns `s` as a double-quoted literal in the form of Go's %q:
// quotes and backslashes are escaped, printable characters (Unicode letters,
// marks, numbers, punctuation, symbols and the ASCII space) are kept as they
// are, control characters use \a \b \f \n \r \t \v or \xNN, other
// non-printable characters \uNNNN or \UNNNNNNNN, and bytes that are not valid
// UTF-8 \xNN.
[[nodiscard]] std::string GoQuote(std::string_view s);

}  // namespace brontel
