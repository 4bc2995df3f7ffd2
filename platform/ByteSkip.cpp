/*
 * Finds the next byte that ends a skip, one byte at a time or, where the processor has AVX2, by
 * passing over 64-byte blocks that hold no stop. skipBytes in the header steps 16 bytes at a time,
 * calls skipQuietBlocks after four steps without a stop and falls back on skipBytesPlain for the
 * rest. The block loops tell only whether a block holds a stop, so the exact position is left to
 * those two.
 */
#include "platform/ByteSkip.h"

#if defined(__SSE2__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace platform {

std::size_t skipBytesPlain(std::string_view text, std::size_t at, const ByteStops& stops) {
    const std::size_t n = text.size();
    for (; at < n; ++at) {
        const auto b = static_cast<unsigned char>(text[at]);
        if ((stops.highBit && b >= 0x80) || (stops.zero && b == 0)) {
            return at;
        }
        // Comparing with n - at avoids a sum that could wrap and keeps the second byte inside the
        // text: with n 10, at 7 and distance 3, 3 < 3 fails and text[10] is not read.
        if (stops.pairDistance > 0 && text[at] == stops.pairFirst && stops.pairDistance < n - at &&
            text[at + stops.pairDistance] == stops.pairSecond) {
            return at;
        }
    }
    return n;
}

namespace byteskip {

#if defined(__SSE2__) && defined(__GNUC__)

namespace {

// One loop per kind of stop, so that the loop tests only what it needs.
template <bool Pair, bool Zero, bool HighBit>
__attribute__((target("avx2"))) std::size_t skipQuietBlocksAvx2(const char* s, std::size_t n,
                                                                std::size_t at,
                                                                const ByteStops& stops) {
    const std::size_t reach = Pair ? stops.pairDistance : 0;
    const __m256i first = _mm256_set1_epi8(stops.pairFirst);
    const __m256i second = _mm256_set1_epi8(stops.pairSecond);
    const __m256i zero = _mm256_setzero_si256();
    // The tail loads read up to at + 63 + reach. With n 100 and reach 5 the block at 0 is tested
    // (69 <= 100), the one at 64 is not (133), and 64 is returned.
    for (; at + 64 + reach <= n; at += 64) {
        const __m256i head0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at));
        const __m256i head1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at + 32));
        __m256i hits = zero;
        if (Pair) {
            const __m256i tail0 =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at + reach));
            const __m256i tail1 =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at + 32 + reach));
            hits = _mm256_or_si256(
                _mm256_and_si256(_mm256_cmpeq_epi8(head0, first), _mm256_cmpeq_epi8(tail0, second)),
                _mm256_and_si256(_mm256_cmpeq_epi8(head1, first),
                                 _mm256_cmpeq_epi8(tail1, second)));
        }
        if (Zero) {
            // The smaller of two bytes is zero exactly when one of them is, so one compare covers
            // both halves.
            hits = _mm256_or_si256(hits, _mm256_cmpeq_epi8(_mm256_min_epu8(head0, head1), zero));
        }
        if (HighBit) {
            // This mixes the text's own bits into hits, so only the top bit of each byte counts
            // from here. movemask reads just those; the testz below would also see the low bits of
            // plain ASCII.
            hits = _mm256_or_si256(hits, _mm256_or_si256(head0, head1));
            if (_mm256_movemask_epi8(hits) != 0) {
                break;
            }
        } else if (!_mm256_testz_si256(hits, hits)) {
            break;
        }
    }
    return at;
}

using QuietBlocks = std::size_t (*)(const char*, std::size_t, std::size_t, const ByteStops&);

QuietBlocks quietBlocksFor(const ByteStops& stops) {
    const bool pair = stops.pairDistance > 0;
    static constexpr QuietBlocks kLoops[8] = {
        &skipQuietBlocksAvx2<false, false, false>, &skipQuietBlocksAvx2<false, false, true>,
        &skipQuietBlocksAvx2<false, true, false>,  &skipQuietBlocksAvx2<false, true, true>,
        &skipQuietBlocksAvx2<true, false, false>,  &skipQuietBlocksAvx2<true, false, true>,
        &skipQuietBlocksAvx2<true, true, false>,   &skipQuietBlocksAvx2<true, true, true>};
    // The index must follow the table's order: a pair with highBit gives 4 + 0 + 1 = 5, the <true,
    // false, true> loop.
    return kLoops[(pair ? 4 : 0) + (stops.zero ? 2 : 0) + (stops.highBit ? 1 : 0)];
}

}  // namespace

std::size_t skipQuietBlocks(const char* s, std::size_t n, std::size_t at, const ByteStops& stops) {
    // The processor's features may be asked before the library's own start-up code ran
    // (a host's static constructor): initialise them first.
    static const bool haveAvx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return haveAvx2 ? quietBlocksFor(stops)(s, n, at, stops) : at;
}

#else

std::size_t skipQuietBlocks(const char*, std::size_t, std::size_t at, const ByteStops&) {
    return at;
}

#endif

}  // namespace byteskip
}  // namespace platform
