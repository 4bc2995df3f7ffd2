/*
 * Splits a chunked body in two as its pieces arrive: chunk data goes to the caller's body text,
 * framing bytes go to kept, and each run of framing leaves a cut with the body offset it stood at.
 * take() is a state machine whose state outlives the call, so a piece may end anywhere, even
 * between a CR and its LF. Offsets are measured by the body text's size, so the caller must leave
 * that text alone between calls. restore() walks the cuts backwards to interleave the two again.
 */
#include "transport/ChunkJoiner.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "transport/HttpSyntax.h"
#include "transport/SocketIo.h"

namespace PLX {

namespace {

// Kept bytes may exceed the joined data by this much before joining is given up.
constexpr std::size_t kCostlyMargin = std::size_t{64} << 10;

}  // namespace

ChunkJoiner::ChunkJoiner(std::string& text, std::size_t headSize) {
    heldHead.assign(text, 0, headSize);
    // Copied out first because take() appends to text, the very string these bytes come from.
    const std::string first(text, headSize);
    text.clear();
    take(first.data(), first.size(), text);
}

bool ChunkJoiner::take(const char* data, std::size_t n, std::string& body) {
    std::size_t at = 0;
    while (at < n) {
        switch (state) {
            case State::SizeLine:
                at = takeSizeLine(data, at, n, body.size());
                break;
            case State::Data: {
                const std::size_t k = std::min(dataLeft, n - at);
                body.append(data + at, k);
                dataLeft -= k;
                at += k;
                // Data is entered only with dataLeft above 0, since a size of 0 ends the body; so
                // each pass of the loop moves at forward.
                if (dataLeft == 0) {
                    skipLeft = http::kLineEnd.size();
                    state = State::AfterData;
                }
                break;
            }
            case State::AfterData: {
                // The two characters after the data are skipped unexamined, as in the parse.
                const std::size_t k = std::min(skipLeft, n - at);
                keep(data + at, k, body.size());
                skipLeft -= k;
                at += k;
                if (skipLeft == 0) {
                    lineStart = kept.size();
                    state = State::SizeLine;
                }
                break;
            }
            case State::Ended:
                keep(data + at, n - at, body.size());
                at = n;
                break;
        }
    }
    return ended();
}

std::size_t ChunkJoiner::takeSizeLine(const char* data, std::size_t at, std::size_t n,
                                      std::size_t bodyAt) {
    // The line ends at its first CR LF, which may straddle two pieces.
    std::size_t end = std::string_view::npos;  // offset in data just past the line's LF
    // A CR that closed the last piece is already in kept, where the search below cannot see it.
    // The lineStart test stops a CR from before this line, such as a skipped byte after the data,
    // from being taken for this line's own.
    if (kept.size() > lineStart && kept.back() == '\r' && data[at] == '\n') {
        end = at + 1;
    } else {
        const std::size_t found = std::string_view(data + at, n - at).find(http::kLineEnd);
        if (found != std::string_view::npos) {
            end = at + found + http::kLineEnd.size();
        }
    }
    if (end == std::string_view::npos) {
        keep(data + at, n - at, bodyAt);
        return n;
    }
    keep(data + at, end - at, bodyAt);
    const std::string_view line(kept.data() + lineStart,
                                kept.size() - lineStart - http::kLineEnd.size());
    const std::optional<std::uint64_t> size = http::readChunkSize(line);
    if (!size || *size == 0) {
        lastChunk = size.has_value();
        state = State::Ended;
        endKept = kept.size();
    } else {
        dataLeft = static_cast<std::size_t>(*size);
        state = State::Data;
    }
    return end;
}

void ChunkJoiner::keep(const char* data, std::size_t n, std::size_t bodyAt) {
    if (n == 0) {
        return;
    }
    kept.append(data, n);
    // Framing with no data in between shares one cut, as the CR LF after a chunk and the next size
    // line do. Offsets in cuts therefore rise strictly, and restore() relies on that order.
    if (!cuts.empty() && cuts.back().bodyAt == bodyAt) {
        cuts.back().length += n;
    } else {
        cuts.push_back({bodyAt, n});
    }
}

bool ChunkJoiner::costly(std::size_t bodySize) const {
    // With one-byte chunks ("1", CR LF, the byte, CR LF) and a 16-byte Cut, each data byte costs
    // 21 bytes here, so the margin is used up after some 3,300 chunks.
    return kept.size() + cuts.size() * sizeof(Cut) > bodySize + kCostlyMargin;
}

std::size_t ChunkJoiner::nextSizeLine(std::size_t bodySize) const {
    const std::size_t read = heldHead.size() + bodySize + kept.size();
    switch (state) {
        case State::SizeLine:
            // Back to the start of the unfinished line: with 100 bytes read, 2 of them a partial
            // size line, the answer is 98.
            return read - (kept.size() - lineStart);
        case State::Data:
            // A chunk larger than memory can hold: its end is never reached.
            return dataLeft > SIZE_MAX - read - http::kLineEnd.size()
                       ? SIZE_MAX
                       : read + dataLeft + http::kLineEnd.size();
        case State::AfterData:
            return read + skipLeft;
        case State::Ended:
            break;
    }
    return read;
}

void ChunkJoiner::restore(std::string& body, std::uint64_t cap) const {
    // In place, from the back: each stretch of data moves towards the end only, over room
    // not yet written, so a long body is not held twice.
    const std::size_t bodySize = body.size();
    const std::size_t rawSize = heldHead.size() + bodySize + kept.size();
    sockio::growRoom(body, rawSize - bodySize, cap);
    body.resize(rawSize);
    char* const p = body.data();
    std::size_t out = rawSize;
    std::size_t bodyEnd = bodySize;
    std::size_t keptEnd = kept.size();
    // For a 20-byte head and "hello" sent as one chunk plus the last one, the cuts are {0, 3} and
    // {5, 7} and the raw size is 35: 7 kept bytes go to 28, "hello" to 23, 3 kept bytes to 20.
    for (auto cut = cuts.rbegin(); cut != cuts.rend(); ++cut) {
        const std::size_t stretch = bodyEnd - cut->bodyAt;
        out -= stretch;
        std::memmove(p + out, p + cut->bodyAt, stretch);
        bodyEnd = cut->bodyAt;
        out -= cut->length;
        keptEnd -= cut->length;
        std::memcpy(p + out, kept.data() + keptEnd, cut->length);
    }
    // A size line comes before any data, so the first cut stands at offset 0; bodyEnd is then 0
    // and out is the head's size.
    out -= bodyEnd;
    std::memmove(p + out, p, bodyEnd);
    std::memcpy(p, heldHead.data(), heldHead.size());
}

}  // namespace PLX
