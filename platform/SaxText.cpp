#include "platform/SaxText.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {
namespace {

// Four code units below U+0080.
bool isAsciiBlock(const char16_t* s) {
    std::uint64_t block;
    std::memcpy(&block, s, 8);
    return (block & 0xFF80FF80FF80FF80ull) == 0;
}

}  // namespace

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
            if (_mm_movemask_epi8(v) != 0)
                break;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi8(v, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8), _mm_unpackhi_epi8(v, zero));
            d += 16;
            i += 16;
        }
#endif
        while (i < n && p[i] < 0x80)
            *d++ = p[i++];
        if (i >= n)
            break;
        const unsigned char b = p[i];
        std::size_t len;
        std::uint32_t cp;
        std::uint32_t min;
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
        // A maximal valid prefix of a sequence is one error (one U+FFFD).
        std::size_t k = 1;
        bool ok = true;
        for (; k < len; ++k) {
            if (i + k >= n || (p[i + k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            const std::uint32_t next = (cp << 6) | (p[i + k] & 0x3F);
            if (k == 1) {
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
            i += k;
            continue;
        }
        if (cp >= 0x10000) {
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

void utf8ToUtf16Into(std::u16string& out, std::string_view text) {
    out.resize(text.size());
    out.resize(utf8ToUtf16(text, out.data()));
}

std::size_t utf8Length(std::u16string_view text) {
    const char16_t* s = text.data();
    const std::size_t n = text.size();
    std::size_t bytes = 0;
    std::size_t i = 0;
    while (i < n) {
        while (i + 4 <= n && isAsciiBlock(s + i)) {
            bytes += 4;
            i += 4;
        }
        if (i >= n)
            break;
        const char16_t u = s[i++];
        if (u < 0x80) {
            bytes += 1;
        } else if (u < 0x800) {
            bytes += 2;
        } else if (u >= 0xD800 && u <= 0xDBFF && i < n && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3;  // other BMP characters, and U+FFFD for a lone surrogate
        }
    }
    return bytes;
}

void utf16ToUtf8Into(std::string& out, std::u16string_view text) {
    const char16_t* s = text.data();
    const std::size_t n = text.size();
    out.resize(utf8Length(text));
    auto* d = reinterpret_cast<unsigned char*>(out.data());
    std::size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
        // Eight ASCII units at a time.
        const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
        const __m128i zero = _mm_setzero_si128();
        while (i + 8 <= n) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high), zero)) != 0xFFFF)
                break;
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(v, v));
            d += 8;
            i += 8;
        }
#endif
        while (i < n && s[i] < 0x80)
            *d++ = static_cast<unsigned char>(s[i++]);
        if (i >= n)
            break;
        std::uint32_t u = s[i++];
        if (u < 0x800) {
            *d++ = static_cast<unsigned char>(0xC0 | (u >> 6));
            *d++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
            continue;
        }
        if (u >= 0xD800 && u <= 0xDFFF) {
            if (u <= 0xDBFF && i < n && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
                const std::uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (s[i] - 0xDC00);
                ++i;
                *d++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
                *d++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
                *d++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
                *d++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
                continue;
            }
            u = 0xFFFD;
        }
        *d++ = static_cast<unsigned char>(0xE0 | (u >> 12));
        *d++ = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
        *d++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
    }
}

char16_t* Utf16Buffer::reserve(std::size_t units) {
    if (units + 1 > capacity) {
        const std::size_t grown = std::max(units + 1, capacity * 2);
        storage.reset(new char16_t[grown]);
        capacity = grown;
    }
    return storage.get();
}

void Utf16Buffer::assignUtf8(std::string_view text) {
    char16_t* d = reserve(text.size());
    size_ = utf8ToUtf16(text, d);
    d[size_] = 0;
}

void Utf16Buffer::assignQualified(std::string_view prefix, std::string_view local) {
    char16_t* d = reserve(prefix.size() + 1 + local.size());
    std::size_t n = utf8ToUtf16(prefix, d);
    d[n++] = u':';
    n += utf8ToUtf16(local, d + n);
    size_ = n;
    d[n] = 0;
}

}  // namespace platform
