/*
 * Converts between UTF-8, UTF-16 and Windows-1252 and checks UTF-8 for validity. The
 * string-returning UTF-16 and UTF-8 functions delegate to the Into variants, which size the output
 * and fill it through the pointer-based converters. Decoding and validation apply the same limits
 * on lead and second bytes, so they must change together: the decoder replaces what the validator
 * refuses.
 */
#include "platform/Utf.h"

#include <cstdint>

#include "platform/ByteSkip.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

std::size_t utf8ToUtf16(std::string_view text, char16_t* out) {
    char16_t* d = out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
        // Sixteen ASCII bytes at a time.
        const __m128i zero = _mm_setzero_si128();
        while (i + 16 <= n) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            if (_mm_movemask_epi8(v) != 0) {
                break;
            }
            // Interleaving with zero bytes widens each ASCII byte to a little-endian 16-bit unit.
            // Sixteen bytes give exactly sixteen units, so the output stays within one unit per
            // input byte.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi8(v, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8), _mm_unpackhi_epi8(v, zero));
            d += 16;
            i += 16;
        }
#endif
        while (i < n && p[i] < 0x80) {
            *d++ = p[i++];
        }
        if (i >= n) {
            break;
        }
        const unsigned char b = p[i];
        std::size_t len;
        std::uint32_t cp;
        std::uint32_t min;
        // C0 and C1 could only start overlong forms and F5 upwards only values past U+10FFFF, so
        // these, like stray continuation bytes, fall through to the single-byte error.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, cp = b & 0x07, min = 0x10000;
        } else {
            *d++ = 0xFFFD;
            ++i;
            continue;
        }
        // A maximal valid prefix of a sequence counts as one error (one U+FFFD), the
        // "substitution of maximal subparts" practice of Unicode.
        std::size_t k = 1;
        bool ok = true;
        for (; k < len; ++k) {
            if (i + k >= n || (p[i + k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            const std::uint32_t next = (cp << 6) | (p[i + k] & 0x3F);
            // Reject overlong forms, surrogates and values past U+10FFFF as early as the
            // second byte allows.
            if (k == 1) {
                // Shifting in zeros for the bytes still to come gives the lowest code point this
                // start can reach, which is enough because each limit falls on such a boundary. ED
                // A0 gives 0x360, then 0xD800, a surrogate; E0 9F gives 0x7C0, below 0x800.
                const std::uint32_t top = next << (6 * (len - 2));
                if (top < min || (top >= 0xD800 && top <= 0xDFFF) || top > 0x10FFFF) {
                    ok = false;
                    break;
                }
            }
            cp = next;
        }
        if (!ok) {
            *d++ = 0xFFFD;
            // Skips only the k bytes accepted so far, at least the lead byte, so the offending
            // byte is examined again as a possible start. E2 82 41 becomes one U+FFFD followed by
            // "A".
            i += k;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper ten bits 0x3D give D83D and lower ten bits 0x200
            // give DE00.
            cp -= 0x10000;
            *d++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *d++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            *d++ = static_cast<char16_t>(cp);
        }
        i += len;
    }
    return static_cast<std::size_t>(d - out);
}

namespace {

constexpr ByteStops kNonAscii = [] {
    ByteStops stops;
    stops.highBit = true;
    return stops;
}();

}  // namespace

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        i = skipBytes(text, i, kNonAscii);
        if (i >= n) {
            break;
        }
        const unsigned char b = p[i];
        std::size_t len;
        // The range the second byte must lie in: it rules out overlong forms, surrogates and
        // values past U+10FFFF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            low = b == 0xE0 ? 0xA0 : 0x80;
            high = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            low = b == 0xF0 ? 0x90 : 0x80;
            high = b == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // The length test must come first: it keeps the reads of the second byte here and of the
        // later bytes below inside the text.
        if (n - i < len || p[i + 1] < low || p[i + 1] > high) {
            return false;
        }
        for (std::size_t k = 2; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += len;
    }
    return true;
}

void utf8ToUtf16Into(std::u16string& out, std::string_view text) {
    // The byte count is an upper bound on the units, so the converter has room; the second resize
    // cuts the string to the number written.
    out.resize(text.size());
    out.resize(utf8ToUtf16(text, out.data()));
}

std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    utf8ToUtf16Into(out, text);
    return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
    std::string out;
    utf16ToUtf8Into(out, text);
    return out;
}

std::string windows1252ToUtf8(std::string_view text) {
    // 0x80..0x9F; zero marks the undefined positions, which pass through as C1 controls.
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    std::string out;
    // An estimate, not a bound: 0x80 alone becomes the three bytes E2 82 AC, and the string grows
    // if needed.
    out.reserve(text.size() + text.size() / 2);
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out.push_back(c);
        } else if (b < 0xA0) {
            const char16_t mapped = kHigh[b - 0x80];
            appendUtf8(out, mapped != 0 ? mapped : b);
        } else {
            // From 0xA0 up the byte equals its Unicode code point: 0xE9 is U+00E9, written as C3
            // A9.
            appendUtf8(out, b);
        }
    }
    return out;
}

}  // namespace platform
