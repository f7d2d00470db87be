#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding), the form outside services
// take file bytes in.

#include <string>
#include <string_view>

namespace qa {

// Appends the base64 form of `bytes` to `out`. Pieces whose sizes are
// multiples of 3 encode to consecutive parts of the whole, so a large file
// can be encoded piece by piece without padding in the middle.
void appendBase64(std::string& out, std::string_view bytes);

std::string base64(std::string_view bytes);

}  // namespace qa
