#pragma once

// UTF-8 / UTF-16 conversion. Never fails and never reads out of bounds: invalid UTF-8
// sequences (bad bytes, truncated, overlong, surrogates, above U+10FFFF) and lone UTF-16
// surrogates each become U+FFFD.
//
// The UTF-16 to UTF-8 direction is defined inline here, so that zebtext, a shared library
// that links no plx library, uses the same code.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

// True when text is well-formed UTF-8 throughout, that is, when the conversions above would
// put no U+FFFD in place of any of its bytes.
bool isValidUtf8(std::string_view text);

// Converts into `out`, which must have room for text.size() code units; returns how many
// were written.
std::size_t utf8ToUtf16(std::string_view text, char16_t* out);
// Overwrites `out` with the conversion, reusing its capacity.
void utf8ToUtf16Into(std::u16string& out, std::string_view text);

// What utf16ToUtf8Into does with a lone surrogate.
enum class LoneSurrogate {
    Replace,  // U+FFFD, as everywhere else
    Keep,     // the three bytes of its own value, which no UTF-8 decoder accepts, so that a
              // round trip notices it
};

// Number of UTF-8 bytes utf16ToUtf8 gives for `text` (the same for either LoneSurrogate).
inline std::size_t utf8Length(std::u16string_view text);
// Overwrites `out` with the conversion, reusing its capacity.
inline void utf16ToUtf8Into(std::string& out, std::u16string_view text,
                            LoneSurrogate lone = LoneSurrogate::Replace);
// Writes the conversion to `out`, which must have room for utf8Length(text) bytes; returns
// that number.
inline std::size_t utf16ToUtf8(std::u16string_view text, char* out,
                               LoneSurrogate lone = LoneSurrogate::Replace);
// Appends the UTF-8 form of one code point below U+110000 (surrogate values included).
inline void appendUtf8(std::string& out, std::uint32_t cp);

// Windows-1252 text (the ANSI code page of Western systems) as UTF-8. The five bytes that
// Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls of
// the same value, as Windows' own conversion does.
std::string windows1252ToUtf8(std::string_view text);

// ---- inline definitions ----

namespace utfdetail {

// Four code units below U+0080.
inline bool isAsciiBlock(const char16_t* s) {
    std::uint64_t block;
    std::memcpy(&block, s, 8);
    return (block & 0xFF80FF80FF80FF80ull) == 0;
}

inline unsigned char* writeUtf8(unsigned char* d, std::uint32_t cp) {
    if (cp < 0x80) {
        *d++ = static_cast<unsigned char>(cp);
    } else if (cp < 0x800) {
        *d++ = static_cast<unsigned char>(0xC0 | (cp >> 6));
        *d++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *d++ = static_cast<unsigned char>(0xE0 | (cp >> 12));
        *d++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        *d++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else {
        *d++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
        *d++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
        *d++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        *d++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    }
    return d;
}

}  // namespace utfdetail

inline std::size_t utf8Length(std::u16string_view text) {
    const char16_t* s = text.data();
    const std::size_t n = text.size();
    std::size_t bytes = 0;
    std::size_t i = 0;
    while (i < n) {
        while (i + 4 <= n && utfdetail::isAsciiBlock(s + i)) {
            bytes += 4;
            i += 4;
        }
        if (i >= n) {
            break;
        }
        const char16_t u = s[i++];
        if (u < 0x80) {
            bytes += 1;
        } else if (u < 0x800) {
            bytes += 2;
        } else if (u >= 0xD800 && u <= 0xDBFF && i < n && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3;  // other BMP characters, and a lone surrogate either way
        }
    }
    return bytes;
}

inline std::size_t utf16ToUtf8(std::u16string_view text, char* out, LoneSurrogate lone) {
    const char16_t* s = text.data();
    const std::size_t n = text.size();
    auto* const start = reinterpret_cast<unsigned char*>(out);
    auto* d = start;
    std::size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
        // Eight ASCII units at a time.
        const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
        const __m128i zero = _mm_setzero_si128();
        while (i + 8 <= n) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high), zero)) != 0xFFFF) {
                break;
            }
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(v, v));
            d += 8;
            i += 8;
        }
#endif
        while (i < n && s[i] < 0x80) {
            *d++ = static_cast<unsigned char>(s[i++]);
        }
        if (i >= n) {
            break;
        }
        std::uint32_t u = s[i++];
        if (u >= 0xD800 && u <= 0xDFFF) {
            if (u <= 0xDBFF && i < n && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
                u = 0x10000 + ((u - 0xD800) << 10) + (s[i] - 0xDC00);
                ++i;
            } else if (lone == LoneSurrogate::Replace) {
                u = 0xFFFD;
            }
        }
        d = utfdetail::writeUtf8(d, u);
    }
    return static_cast<std::size_t>(d - start);
}

inline void utf16ToUtf8Into(std::string& out, std::u16string_view text, LoneSurrogate lone) {
    out.resize(utf8Length(text));
    utf16ToUtf8(text, out.data(), lone);
}

inline void appendUtf8(std::string& out, std::uint32_t cp) {
    unsigned char bytes[4];
    const unsigned char* end = utfdetail::writeUtf8(bytes, cp);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(end - bytes));
}

}  // namespace platform
