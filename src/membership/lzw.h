#pragma once

// LZW in the GIF convention: 8-bit literals, clear code 256, end code 257,
// codes packed least-significant bit first, 9 to 12 bits wide (no early
// change); when the table fills, a clear code is written and widths restart.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brontel::membership {

inline const Error ErrLzwInvalidCode{"lzw: invalid code"};
inline const Error ErrLzwUnexpectedEOF{"unexpected EOF"};
inline const Error ErrLzwTooLarge{"lzw: decompressed data exceeds the limit"};

// Compresses `in` (starting with a clear code, ending with the end code).
std::string LzwCompress(std::string_view in);
// Decompresses a whole code stream, which must end with the end code.
// Output beyond `limit` bytes fails with ErrLzwTooLarge.
[[nodiscard]] Result<std::string> LzwDecompress(std::string_view in, std::size_t limit);

}  // namespace brontel::membership
