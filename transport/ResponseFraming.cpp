#include "transport/ResponseFraming.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>

#include "transport/HttpSyntax.h"
#include "transport/SocketIo.h"

namespace PLX {

namespace {

// Declared bodies from this size on are read into room offered for huge pages.
constexpr std::uint64_t kHugePagesFrom = std::uint64_t{16} << 20;
// A response without a declared length that runs past this many bytes (the room a session
// reserves for a typical reply) gets room for kUnsizedRoom at once. 8 MiB stays below the size that
// glibc's malloc always maps afresh, so the room is reused from one exchange to the next instead of
// faulted in page by page each time.
constexpr std::size_t kUnsizedFrom = std::size_t{16} << 10;
constexpr std::uint64_t kUnsizedRoom = std::uint64_t{8} << 20;

}  // namespace

ResponseFraming::ResponseFraming(std::size_t s, bool chunkedRequest)
    : start(s), requestChunked(chunkedRequest) {}

bool ResponseFraming::complete(std::string_view text) {
    if (text.size() < start) {
        return false;
    }
    const std::string_view response = text.substr(start);
    for (;;) {
        const Phase before = phase;
        switch (phase) {
            case Phase::Head:
                readHead(response);
                break;
            case Phase::NextHead:
                findNextHead(response);
                break;
            case Phase::Length: {
                const std::uint64_t held = response.size() - bodyStart;
                if (held > contentLength && finalOk) {
                    // Bytes beyond the declared length came with the body: the length
                    // undercounts, and the reply ends at the close.
                    overrun = true;
                    phase = Phase::UntilClose;
                } else if (held >= contentLength) {
                    phase = Phase::Done;
                }
                break;
            }
            case Phase::Chunks:
                readChunks(response);
                break;
            case Phase::UntilClose:
                return false;
            case Phase::Done:
                return true;
        }
        if (phase == before) {
            return false;  // more bytes needed
        }
    }
}

void ResponseFraming::reserveFor(std::string& text, std::uint64_t limit) {
    if (reserved) {
        return;
    }
    if (phase == Phase::Chunks || phase == Phase::UntilClose) {
        reserveUnsized(text, limit);
        return;
    }
    if (phase != Phase::Length) {
        return;
    }
    reserved = true;
    const std::uint64_t end = start + bodyStart;
    if (contentLength > limit || end > limit - contentLength || end + contentLength > SIZE_MAX) {
        return;
    }
    try {
        text.reserve(static_cast<std::size_t>(end + contentLength));
    } catch (const std::exception&) {
        return;  // only a hint: the text grows as it needs
    }
    // A very large body is written once from end to end: huge pages spare a page fault every
    // 4 KiB. Below that size the cost of making huge pages outweighs what they spare.
    if (contentLength >= kHugePagesFrom) {
        sockio::adviseHugePages(text);
    }
}

void ResponseFraming::reserveUnsized(std::string& text, std::uint64_t limit) {
    if (text.size() - start < kUnsizedFrom) {
        return;  // most replies end within their first read
    }
    reserved = true;
    // Growing by doubling copies the whole text at every step, from memory long out of the
    // caches; one reservation copies what is here once.
    std::uint64_t room = start + kUnsizedRoom;
    if (limit != 0 && limit < room) {
        room = limit;
    }
    if (room <= text.capacity() || room > SIZE_MAX) {
        return;
    }
    try {
        text.reserve(static_cast<std::size_t>(room));
    } catch (const std::exception&) {
        // only a hint: the text grows as it needs
    }
}

std::string_view ResponseFraming::declaredBody(std::string_view text) const {
    if (!declaredLength || !finalOk || start != 0 || text.size() < bodyStart) {
        return std::string_view();
    }
    const std::uint64_t held = text.size() - bodyStart;
    return text.substr(bodyStart,
                       static_cast<std::size_t>(overrun ? held : std::min(held, contentLength)));
}

void ResponseFraming::resumeChunks(std::size_t sizeLine) {
    joinRefused = true;
    phase = Phase::Chunks;
    chunkLine = sizeLine;
    scanFrom = sizeLine;
}

void ResponseFraming::readHead(std::string_view response) {
    const std::size_t blank = response.find(http::kBlankLine, std::max(scanFrom, headStart));
    if (blank == std::string_view::npos) {
        // A blank line still to come ends beyond what is here: the head can only grow.
        if (response.size() - headStart > http::kMaxHeadSize + http::kBlankLine.size() - 1) {
            phase = Phase::Done;
        } else if (response.size() >= http::kBlankLine.size()) {
            scanFrom = response.size() - (http::kBlankLine.size() - 1);
        }
        return;
    }
    const std::string_view head = response.substr(headStart, blank - headStart);
    if (head.empty() || head.size() > http::kMaxHeadSize) {
        phase = Phase::Done;  // the parse refuses it, whatever follows
        return;
    }
    const http::StatusLine status = http::readStatusLine(head);
    if (!status.http) {
        phase = Phase::Done;  // not HTTP: the parse refuses it, whatever follows
        return;
    }
    if (*status.code == 101) {
        phase = Phase::Done;  // switched protocols: no HTTP reply follows
        return;
    }
    if (http::isInterim(*status.code)) {
        version.assign(status.version->data(), status.version->size());
        interimEnd = blank + http::kBlankLine.size();
        scanFrom = headStart + version.size();
        phase = Phase::NextHead;
        return;
    }
    const http::Framing framing =
        http::readFraming(head.substr(status.headersStart), requestChunked);
    bodyStart = blank + http::kBlankLine.size();
    finalOk = *status.code == 200;
    if (!framing.lengthProblem.empty()) {
        phase = Phase::Done;  // unusable framing: the parse refuses it
    } else if (framing.chunked) {
        chunkLine = bodyStart;
        scanFrom = bodyStart;
        phase = Phase::Chunks;
    } else if (framing.contentLength) {
        contentLength = *framing.contentLength;
        declaredLength = true;
        phase = Phase::Length;
    } else {
        phase = Phase::UntilClose;
    }
}

void ResponseFraming::findNextHead(std::string_view response) {
    // The next head starts where the version text occurs next, as the parse finds it.
    const std::size_t next = response.find(version, scanFrom);
    if (next == std::string_view::npos) {
        if (response.size() >= version.size()) {
            scanFrom = std::max(scanFrom, response.size() - version.size() + 1);
        }
        return;
    }
    if (next < interimEnd) {
        phase = Phase::UntilClose;  // a head inside the interim one: left to the close
        return;
    }
    headStart = next;
    scanFrom = next;
    phase = Phase::Head;
}

void ResponseFraming::readChunks(std::string_view response) {
    for (;;) {
        if (chunkLine >= response.size()) {
            return;  // the next size line is still to come
        }
        const std::size_t lineEnd = response.find(http::kLineEnd, std::max(scanFrom, chunkLine));
        if (lineEnd == std::string_view::npos) {
            if (!response.empty()) {
                scanFrom = std::max(chunkLine, response.size() - 1);
            }
            return;
        }
        const std::optional<std::uint64_t> size =
            http::readChunkSize(response.substr(chunkLine, lineEnd - chunkLine));
        if (!size || *size == 0) {
            phase = Phase::Done;  // the last chunk, or a size line the parse refuses
            return;
        }
        // The data and the two characters after it; the next size line follows. A size
        // beyond memory never completes (the read ends at max-reply-size or the close).
        const std::size_t dataStart = lineEnd + http::kLineEnd.size();
        chunkLine = *size > SIZE_MAX - dataStart - http::kLineEnd.size()
                        ? SIZE_MAX
                        : dataStart + static_cast<std::size_t>(*size) + http::kLineEnd.size();
        scanFrom = chunkLine;
    }
}

}  // namespace PLX
