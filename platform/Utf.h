#pragma once

// UTF-8 / UTF-16 conversion. Never fails and never reads out of bounds: invalid UTF-8
// sequences (bad bytes, truncated, overlong, surrogates, above U+10FFFF) and lone UTF-16
// surrogates each become U+FFFD.

#include <string>
#include <string_view>

namespace platform {

std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

// Windows-1252 text (the ANSI code page of Western systems) as UTF-8. The five bytes that
// Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls of
// the same value, as Windows' own conversion does.
std::string windows1252ToUtf8(std::string_view text);

}  // namespace platform
