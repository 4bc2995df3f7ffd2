#include "platform/ByteSkip.h"

#if defined(__SSE2__) && defined(__GNUC__)
#include <immintrin.h>

#include <atomic>
#include <utility>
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
    // The index must follow the table's order: a pair with highBit gives 4 + 0 + 1 = 5, the <true,
    // false, true> loop.
    return kLoops[(pair ? 4 : 0) + (stops.zero ? 2 : 0) + (stops.highBit ? 1 : 0)];
}

__attribute__((target("avx2"), always_inline)) inline __m256i load32(const char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The pairs that begin in head, whose second bytes are in tail.
__attribute__((target("avx2"), always_inline)) inline __m256i pairHits(__m256i head, __m256i tail,
                                                                       __m256i first,
                                                                       __m256i second) {
    return _mm256_and_si256(_mm256_cmpeq_epi8(head, first), _mm256_cmpeq_epi8(tail, second));
}

// The single bytes of v that stop, as a vector with a byte's top bit set where one does.
template <bool Zero, bool HighBit>
__attribute__((target("avx2"), always_inline)) inline __m256i singleHits(__m256i v) {
    __m256i hits = _mm256_setzero_si256();
    if (Zero) {
        hits = _mm256_cmpeq_epi8(v, _mm256_setzero_si256());
    }
    if (HighBit) {
        hits = _mm256_or_si256(hits, v);
    }
    return hits;
}

// One bit per byte: its top bit.
__attribute__((target("avx2"), always_inline)) inline std::uint32_t bitsOf(__m256i v) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
}

// The stops of the 32 bytes at p, one bit per position.
template <bool Pair, bool Zero, bool HighBit>
__attribute__((target("avx2"), always_inline)) inline std::uint32_t chunkStops(const char* p,
                                                                               std::size_t reach,
                                                                               __m256i first,
                                                                               __m256i second) {
    const __m256i head = load32(p);
    __m256i hits = singleHits<Zero, HighBit>(head);
    if (Pair) {
        hits = _mm256_or_si256(hits, pairHits(head, load32(p + reach), first, second));
    }
    return bitsOf(hits);
}

__attribute__((target("avx2"), always_inline)) inline __m256i orAll(__m256i v) {
    return v;
}

template <typename... Rest>
__attribute__((target("avx2"), always_inline)) inline __m256i orAll(__m256i v, Rest... rest) {
    return _mm256_or_si256(v, orAll(rest...));
}

__attribute__((target("avx2"), always_inline)) inline __m256i leastOf(__m256i v) {
    return v;
}

template <typename... Rest>
__attribute__((target("avx2"), always_inline)) inline __m256i leastOf(__m256i v, Rest... rest) {
    return _mm256_min_epu8(v, leastOf(rest...));
}

// A pointer the compiler cannot see is p: the loads through it are not merged with those
// through p, so that each load is an operand of the one instruction that uses it.
inline const char* apart(const char* p) {
    __asm__("" : "+r"(p));
    return p;
}

// Whether the 32-byte chunks K at p hold no stop: the pairs and the high bits by one test of
// them all, a zero byte by their least byte.
template <bool Pair, bool Zero, bool HighBit, std::size_t... K>
__attribute__((target("avx2"), always_inline)) inline bool quietChunks(
    const char* p, std::size_t reach, __m256i first, __m256i second, std::index_sequence<K...>) {
    __m256i hits = _mm256_setzero_si256();
    if (Pair) {
        const char* const q = p + reach;
        hits = orAll(pairHits(load32(p + 32 * K), load32(q + 32 * K), first, second)...);
    }
    if (Zero) {
        const char* const z = apart(p);
        hits = _mm256_or_si256(
            hits, _mm256_cmpeq_epi8(leastOf(load32(z + 32 * K)...), _mm256_setzero_si256()));
    }
    if (HighBit) {
        const char* const h = apart(p);
        hits = _mm256_or_si256(hits, orAll(load32(h + 32 * K)...));
        return _mm256_movemask_epi8(hits) == 0;
    }
    return _mm256_testz_si256(hits, hits) != 0;
}

// The stops of the 128 bytes at p, one bit per position, as two words.
template <bool Pair, bool Zero, bool HighBit>
__attribute__((target("avx2"), always_inline)) inline void blockStops(const char* p,
                                                                      std::size_t reach,
                                                                      __m256i first, __m256i second,
                                                                      std::uint64_t (&bits)[2]) {
    for (std::size_t k = 0; k < 2; ++k) {
        const char* const q = p + 64 * k;
        bits[k] = chunkStops<Pair, Zero, HighBit>(q, reach, first, second) |
                  std::uint64_t{chunkStops<Pair, Zero, HighBit>(q + 32, reach, first, second)}
                      << 32;
    }
}

// skipBytesPlain's answer for texts of at least 32 + reach bytes, with reach below 32. Blocks
// of 128 and 256 bytes are tested as one (128 first: a stop is often near), to the first that
// holds a stop, whose stops are then found as bits; what is left at the end, fewer than
// 128 + reach positions, is looked at as the last 128-byte block with the `reach` single
// bytes after it. Shorter texts go 32 bytes at a time and end with the two loads that end
// the text.
template <bool Pair, bool Zero, bool HighBit>
__attribute__((target("avx2"))) std::size_t findRareStopAvx2(const char* s, std::size_t n,
                                                             std::size_t at,
                                                             const ByteStops& stops) {
    const std::size_t reach = Pair ? stops.pairDistance : 0;
    const __m256i first = _mm256_set1_epi8(stops.pairFirst);
    const __m256i second = _mm256_set1_epi8(stops.pairSecond);
    if (n >= 128 + reach) {
        const std::size_t lastBlock = n - 128 - reach;
        if (at <= lastBlock && quietChunks<Pair, Zero, HighBit>(s + at, reach, first, second,
                                                                std::make_index_sequence<4>())) {
            at += 128;
            if (n >= 256 + reach && at <= n - 256 - reach) {
                const char* p = s + at;
                for (const char* const last = s + (n - 256 - reach);
                     p <= last && quietChunks<Pair, Zero, HighBit>(p, reach, first, second,
                                                                   std::make_index_sequence<8>());
                     p += 256) {
                }
                at = static_cast<std::size_t>(p - s);
            }
            // A 256-byte block that held a stop may hold it in its second half.
            if (at <= lastBlock &&
                quietChunks<Pair, Zero, HighBit>(s + at, reach, first, second,
                                                 std::make_index_sequence<4>())) {
                at += 128;
            }
        }
        std::uint64_t bits[2];
        if (at <= lastBlock) {
            // The block at `at` holds a stop.
            blockStops<Pair, Zero, HighBit>(s + at, reach, first, second, bits);
            return bits[0] != 0 ? at + static_cast<std::size_t>(__builtin_ctzll(bits[0]))
                                : at + 64 + static_cast<std::size_t>(__builtin_ctzll(bits[1]));
        }
        if (at >= n) {
            return n;
        }
        // The last block, from `at` on, and the single bytes of the last `reach` positions.
        blockStops<Pair, Zero, HighBit>(s + lastBlock, reach, first, second, bits);
        std::uint64_t after = 0;
        if (Pair && (Zero || HighBit)) {
            after = bitsOf(singleHits<Zero, HighBit>(load32(s + n - 32))) >> (32 - reach);
        }
        const std::size_t skip = at - lastBlock;  // 1 to 127 + reach
        if (skip < 64) {
            bits[0] &= ~std::uint64_t{0} << skip;
        } else {
            bits[0] = 0;
            bits[1] = skip < 128 ? bits[1] & ~std::uint64_t{0} << (skip - 64) : 0;
            after = skip < 128 ? after : after & ~std::uint64_t{0} << (skip - 128);
        }
        if (bits[0] != 0) {
            return lastBlock + static_cast<std::size_t>(__builtin_ctzll(bits[0]));
        }
        if (bits[1] != 0) {
            return lastBlock + 64 + static_cast<std::size_t>(__builtin_ctzll(bits[1]));
        }
        return after != 0 ? lastBlock + 128 + static_cast<std::size_t>(__builtin_ctzll(after)) : n;
    }
    for (; at + 32 + reach <= n; at += 32) {
        const std::uint32_t mask = chunkStops<Pair, Zero, HighBit>(s + at, reach, first, second);
        if (mask != 0) {
            return at + static_cast<std::size_t>(__builtin_ctz(mask));
        }
    }
    if (at >= n) {
        return n;
    }
    // The pairs that begin in the first load (their second bytes in the second) and the
    // single bytes of both, one bit per position from base on; the positions before `at` are
    // dropped.
    const std::size_t base = n - 32 - reach;
    const __m256i head = load32(s + base);
    const __m256i tail = load32(s + n - 32);
    std::uint64_t mask = 0;
    if (Pair) {
        mask = bitsOf(pairHits(head, tail, first, second));
    }
    if (Zero || HighBit) {
        mask |= std::uint64_t{bitsOf(singleHits<Zero, HighBit>(head))} |
                std::uint64_t{bitsOf(singleHits<Zero, HighBit>(tail))} << reach;
    }
    mask &= ~std::uint64_t{0} << (at - base);
    return mask != 0 ? base + static_cast<std::size_t>(__builtin_ctzll(mask)) : n;
}

// Whether the processor has AVX2: 0 while not yet asked, then 1 (no) or 2 (yes). A plain
// constant start, so that a look costs one load; threads that ask at once store the same.
std::atomic<unsigned char> avx2State{0};

// The processor's features may be asked before the library's own start-up code ran (a
// host's static constructor): they are initialised first.
__attribute__((noinline)) bool askAvx2() {
    __builtin_cpu_init();
    const bool have = __builtin_cpu_supports("avx2") != 0;
    avx2State.store(have ? 2 : 1, std::memory_order_relaxed);
    return have;
}

inline bool haveAvx2() {
    const unsigned char state = avx2State.load(std::memory_order_relaxed);
    return state != 0 ? state == 2 : askAvx2();
}

// Out of line, so that the vector search's caller sets up nothing for the other ways.
__attribute__((noinline)) std::size_t skipBytesApart(std::string_view text, std::size_t at,
                                                     const ByteStops& stops) {
    return skipBytes(text, at, stops);
}

template <bool Pair, bool Zero, bool HighBit>
__attribute__((noinline)) std::size_t findRareStopFirst(std::string_view text, std::size_t at,
                                                        const ByteStops& stops) {
    return askAvx2() ? findRareStopAvx2<Pair, Zero, HighBit>(text.data(), text.size(), at, stops)
                     : skipBytesApart(text, at, stops);
}

}  // namespace

std::size_t skipQuietBlocks(const char* s, std::size_t n, std::size_t at, const ByteStops& stops) {
    return haveAvx2() ? quietBlocksFor(stops)(s, n, at, stops) : at;
}

template <bool Pair, bool Zero, bool HighBit>
std::size_t findRareStop(std::string_view text, std::size_t at, const ByteStops& stops) {
    const std::size_t reach = Pair ? stops.pairDistance : 0;
    if (reach >= 32 || (Pair && reach == 0) || text.size() < 32 + reach) {
        return skipBytesApart(text, at, stops);
    }
    const unsigned char state = avx2State.load(std::memory_order_relaxed);
    if (state == 2) {
        return findRareStopAvx2<Pair, Zero, HighBit>(text.data(), text.size(), at, stops);
    }
    return state == 0 ? findRareStopFirst<Pair, Zero, HighBit>(text, at, stops)
                      : skipBytesApart(text, at, stops);
}

#else

std::size_t skipQuietBlocks(const char*, std::size_t, std::size_t at, const ByteStops&) {
    return at;
}

template <bool Pair, bool Zero, bool HighBit>
std::size_t findRareStop(std::string_view text, std::size_t at, const ByteStops& stops) {
    return skipBytes(text, at, stops);
}

#endif

template std::size_t findRareStop<false, false, false>(std::string_view, std::size_t,
                                                       const ByteStops&);
template std::size_t findRareStop<false, false, true>(std::string_view, std::size_t,
                                                      const ByteStops&);
template std::size_t findRareStop<false, true, false>(std::string_view, std::size_t,
                                                      const ByteStops&);
template std::size_t findRareStop<false, true, true>(std::string_view, std::size_t,
                                                     const ByteStops&);
template std::size_t findRareStop<true, false, false>(std::string_view, std::size_t,
                                                      const ByteStops&);
template std::size_t findRareStop<true, false, true>(std::string_view, std::size_t,
                                                     const ByteStops&);
template std::size_t findRareStop<true, true, false>(std::string_view, std::size_t,
                                                     const ByteStops&);
template std::size_t findRareStop<true, true, true>(std::string_view, std::size_t,
                                                    const ByteStops&);

}  // namespace byteskip
}  // namespace platform
