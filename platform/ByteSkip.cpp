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

// The stops of the 64 bytes at p, as a vector with a byte's top bit set where one holds
// (and, without HighBit, only zero bytes elsewhere).
template <bool Pair, bool Zero, bool HighBit>
__attribute__((target("avx2"), always_inline)) inline __m256i blockStops(const char* p,
                                                                         std::size_t reach,
                                                                         __m256i first,
                                                                         __m256i second) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i head0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i head1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    __m256i hits = zero;
    if (Pair) {
        const __m256i tail0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + reach));
        const __m256i tail1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 + reach));
        hits = _mm256_or_si256(
            _mm256_and_si256(_mm256_cmpeq_epi8(head0, first), _mm256_cmpeq_epi8(tail0, second)),
            _mm256_and_si256(_mm256_cmpeq_epi8(head1, first), _mm256_cmpeq_epi8(tail1, second)));
    }
    if (Zero) {
        hits = _mm256_or_si256(hits, _mm256_cmpeq_epi8(_mm256_min_epu8(head0, head1), zero));
    }
    if (HighBit) {
        hits = _mm256_or_si256(hits, _mm256_or_si256(head0, head1));
    }
    return hits;
}

template <bool HighBit>
__attribute__((target("avx2"), always_inline)) inline bool anyStop(__m256i hits) {
    return HighBit ? _mm256_movemask_epi8(hits) != 0 : !_mm256_testz_si256(hits, hits);
}

// One loop per kind of stop, so that the loop tests only what it needs; two blocks a turn
// while there are two.
template <bool Pair, bool Zero, bool HighBit>
__attribute__((target("avx2"))) std::size_t skipQuietBlocksAvx2(const char* s, std::size_t n,
                                                                std::size_t at,
                                                                const ByteStops& stops) {
    const std::size_t reach = Pair ? stops.pairDistance : 0;
    const __m256i first = _mm256_set1_epi8(stops.pairFirst);
    const __m256i second = _mm256_set1_epi8(stops.pairSecond);
    for (; at + 128 + reach <= n; at += 128) {
        const __m256i hits0 = blockStops<Pair, Zero, HighBit>(s + at, reach, first, second);
        const __m256i hits1 = blockStops<Pair, Zero, HighBit>(s + at + 64, reach, first, second);
        if (anyStop<HighBit>(_mm256_or_si256(hits0, hits1))) {
            return anyStop<HighBit>(hits0) ? at : at + 64;
        }
    }
    if (at + 64 + reach <= n &&
        !anyStop<HighBit>(blockStops<Pair, Zero, HighBit>(s + at, reach, first, second))) {
        at += 64;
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
