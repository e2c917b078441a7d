#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// Topic names and filters. A name is what a message is published on; a filter
// is what a client subscribes to and may hold the wildcard levels "+" (one
// level) and "#" (this level and every level below, as the last level only).
// Levels are separated by "/".
namespace brontel::topic {

inline const Error ErrZeroLength{"zero length topic"};
inline const Error ErrWildcards{"invalid use of wildcards"};
// MQTT forbids the NUL character anywhere in a topic; it is refused so that no
// level can ever be mistaken for something else by code that treats NUL as an
// end marker.
inline const Error ErrNulCharacter{"invalid null character in topic"};

// Parse checks `topic` and returns it normalised: every run of two or more
// separators collapsed into one (the text then rebuilt character by character,
// so each invalid UTF-8 byte becomes U+FFFD) and all trailing separators cut.
// A leading separator stays. Names are checked with allow_wildcards false,
// filters with true.
// Errors: ErrZeroLength for an empty text or one of separators only;
// ErrNulCharacter for a text holding NUL; ErrWildcards for a level mixing "+"
// or "#" with other characters, a "#" level that is not the last, or any
// wildcard level when allow_wildcards is false.
[[nodiscard]] Result<std::string> Parse(std::string_view topic, bool allow_wildcards);

// Check gives the verdict of Parse without building the normalised text, and
// so never allocates: it fails exactly when Parse fails, with the same error.
// For callers on the message path that need only the verdict.
[[nodiscard]] Status Check(std::string_view topic, bool allow_wildcards);

}  // namespace brontel::topic
