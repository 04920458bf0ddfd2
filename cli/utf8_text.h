// Texts of outside bytes (file names, a bridge's replies) made into UTF-8.
#pragma once

#include <string>
#include <string_view>

// `bytes` as valid UTF-8: a valid UTF-8 sequence is kept as it is, and every byte that is
// not part of one stands for the code point of the same value (U+0080..U+00FF, as in
// Latin-1). Bytes below 0x80 are kept. The result is never shorter than `bytes`.
std::string AsUtf8(std::string_view bytes);
