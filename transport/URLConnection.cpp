#include "transport/URLConnection.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>

#include "transport/ChunkJoiner.h"
#include "transport/HttpSyntax.h"
#include "transport/ResponseFraming.h"
#include "transport/SocketIo.h"

namespace PLX {

namespace {

constexpr std::string_view kCookiePrefix = "cookie: ";

bool isCookieHeader(std::string_view name) {
    return http::equalsIgnoreCase(name, "Set-Cookie");
}

enum class ChunkResult { Complete, CutShort, Unreadable };

// Walks a chunked body, handing each chunk's data to take(offset in body, size) in order.
// Complete when the zero-size last chunk was reached (trailers after it are ignored);
// CutShort when the text ends first, in the middle of a chunk's data or before the next size
// line; Unreadable at a size line that readChunkSize refuses (its place in badLine). take is
// called only for chunks whose data is wholly there, before the size line that follows is
// looked at.
template <typename Take>
ChunkResult decodeChunks(std::string_view body, Take&& take, std::size_t* badLine = nullptr) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t lineEnd = body.find(http::kLineEnd, pos);
        if (lineEnd == std::string_view::npos) {
            return ChunkResult::CutShort;
        }
        const std::optional<std::uint64_t> size =
            http::readChunkSize(body.substr(pos, lineEnd - pos));
        if (!size) {
            if (badLine != nullptr) {
                *badLine = pos;
            }
            return ChunkResult::Unreadable;
        }
        if (*size == 0) {
            return ChunkResult::Complete;
        }
        const std::size_t dataStart = lineEnd + http::kLineEnd.size();
        if (body.size() - dataStart < *size) {
            return ChunkResult::CutShort;
        }
        take(dataStart, static_cast<std::size_t>(*size));
        // The two characters after the data (the chunk's CRLF) are skipped unexamined.
        pos = dataStart + static_cast<std::size_t>(*size) + http::kLineEnd.size();
    }
}

// The trace line, and the note in a failure's cause, of a reply longer than its Content-Length.
std::string overrunNote(std::uint64_t declared) {
    return "more body bytes arrived than the Content-Length of " + std::to_string(declared) +
           " says: the reply was read on to the close";
}

}  // namespace

URLConnection::URLConnection(const URL& u) : url(u) {}

URLConnection::~URLConnection() = default;

void URLConnection::setHeader(const std::string& name, const std::string& value) {
    setHeaderView(name, value);
}

void URLConnection::setHeaderView(std::string_view name, std::string_view value) {
    const auto it = headers.lower_bound(name);
    if (it != headers.end() && it->first == name) {
        it->second.assign(value.data(), value.size());
    } else {
        headers.emplace_hint(it, std::string(name), std::string(value));
    }
}

const std::string* URLConnection::findHeader(std::string_view name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

std::string URLConnection::getHeader(const std::string& name) const {
    const std::string* value = findHeader(name);
    return value ? *value : std::string();
}

void URLConnection::addCookie(const std::string& cookie) {
    cookies.take(cookie, std::time(nullptr));
}

std::string URLConnection::buildRequestHead() const {
    return buildRequestHead(url.pathRef());
}

std::string URLConnection::origin() const {
    return "http://" + url.authority();
}

int URLConnection::connectTransport(int& fd, bool bindLocal) {
    // An address that cannot be used (a port out of range, a bad IPv6 literal) is never
    // connected, directly or through a proxy.
    if (!url.problem().empty()) {
        setFailureDetail(url.problem());
        return 1;
    }
    std::string detail;
    proxy = ProxyRoute::select(url, settings);
    absoluteForm = false;
    if (!proxy.usable()) {
        setFailureDetail(proxy.error());
        return 1;
    }
    if (!proxy.active()) {
        const int r =
            sockio::connectSocket(fd, url, bindLocal, settings, connectEnd(), detail, trace);
        setFailureDetail(std::move(detail));
        return r;
    }
    traceStep("using " + proxy.describe());
    URL at(proxy.urlText());
    at.setLocalAddress(url.getLocalAddress());
    const int r = sockio::connectSocket(fd, at, bindLocal, settings, connectEnd(), detail, trace);
    if (r != 0) {
        detail = proxy.describe() + " could not be reached: " + detail;
    } else if (url.getKind() == URL::Http) {
        absoluteForm = true;
        // Only a plain request carries the credentials; through a tunnel they go in CONNECT
        // alone, never to the server.
        if (!proxy.authorization().empty()) {
            setHeader("Proxy-Authorization", proxy.authorization());
        }
    }
    setFailureDetail(std::move(detail));
    return r;
}

std::string URLConnection::buildRequestHead(const std::string& target, std::size_t room) const {
    constexpr std::string_view kHttp = " HTTP/";
    // Through a proxy, a plain request names the whole URL (absolute form).
    const std::string start = absoluteForm ? " " + origin() + "/" : std::string(" /");
    std::size_t length =
        method.size() + start.size() + target.size() + kHttp.size() + version.size() + 2;
    for (const auto& [name, value] : headers) {
        length += name.size() + 2 + value.size() + 2;
    }
    cookies.forEach(
        [&](const std::string& cookie) { length += kCookiePrefix.size() + cookie.size() + 2; });
    length += 2;

    std::string head;
    head.reserve(length + room);
    head.append(method).append(start).append(target).append(kHttp).append(version).append(
        http::kLineEnd);
    for (const auto& [name, value] : headers) {
        head.append(name).append(": ").append(value).append(http::kLineEnd);
    }
    cookies.forEach([&](const std::string& cookie) {
        head.append(kCookiePrefix).append(cookie).append(http::kLineEnd);
    });
    head.append(http::kLineEnd);
    return head;
}

void URLConnection::parseFailed(std::string detail) {
    if (replyBoundHit) {
        // The read stopped at max-reply-size: that is why the reply is not whole.
        failureDetail += " (" + detail + ")";
        return;
    }
    // What the read reported (a TLS error, say) explains a response that did not come whole.
    if (!failureDetail.empty()) {
        detail += " (" + failureDetail + ")";
    }
    failureDetail = std::move(detail);
}

int URLConnection::parseResponse(const std::string& raw) {
    if (joiner) {
        std::string copy = raw;
        return parseResponseInPlace(copy);
    }
    return parse(raw, nullptr);
}

int URLConnection::parseResponseInPlace(std::string& raw) {
    if (joiner) {
        const std::unique_ptr<ChunkJoiner> joined = std::move(joiner);
        if (joined->complete() && parse(joined->head(), &raw, true) == 0) {
            return 0;
        }
        // Not taken: the raw text decides, and stays.
        joined->restore(raw, settings.maxReplySize);
    }
    return parse(raw, &raw);
}

std::string_view URLConnection::responseStart(const std::string& text) const {
    return joiner ? std::string_view(joiner->head()) : std::string_view(text);
}

int URLConnection::parse(std::string_view text, std::string* inPlace, bool joined) {
    if (text.empty()) {
        parseFailed("the server closed the connection without a reply");
        return 1;
    }
    std::size_t start = 0;
    std::size_t blank = text.find(http::kBlankLine);
    std::string_view head;
    std::string_view rest;
    http::StatusLine status;
    // Interim responses (1xx but 101) are skipped in a loop, not by recursion, and the blank
    // line found once is reused while it lies ahead: many interim heads stay linear and cannot
    // exhaust the stack.
    for (;;) {
        if (blank == std::string_view::npos || blank == start) {
            parseFailed("no complete HTTP response head in the " + std::to_string(text.size()) +
                        " bytes received");
            return 1;
        }
        head = text.substr(start, blank - start);
        if (head.size() > http::kMaxHeadSize) {
            parseFailed("HTTP response head larger than " + std::to_string(http::kMaxHeadSize) +
                        " bytes");
            return 1;
        }
        rest = text.substr(blank + http::kBlankLine.size());
        status = http::readStatusLine(head);
        if (!status.http) {
            parseFailed("the status line is not HTTP: " + http::printableFirstLine(head));
            return 1;
        }
        version.assign(status.version->data(), status.version->size());
        statusCode = *status.code;
        reason.assign(status.reason->data(), status.reason->size());
        if (!http::isInterim(statusCode)) {
            break;
        }
        const std::size_t next = text.find(version, start + version.size());
        if (next == std::string_view::npos) {
            parseFailed("no final response after an interim " + std::to_string(statusCode));
            return 1;
        }
        start = next;
        if (blank < start) {
            blank = text.find(http::kBlankLine, start);
        }
    }
    if (statusCode != 200) {
        std::string line = "HTTP status " + http::printableFirstLine(head);
        // Through a proxy, 407 is the proxy's own answer, not the server's.
        if (statusCode == 407 && absoluteForm) {
            line = proxy.describe() + " answered " + line + proxy.credentialsHint();
        }
        parseFailed(std::move(line));
        return 1;
    }

    // A response header replaces a request header of the same name, so "Transfer-Encoding"
    // falls back to the request's. Only this response's own "Content-Length" counts (the
    // request's is about the request body).
    const std::string_view headerLines = head.substr(status.headersStart);
    const http::Framing framing = http::readFraming(headerLines, requestChunked());
    if (!framing.lengthProblem.empty()) {
        parseFailed(framing.lengthProblem);
        return 1;
    }

    // A read that stopped at max-reply-size has no whole reply to give: its cause stands.
    if (replyBoundHit) {
        return 1;
    }
    // The body is checked against its framing before anything is taken, so a reply cut
    // short fails without touching headers, cookies, content or the raw text.
    std::size_t bodySize = rest.size();
    if (joined) {
        // The head read apart must be the one this parse reads, whole.
        if (!framing.chunked || !rest.empty()) {
            return 1;
        }
        bodySize = inPlace->size();
    } else if (framing.chunked) {
        bodySize = 0;
        std::size_t badLine = 0;
        const ChunkResult chunks = decodeChunks(
            rest, [&](std::size_t, std::size_t n) { bodySize += n; }, &badLine);
        if (chunks != ChunkResult::Complete) {
            parseFailed(chunks == ChunkResult::CutShort
                            ? "reply cut short: the chunked body ends before its last chunk (" +
                                  std::to_string(rest.size()) + " body bytes received)"
                            : "unreadable chunk size '" +
                                  http::printableFirstLine(rest.substr(badLine, 64)) +
                                  "' in the chunked body");
            return 1;
        }
    } else if (framing.contentLength && rest.size() < *framing.contentLength) {
        parseFailed("reply cut short: " + std::to_string(rest.size()) + " of " +
                    std::to_string(*framing.contentLength) + " body bytes received");
        return 1;
    }
    // More bytes than the Content-Length says arrive only when the length undercounts: the
    // read then went on to the close, and the body is all of them.

    const std::time_t now = std::time(nullptr);
    http::forEachHeader(headerLines, [&](std::string_view name, std::string_view value) {
        if (isCookieHeader(name)) {
            // A header line over the cookie bound is ignored whole.
            const std::size_t line =
                static_cast<std::size_t>(value.data() + value.size() - name.data());
            if (line <= CookieJar::kMaxLine) {
                cookies.take(value, now);
            }
        } else {
            setHeaderView(name, value);
        }
    });
    if (joined) {
        content.swap(*inPlace);
        std::string().swap(*inPlace);
        trimContent();
        return 0;
    }
    if (inPlace == nullptr) {
        if (framing.chunked) {
            std::string decoded;
            decoded.reserve(bodySize);
            decodeChunks(rest, [&](std::size_t at, std::size_t n) { decoded.append(rest, at, n); });
            content = std::move(decoded);
        } else {
            content.assign(rest.data(), rest.size());
        }
        return 0;
    }
    // The body moves to the front of the raw text, which then becomes the content: no copy
    // of a large body. Each chunk moves towards the front only, over bytes already read.
    char* const out = inPlace->data();
    const std::size_t restStart = static_cast<std::size_t>(rest.data() - out);
    std::size_t written = 0;
    if (framing.chunked) {
        decodeChunks(rest, [&](std::size_t at, std::size_t n) {
            std::memmove(out + written, out + restStart + at, n);
            written += n;
        });
    } else {
        std::memmove(out, out + restStart, rest.size());
        written = rest.size();
    }
    inPlace->resize(written);
    content.swap(*inPlace);
    std::string().swap(*inPlace);
    trimContent();
    return 0;
}

void URLConnection::trimContent() {
    // Room reserved for a long reply without a declared length may far exceed its body: room
    // over a mebibyte that is more than the body itself is given back.
    const std::size_t unused = content.capacity() - content.size();
    if (unused > (std::size_t{1} << 20) && unused > content.size()) {
        content.shrink_to_fit();
    }
}

bool URLConnection::requestChunked() const {
    const std::string* requested = findHeader("Transfer-Encoding");
    return requested != nullptr && http::containsIgnoreCase(*requested, "chunked");
}

void URLConnection::startExchangeClock() {
    failureDetail.clear();
    if (exchangeBounded()) {
        exchangeEndTime =
            std::chrono::steady_clock::now() + std::chrono::seconds(settings.maxTimeSeconds);
    }
}

std::string URLConnection::waitTimedOutDetail(const std::string& what) const {
    // The wait ended at the sooner of its two limits; a wait ends on time to within a few
    // milliseconds.
    if (exchangeBounded() &&
        std::chrono::steady_clock::now() + std::chrono::milliseconds(100) >= exchangeEndTime) {
        return "max-time of " + std::to_string(settings.maxTimeSeconds) +
               " s reached waiting for " + what;
    }
    return "timed out after " + std::to_string(timeoutSeconds) + " s waiting for " + what +
           " (timeout)";
}

int URLConnection::takePiece(const char* data, std::size_t n, std::string& text,
                             ReadListener* listener, ResponseFraming& framing, long long& total) {
    if (exceedsReplyBound(total, n)) {
        return TransportFailed;
    }
    total += static_cast<long long>(n);
    // Room near max-reply-size grows to the bound, not by doubling past it.
    sockio::growRoom(
        text, n, settings.maxReplySize == 0 ? 0 : framing.startOffset() + settings.maxReplySize);
    const bool complete = appendPiece(data, n, text, listener, framing);
    if (!lengthOverrunNoted && framing.lengthOverrun()) {
        lengthOverrunNoted = true;
        overrunLength = framing.lengthDeclared();
        traceStep(overrunNote(framing.lengthDeclared()));
    }
    if (bodyWatcher != nullptr && listener == nullptr) {
        const std::string_view body = joiner ? std::string_view(text) : framing.declaredBody(text);
        if (!body.empty()) {
            bodyWatcher->bodyGrew(body);
        }
    }
    if (complete) {
        return kPieceComplete;
    }
    // A body of declared length is read into room made for it at once.
    framing.reserveFor(text, settings.maxReplySize);
    return exchangeTimeUp() ? TransportTimedOut : kPieceReadOn;
}

bool URLConnection::appendPiece(const char* data, std::size_t n, std::string& text,
                                ReadListener* listener, ResponseFraming& framing) {
    if (joiner) {
        if (joiner->take(data, n, text)) {
            return true;
        }
        if (!joiner->costly(text.size())) {
            return false;
        }
        // Tiny chunks: keeping their framing apart costs more than moving the body later.
        framing.resumeChunks(joiner->nextSizeLine(text.size()));
        joiner->restore(text, settings.maxReplySize);
        joiner.reset();
    } else {
        sockio::deliverBlocks(data, n, text, listener);
    }
    if (framing.complete(text)) {
        return true;
    }
    // A long chunked reply: its data goes straight to where the body ends up, with no move of
    // the whole body after the read.
    if (joinChunks && listener == nullptr && framing.mayJoin()) {
        joiner = std::make_unique<ChunkJoiner>(text, framing.bodyOffset());
        return joiner->ended();
    }
    return false;
}

ResponseFraming URLConnection::beginRead(const std::string& text) {
    joiner.reset();
    replyBoundHit = false;
    lengthOverrunNoted = false;
    return ResponseFraming(text.size(), requestChunked());
}

long long URLConnection::endRead(long long result, std::string& text) {
    if (joiner && (result < 0 || !joiner->complete())) {
        joiner->restore(text, settings.maxReplySize);
        joiner.reset();
    }
    if (result < 0 && lengthOverrunNoted) {
        failureDetail += (failureDetail.empty() ? "" : "; ") + overrunNote(overrunLength);
    }
    return result;
}

bool URLConnection::exchangeTimeUp() {
    if (!exchangeBounded() || std::chrono::steady_clock::now() < exchangeEndTime) {
        return false;
    }
    failureDetail = waitTimedOutDetail("the end of the reply");
    return true;
}

bool URLConnection::exceedsReplyBound(long long total, std::size_t n) {
    const std::uint64_t bound = settings.maxReplySize;
    if (bound == 0 || static_cast<std::uint64_t>(total) + n <= bound) {
        return false;
    }
    replyBoundHit = true;
    failureDetail = "reply larger than max-reply-size of " + std::to_string(bound) +
                    " bytes; ended after " + std::to_string(total) + " bytes";
    return true;
}

sockio::Deadline URLConnection::waitLimit() const {
    return sockio::Deadline(getTimeoutSeconds(), exchangeBounded(), exchangeEnd());
}

std::chrono::steady_clock::time_point URLConnection::connectEnd() const {
    const std::int32_t seconds = ConnectionSettings::usableSeconds(settings.connectTimeoutSeconds);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    return exchangeBounded() && exchangeEndTime < end ? exchangeEndTime : end;
}

int URLConnection::writeRequest() {
    return sendRequestTo(url.pathRef());
}

int URLConnection::sendRequest() {
    return sendRequestTo(url.pathRef());
}

int URLConnection::sendRequestTo(const std::string& target) {
    // No wait first: a fresh connection takes the request at once, and when it does not,
    // writeWhole waits (bounded) before it offers the bytes again: the outcome of waiting
    // first, without a wait on every exchange.
    std::string head = buildRequestHead(target, content.size());
    if (getTrace() != nullptr) {
        traceStep(head.substr(0, head.find(http::kLineEnd)));  // the request line
    }
    return writeWhole(std::move(head));
}

int URLConnection::writeWhole(std::string request) {
    request += content;  // head and content go out in one buffer
    std::size_t done = 0;
    while (done < request.size()) {
        long long n = sendSome(request.data() + done, request.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0) {
            return static_cast<int>(n);
        }
        if (int w = waitWritable(); w != 0) {
            return w;
        }
    }
    return sockio::countResult(static_cast<long long>(done));
}

}  // namespace PLX
