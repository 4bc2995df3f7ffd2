#pragma once

// Skipping runs of uninteresting bytes, for the scans over whole replies (the reply
// pre-check, UTF-8 validation). skipBytesPlain is the definition; skipBytes gives the same
// answers 16 bytes at a time with SSE2 and, where the processor has AVX2, 64 at a time. It is
// inline, so that a caller that searches again right after each stop pays little per stop.

#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

// The bytes that end a skip; a position stops it when any chosen condition holds there.
struct ByteStops {
    bool highBit = false;  // a byte of 0x80 or more
    bool zero = false;     // a zero byte
    // With pairDistance > 0: the byte pairFirst with pairSecond pairDistance bytes further on,
    // both inside the text.
    std::size_t pairDistance = 0;
    char pairFirst = 0;
    char pairSecond = 0;
};

// The first position at or after `at` where stops holds; text.size() when there is none
// (also when at is past the end).
std::size_t skipBytesPlain(std::string_view text, std::size_t at, const ByteStops& stops);
// The same answer as skipBytesPlain, found with vector instructions where there are any.
inline std::size_t skipBytes(std::string_view text, std::size_t at, const ByteStops& stops);
// The same answer again, for stops that are rare: 128 bytes at a time from the start.
inline std::size_t skipBytesToRareStop(std::string_view text, std::size_t at,
                                       const ByteStops& stops);

namespace byteskip {
// Where the processor has AVX2: skips the 64-byte blocks at `at` that hold no stop and
// returns where the first other block starts; without AVX2, `at` itself.
std::size_t skipQuietBlocks(const char* s, std::size_t n, std::size_t at, const ByteStops& stops);
// skipBytesToRareStop for the stops the arguments name (stops.pairDistance > 0 exactly when
// Pair, and so on): with AVX2, one call to the answer, with no set-up beyond the constants.
template <bool Pair, bool Zero, bool HighBit>
std::size_t findRareStop(std::string_view text, std::size_t at, const ByteStops& stops);
}  // namespace byteskip

inline std::size_t skipBytes(std::string_view text, std::size_t at, const ByteStops& stops) {
#if defined(__SSE2__)
    const char* const s = text.data();
    const std::size_t n = text.size();
    const std::size_t reach = stops.pairDistance;
    const __m128i first = _mm_set1_epi8(stops.pairFirst);
    const __m128i second = _mm_set1_epi8(stops.pairSecond);
    const __m128i zero = _mm_setzero_si128();
    // A stop is often near (callers search again right after the last one): 16 bytes at a
    // time first, and 64 at a time once four such steps found nothing.
    for (unsigned step = 0; at + 16 + reach <= n; at += 16, ++step) {
        if (step != 0 && step % 4 == 0 && at + 64 + reach <= n) {
            at = byteskip::skipQuietBlocks(s, n, at, stops);
            if (at + 16 + reach > n) {
                break;
            }
        }
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
        unsigned mask = 0;
        if (reach > 0) {
            const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + reach));
            mask = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(head, first), _mm_cmpeq_epi8(tail, second))));
        }
        if (stops.zero) {
            mask |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(head, zero)));
        }
        if (stops.highBit) {
            mask |= static_cast<unsigned>(_mm_movemask_epi8(head));
        }
        if (mask != 0) {
            return at + static_cast<std::size_t>(__builtin_ctz(mask));
        }
    }
    // The rest at once, with the two loads that end the text: the pairs that begin in the
    // first (their second bytes in the second) and the single bytes of both, one bit per
    // position from base on; the positions before `at` are dropped.
    if (at < n && reach <= 16 && n >= 16 + reach) {
        const std::size_t base = n - 16 - reach;
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + base));
        const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
        std::uint32_t mask = 0;
        if (reach > 0) {
            mask = static_cast<std::uint32_t>(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(head, first), _mm_cmpeq_epi8(tail, second))));
        }
        if (stops.zero) {
            mask |= static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(head, zero)));
            mask |= static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(tail, zero)))
                    << reach;
        }
        if (stops.highBit) {
            mask |= static_cast<std::uint32_t>(_mm_movemask_epi8(head));
            mask |= static_cast<std::uint32_t>(_mm_movemask_epi8(tail)) << reach;
        }
        mask &= ~std::uint32_t{0} << (at - base);
        return mask != 0 ? base + static_cast<std::size_t>(__builtin_ctz(mask)) : n;
    }
#endif
    return skipBytesPlain(text, at, stops);
}

inline std::size_t skipBytesToRareStop(std::string_view text, std::size_t at,
                                       const ByteStops& stops) {
    // Stops given as constants choose their search here, at compile time.
    using byteskip::findRareStop;
    if (stops.pairDistance > 0) {
        if (stops.zero) {
            return stops.highBit ? findRareStop<true, true, true>(text, at, stops)
                                 : findRareStop<true, true, false>(text, at, stops);
        }
        return stops.highBit ? findRareStop<true, false, true>(text, at, stops)
                             : findRareStop<true, false, false>(text, at, stops);
    }
    if (stops.zero) {
        return stops.highBit ? findRareStop<false, true, true>(text, at, stops)
                             : findRareStop<false, true, false>(text, at, stops);
    }
    return stops.highBit ? findRareStop<false, false, true>(text, at, stops)
                         : findRareStop<false, false, false>(text, at, stops);
}

}  // namespace platform
