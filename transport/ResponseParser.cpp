#include "transport/ResponseParser.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>

#include "transport/HttpSyntax.h"
#include "transport/SocketIo.h"
#include "transport/URLConnection.h"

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

ResponseParser::ResponseParser(std::size_t s, bool chunkedRequest, const Reading& how)
    : start(s), requestChunked(chunkedRequest), reading(how) {}

ResponseParser::ResponseParser(std::size_t s, bool chunkedRequest)
    : ResponseParser(s, chunkedRequest, Reading{}) {}

bool ResponseParser::take(const char* data, std::size_t n, std::string& text,
                          ReadListener* listener) {
    bool looked = false;  // complete() has seen the piece
    if (joiner) {
        if (joiner->take(data, n, text)) {
            // A kept connection reads the trailer section to its end, so that nothing of
            // this reply is left for the next one.
            return !reading.keepAlive || !joiner->complete() ||
                   trailerEnd(joiner->tail()) != std::string_view::npos;
        }
        if (!joiner->costly(text.size())) {
            return false;
        }
        // Tiny chunks: keeping their framing apart costs more than moving the body later.
        resumeChunks(joiner->nextSizeLine(text.size()));
        joiner->restore(text, reading.roomCap);
        joiner.reset();
    } else if (apart != 0) {
        reading.bodyRoom->append(data, n);
        return complete(*reading.bodyRoom);
    } else if (reading.bodyRoom != nullptr && start == 0 && text.empty() && listener == nullptr) {
        const bool done = takeFirst(data, n, text);
        if (done || apart != 0) {
            return done;
        }
        looked = true;
    } else {
        sockio::deliverBlocks(data, n, text, listener);
    }
    if (!looked && complete(text)) {
        return true;
    }
    // A long chunked reply: its data goes straight to where the body ends up, with no move of
    // the whole body after the read.
    if (reading.joinChunks && listener == nullptr && mayJoin()) {
        joiner = std::make_unique<ChunkJoiner>(text, bodyOffset());
        return joiner->ended();
    }
    return false;
}

bool ResponseParser::takeFirst(const char* data, std::size_t n, std::string& text) {
    // The head is read where the piece lies; the body of a declared length goes to a text of
    // its own, in room made for that length once, which the parse then takes as it is: no
    // move of the body to the front of the text after the read.
    const bool done = complete(std::string_view(data, n));
    if (declaredLength && finalOk && (phase == Phase::Length || phase == Phase::Done)) {
        std::string& body = *reading.bodyRoom;
        text.append(data, bodyStart);
        apart = bodyStart;
        reserved = true;
        body.clear();
        // The head counts against the bound as in a text that holds both.
        reserveDeclared(body, 0, bodyStart, reading.roomCap);
        body.append(data + bodyStart, n - bodyStart);
        return done;
    }
    // Anything else goes into text whole, as later pieces do, into the room a typical reply
    // needs.
    if (text.capacity() < kUnsizedFrom) {
        text.reserve(std::max(n, kUnsizedFrom));
    }
    text.append(data, n);
    return done;
}

const ResponseHead& ResponseParser::head() const {
    static const ResponseHead kNone;
    if (lent == nullptr) {
        return ownHead ? *ownHead : kNone;
    }
    return handedOver ? kNone : *lent;
}

void ResponseParser::takeHeadInto(ResponseHead& into) {
    if (&into == lent) {
        handedOver = !lent->empty();
        return;
    }
    into.swap(finalHead());
    finalHead().clear();
}

void ResponseParser::tellWatcher(std::string_view text, ReadListener* listener) const {
    if (reading.watcher == nullptr || listener != nullptr) {
        return;
    }
    const std::string_view body =
        joiner ? text : declaredBody(apart != 0 ? *reading.bodyRoom : text);
    if (!body.empty()) {
        reading.watcher->bodyGrew(body);
    }
}

bool ResponseParser::complete(std::string_view text) {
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
                const std::uint64_t held = bodyHeld(response);
                if (held > contentLength && finalOk && !reading.keepAlive) {
                    // Bytes beyond the declared length came with the body: the length
                    // undercounts, and the reply ends at the close.
                    overrun = true;
                    phase = Phase::UntilClose;
                } else if (held >= contentLength) {
                    phase = Phase::Done;
                    replyEnd = bodyStart + static_cast<std::size_t>(contentLength);
                }
                break;
            }
            case Phase::Chunks:
                readChunks(response);
                break;
            case Phase::Trailers:
                if (lastChunkEnd <= response.size() &&
                    trailerEnd(response.substr(lastChunkEnd)) != std::string_view::npos) {
                    phase = Phase::Done;
                }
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

void ResponseParser::reserveFor(std::string& text, std::uint64_t limit) {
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
    const std::size_t end = start + bodyStart;
    reserveDeclared(text, end, end, limit);
}

void ResponseParser::reserveDeclared(std::string& text, std::size_t at, std::uint64_t before,
                                     std::uint64_t limit) const {
    if (contentLength > limit || before > limit - contentLength || at + contentLength > SIZE_MAX) {
        return;
    }
    try {
        text.reserve(static_cast<std::size_t>(at + contentLength));
    } catch (const std::exception&) {
        return;  // only a hint: the text grows as it needs
    }
    // A very large body is written once from end to end: huge pages spare a page fault every
    // 4 KiB. Below that size the cost of making huge pages outweighs what they spare.
    if (contentLength >= kHugePagesFrom) {
        sockio::adviseHugePages(text);
    }
}

void ResponseParser::reserveUnsized(std::string& text, std::uint64_t limit) {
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

std::string_view ResponseParser::declaredBody(std::string_view text) const {
    const std::size_t from = apart != 0 ? 0 : bodyStart;
    if (!declaredLength || !finalOk || start != 0 || text.size() < from) {
        return std::string_view();
    }
    const std::uint64_t held = text.size() - from;
    return text.substr(from,
                       static_cast<std::size_t>(overrun ? held : std::min(held, contentLength)));
}

void ResponseParser::resumeChunks(std::size_t sizeLine) {
    joinRefused = true;
    phase = Phase::Chunks;
    chunkLine = sizeLine;
    scanFrom = sizeLine;
}

void ResponseParser::readHead(std::string_view response) {
    const std::size_t blank = http::findBlankLine(response, std::max(scanFrom, headStart));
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
        replyEnd = blank + http::kBlankLine.size();
        return;
    }
    if (http::isInterim(*status.code)) {
        version.assign(status.version->data(), status.version->size());
        interimEnd = blank + http::kBlankLine.size();
        scanFrom = headStart + version.size();
        phase = Phase::NextHead;
        return;
    }
    ResponseHead& into = finalHead();
    into.read(response, headStart, blank, status, requestChunked);
    const http::Framing& framing = into.framing();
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
    } else if (reading.keepAlive && (*status.code == 204 || *status.code == 304)) {
        // No body by definition: on a kept connection the reply ends with its head, where
        // waiting for a close would wait for the time-out.
        contentLength = 0;
        declaredLength = true;
        phase = Phase::Length;
    } else {
        phase = Phase::UntilClose;
    }
}

void ResponseParser::findNextHead(std::string_view response) {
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

void ResponseParser::readChunks(std::string_view response) {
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
            // The last chunk, or a size line the parse refuses; a kept connection waits for
            // the trailer section as well.
            lastChunk = size.has_value();
            phase = lastChunk && reading.keepAlive ? Phase::Trailers : Phase::Done;
            lastChunkEnd = lineEnd + http::kLineEnd.size();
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

std::string_view ResponseParser::leftover(std::string_view text) const {
    if (phase != Phase::Done || text.size() < start) {
        return std::string_view();
    }
    if (apart != 0) {
        // What followed the body of its declared length, in the body's own text.
        const std::string_view body = *reading.bodyRoom;
        return contentLength > body.size() ? std::string_view()
                                           : body.substr(static_cast<std::size_t>(contentLength));
    }
    const std::string_view response = text.substr(start);
    if (!lastChunk) {
        // A declared length, a 101 head, or nothing a reply (a refused head or size line).
        return replyEnd > response.size() ? std::string_view() : response.substr(replyEnd);
    }
    if (lastChunkEnd > response.size()) {
        return std::string_view();
    }
    const std::string_view trailers = response.substr(lastChunkEnd);
    const std::size_t end = trailerEnd(trailers);
    return end == std::string_view::npos ? std::string_view() : trailers.substr(end);
}

std::size_t ResponseParser::trailerEnd(std::string_view trailers) {
    // The trailer section: field lines up to an empty line.
    if (trailers.substr(0, http::kLineEnd.size()) == http::kLineEnd) {
        return http::kLineEnd.size();
    }
    const std::size_t blank = trailers.find(http::kBlankLine);
    return blank == std::string_view::npos ? blank : blank + http::kBlankLine.size();
}

bool ResponseParser::endedByFraming() const {
    // A refused head, a 101 head and an unusable length declare neither a length nor chunks.
    if (joiner) {
        return joiner->complete() &&
               (!reading.keepAlive || trailerEnd(joiner->tail()) != std::string_view::npos);
    }
    if (phase != Phase::Done) {
        return false;
    }
    return lastChunk || (declaredLength && replyEnd != kNoEnd);
}

std::string_view ResponseParser::joinedLeftover() const {
    if (!joiner || !joiner->complete()) {
        return std::string_view();
    }
    const std::string_view tail = joiner->tail();
    const std::size_t end = trailerEnd(tail);
    return end == std::string_view::npos ? std::string_view() : tail.substr(end);
}

Result ResponseParser::judgeHead(std::string_view text, bool requestChunked, ResponseHead& head,
                                 StatusSeen& seen) {
    if (text.empty()) {
        return Result::failure(FailureKind::ReplyCut,
                               "the server closed the connection without a reply");
    }
    if (head.startsOf(text, requestChunked)) {
        // Read while the reply arrived: the same bytes give the same head.
        seen = {head.version(), head.statusCode(), head.reason(), true};
        return Result::success();
    }
    return judgeHeadAgain(text, requestChunked, head, seen);
}

Result ResponseParser::judgeHeadAgain(std::string_view text, bool requestChunked,
                                      ResponseHead& head, StatusSeen& seen) {
    std::size_t start = 0;
    std::size_t blank = text.find(http::kBlankLine);
    // Interim responses (1xx but 101) are skipped in a loop, not by recursion, and the blank
    // line found once is reused while it lies ahead: many interim heads stay linear and cannot
    // exhaust the stack.
    for (;;) {
        if (blank == std::string_view::npos || blank == start) {
            return Result::failure(FailureKind::ReplyCut, "no complete HTTP response head in the " +
                                                              std::to_string(text.size()) +
                                                              " bytes received");
        }
        const std::string_view one = text.substr(start, blank - start);
        if (one.size() > http::kMaxHeadSize) {
            return Result::failure(
                FailureKind::FramingFault,
                "HTTP response head larger than " + std::to_string(http::kMaxHeadSize) + " bytes");
        }
        const http::StatusLine status = http::readStatusLine(one);
        if (!status.http) {
            return Result::failure(FailureKind::FramingFault,
                                   "the status line is not HTTP: " + http::printableFirstLine(one));
        }
        seen = {*status.version, *status.code, *status.reason, true};
        if (!http::isInterim(seen.code)) {
            head.read(text, start, blank, status, requestChunked);
            return Result::success();
        }
        const std::size_t next = text.find(seen.version, start + seen.version.size());
        if (next == std::string_view::npos) {
            return Result::failure(FailureKind::ReplyCut, "no final response after an interim " +
                                                              std::to_string(seen.code));
        }
        start = next;
        if (blank < start) {
            blank = text.find(http::kBlankLine, start);
        }
    }
}

Result ResponseParser::judgeBody(std::string_view rest, const http::Framing& framing,
                                 std::size_t& bodySize) {
    bodySize = rest.size();
    if (framing.chunked) {
        bodySize = 0;
        std::size_t badLine = 0;
        const Chunks chunks = decodeChunks(
            rest, [&](std::size_t, std::size_t n) { bodySize += n; }, &badLine);
        if (chunks == Chunks::CutShort) {
            return Result::failure(
                FailureKind::ReplyCut,
                "reply cut short: the chunked body ends before its last chunk (" +
                    std::to_string(rest.size()) + " body bytes received)");
        }
        if (chunks == Chunks::Unreadable) {
            return Result::failure(FailureKind::FramingFault,
                                   "unreadable chunk size '" +
                                       http::printableFirstLine(rest.substr(badLine, 64)) +
                                       "' in the chunked body");
        }
    } else if (framing.contentLength && rest.size() < *framing.contentLength) {
        return Result::failure(FailureKind::ReplyCut,
                               "reply cut short: " + std::to_string(rest.size()) + " of " +
                                   std::to_string(*framing.contentLength) + " body bytes received");
    }
    // More bytes than the Content-Length says arrive only when the length undercounts: the
    // read then went on to the close, and the body is all of them.
    return Result::success();
}

}  // namespace PLX
