#include "transport/URLConnection.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>

#include "transport/ChunkJoiner.h"
#include "transport/HttpMessage.h"
#include "transport/HttpSyntax.h"
#include "transport/KeptConnection.h"
#include "transport/ResponseParser.h"
#include "transport/SocketIo.h"
#include "transport/StreamWait.h"

namespace PLX {

namespace {

constexpr std::string_view kCookiePrefix = "cookie: ";
constexpr std::string_view kContentLength = "Content-Length";
// The room of a request kept for the next one on the same connection, at most.
constexpr std::size_t kOutgoingRoomKept = 64 * 1024;
// The room left for the head before a body written in place, at first, and the bytes more
// than the head it grows to when a head does not fit.
constexpr std::size_t kHeadRoom = 256;
constexpr std::size_t kHeadRoomSpare = 64;

// The trace line, and the note in a failure's cause, of a reply longer than its Content-Length.
std::string overrunNote(std::uint64_t declared) {
    return "more body bytes arrived than the Content-Length of " + std::to_string(declared) +
           " says: the reply was read on to the close";
}

// Seconds from then to now, for the timings.
double secondsSince(std::chrono::steady_clock::time_point then) {
    return std::chrono::duration<double>(sockio::steadyNow() - then).count();
}

// to takes from's text and room; from is left empty without room, and to's own room is freed.
void takeText(std::string& to, std::string& from) {
    to = std::move(from);
    if (from.capacity() != std::string().capacity()) {
        std::string().swap(from);
    }
}

// The header of list named exactly name, or list.end(): a look by length first, cheaper
// than a sorted search over the few headers a request holds.
template <class List>
auto heldHeader(List& list, std::string_view name) {
    return std::find_if(list.begin(), list.end(), [name](const auto& held) {
        return held.first.size() == name.size() && held.first == name;
    });
}

}  // namespace

struct ResponseHeads {
    // The last response parsed; its fields count when it is not empty.
    ResponseHead& taken() { return slots[takenSlot]; }
    // Found by the last read.
    ResponseHead& read() { return slots[1 - takenSlot]; }
    // The head the last read found becomes the one taken, without moving it.
    void takeRead() {
        takenSlot = 1 - takenSlot;
        read().clear();
    }

    ResponseHead slots[2];
    int takenSlot = 0;
    std::string outgoing;            // the last request as written, for its room
    std::size_t bodyAt = kHeadRoom;  // where a body written in the room starts (roomForBody)
    // The head of the last request whose body was written in the room, for the next one: its
    // request line and header lines without the value of Content-Length (which goes at
    // lengthAt, npos: none; the header's place in the request's is lengthIndex), the cookie
    // lines and the blank line. Its target is the request's.
    std::string keptHead;
    std::size_t lengthAt = std::string::npos;
    std::size_t lengthIndex = 0;
    bool headKept = false;
    bool keptChunked = false;     // what requestChunked() says of the kept head's headers
    std::string bodyApart;        // the body of the last read, apart from its head (replyApart)
    streamio::ReadRoom readRoom;  // the pieces of the reads, on every exchange of the connection
};

URLConnection::URLConnection(const URL& u) : url(u) {}

URLConnection::~URLConnection() = default;

namespace {

// Made on the first use only: apart from the call that reads the heads held inline.
[[gnu::noinline]] ResponseHeads& makeHeads(std::unique_ptr<ResponseHeads>& heads) {
    heads = std::make_unique<ResponseHeads>();
    return *heads;
}

}  // namespace

ResponseHeads& URLConnection::headsHeld() {
    return heads ? *heads : makeHeads(heads);
}

URLConnection::HeaderPut URLConnection::putHeader(HeaderList& list, std::string_view name,
                                                  std::string_view value) {
    if (list.capacity() == 0) {
        list.reserve(8);  // a request's usual headers, in one allocation
    }
    if (const auto held = heldHeader(list, name); held != list.end()) {
        // Most often held already with this value (a kept connection's next request).
        if (held->second == value) {
            return HeaderPut::Same;
        }
        held->second.assign(value.data(), value.size());
        return HeaderPut::Replaced;
    }
    const auto it = std::lower_bound(
        list.begin(), list.end(), name,
        [](const auto& held, std::string_view wanted) { return held.first < wanted; });
    list.emplace(it, std::string(name), std::string(value));
    return HeaderPut::Added;
}

void URLConnection::mergeResponseHeaders() {
    if (!heads || heads->taken().empty()) {
        return;
    }
    chunkedKnown = false;
    const ResponseHead& taken = heads->taken();
    for (std::size_t i = 0; i < taken.fieldCount(); ++i) {
        if (!taken.cookie(i)) {
            putHeader(request.headers, taken.name(i), taken.value(i));
            responseMerged = true;
            headChanged = true;
        }
    }
    heads->taken().clear();
}

bool URLConnection::resetExchange() {
    const bool headersKept = !responseMerged;
    if (responseMerged) {
        // A reply's fields are never sent as the next request's: the headers are set anew.
        request.headers.clear();
        responseMerged = false;
        headChanged = true;
    } else if (routeAuthorization) {
        const auto it = std::lower_bound(
            request.headers.begin(), request.headers.end(), std::string_view("Proxy-Authorization"),
            [](const auto& held, std::string_view wanted) { return held.first < wanted; });
        if (it != request.headers.end() && it->first == "Proxy-Authorization") {
            request.headers.erase(it);
            headChanged = true;
        }
    }
    routeAuthorization = false;
    absoluteForm = false;
    if (proxy.active() || !proxy.usable()) {
        proxy = ProxyRoute();
    }
    if (heads) {
        heads->taken().clear();
        heads->read().clear();
    }
    // The reply's version and reason are read only after a status line (versionOfReply,
    // reasonRead), which mostly brings the same texts again: they stay.
    reply.reasonRead = false;
    reply.statusCode = 0;
    reply.body.clear();
    request.body.clear();
    dropBodyInRoom();
    versionOfReply = false;
    contentOfReply = false;
    failureKind = FailureKind::None;
    failureDetail.clear();
    joiner.reset();
    reading = nullptr;
    replyApart = false;
    chunkedKnown = false;
    replyBoundHit = false;
    lengthOverrunNoted = false;
    overrunLength = 0;
    keepFit = false;
    replyWhole = false;
    serverIdle = -1;
    notKeptWhy.clear();
    bytesWritten = 0;
    onKeptStream = false;
    timings = ExchangeTimings();
    return headersKept;
}

void URLConnection::setHeader(const std::string& name, const std::string& value) {
    putRequestHeader(name, value);
}

void URLConnection::putRequestHeader(std::string_view name, std::string_view value) {
    chunkedKnown = false;
    std::string_view held;
    if (heads && !heads->taken().empty() && heads->taken().find(name, held)) {
        mergeResponseHeaders();
    }
    const HeaderPut put = putHeader(request.headers, name, value);
    // The value of Content-Length is written anew into every head; the rest is kept.
    if (put == HeaderPut::Added || (put == HeaderPut::Replaced && name != kContentLength)) {
        headChanged = true;
    }
}

void URLConnection::putContentLength(std::string_view digits) {
    // Where nothing changed since the head was kept, the header is at the place it found.
    if (!headChanged && heads && heads->headKept && heads->lengthAt != std::string::npos &&
        heads->taken().empty()) {
        std::string& value = request.headers[heads->lengthIndex].second;
        if (value.size() != digits.size() ||
            std::memcmp(value.data(), digits.data(), digits.size()) != 0) {
            value.assign(digits.data(), digits.size());
        }
        return;
    }
    putRequestHeader(kContentLength, digits);
}

bool URLConnection::findHeader(std::string_view name, std::string_view& value) const {
    if (heads && !heads->taken().empty() && heads->taken().find(name, value)) {
        return true;
    }
    const auto it = heldHeader(request.headers, name);
    if (it == request.headers.end()) {
        return false;
    }
    value = it->second;
    return true;
}

std::string URLConnection::getHeader(const std::string& name) const {
    std::string_view value;
    return findHeader(name, value) ? std::string(value) : std::string();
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
        setFailure(FailureKind::AddressUnusable, url.problem());
        return 1;
    }
    Result connected;
    proxy = ProxyRoute::select(url, settings);
    absoluteForm = false;
    if (!proxy.usable()) {
        setFailure(FailureKind::ProxyUnreachable, proxy.error());
        return 1;
    }
    std::chrono::steady_clock::time_point lookedUp{};
    // The times of the steps that happened; a failed connect leaves them at 0.
    auto noteTimes = [&](int r) {
        if (r == 0) {
            timings.nameLookup = std::chrono::duration<double>(lookedUp - startedAt).count();
            timings.connect = secondsSince(startedAt);
        }
        return r;
    };
    if (!proxy.active()) {
        const int r = sockio::connectSocket(fd, url, bindLocal, settings, connectEnd(), connected,
                                            trace, &lookedUp);
        setFailure(connected.kind, std::move(connected.cause));
        return noteTimes(r);
    }
    traceStep("using " + proxy.describe());
    URL at(proxy.urlText());
    at.setLocalAddress(url.getLocalAddress());
    const int r = noteTimes(sockio::connectSocket(fd, at, bindLocal, settings, connectEnd(),
                                                  connected, trace, &lookedUp));
    if (r != 0) {
        // Whatever kept the proxy out of reach (its name, a refusal, the connect-timeout).
        connected = Result::failure(FailureKind::ProxyUnreachable,
                                    proxy.describe() + " could not be reached: " + connected.cause);
    } else {
        takeRoute(proxy);
    }
    setFailure(connected.kind, std::move(connected.cause));
    return r;
}

void URLConnection::takeRoute(const ProxyRoute& route) {
    // A direct route onto a connection that holds none (the usual kept exchange) copies nothing.
    if (&route != &proxy && (route.active() || proxy.active() || !proxy.usable())) {
        proxy = route;
    }
    absoluteForm = false;
    if (proxy.active() && url.getKind() == URL::Http) {
        absoluteForm = true;
        // Only a plain request carries the credentials; through a tunnel they go in CONNECT
        // alone, never to the server.
        if (!proxy.authorization().empty()) {
            setHeader("Proxy-Authorization", proxy.authorization());
            routeAuthorization = true;
        }
    }
}

void URLConnection::beginResumed() {
    startExchangeClock(resumedAt);
    resumedAt = {};
    onKeptStream = true;
    timings.reused = true;
}

std::unique_ptr<ByteStream> URLConnection::releaseStream() {
    return nullptr;
}

bool URLConnection::resumeOn(std::unique_ptr<ByteStream> stream, const ProxyRoute&) {
    stream.reset();
    return false;
}

long long URLConnection::judgeKeeping(long long r, bool byFraming, const ResponseParser& framing,
                                      const std::string& text) {
    keepFit = false;
    serverIdle = -1;
    replyWhole = byFraming && framing.endedByFraming();
    if (r < 0) {
        notKeptWhy = "the exchange failed";
        return r;
    }
    if (!replyWhole) {
        notKeptWhy = "the reply ended at the close";
        return r;
    }
    std::string_view extra = framing.joinedLeftover();
    if (extra.empty()) {
        extra = framing.leftover(text);
    }
    if (!extra.empty()) {
        notKeptWhy = "bytes followed the reply";
        setFailure(FailureKind::FramingFault,
                   std::to_string(extra.size()) +
                       " bytes arrived after the reply on a kept connection (a framing "
                       "fault): the connection was closed");
        return TransportFailed;
    }
    if (absoluteForm) {
        // A proxy may close its side after any reply, without saying so, while a request is
        // already on its way: only tunnels are kept.
        notKeptWhy = "a plain exchange through a proxy is not kept";
        return r;
    }
    keepalive::Verdict verdict = keepalive::judgeHead(headsHeld().read());
    serverIdle = verdict.idleSeconds;
    keepFit = verdict.keep;
    if (*verdict.why != '\0') {
        notKeptWhy = verdict.why;  // cleared when the read began
    }
    return r;
}

std::string URLConnection::buildRequestHead(const std::string& target, std::size_t room) const {
    std::string head;
    composeHead(target, room, head);
    return head;
}

struct URLConnection::HeadPieces {
    std::string start;  // between the method and the target
    // After a parse, the headers held include the response's (rarely asked for).
    HeaderList merged;
    const HeaderList* all = nullptr;
    std::size_t length = 0;
};

void URLConnection::planHead(const std::string& target, HeadPieces& pieces) const {
    constexpr std::string_view kHttp = " HTTP/";
    // Through a proxy, a plain request names the whole URL (absolute form).
    pieces.start = absoluteForm ? " " + origin() + "/" : std::string(" /");
    std::size_t length = request.method.size() + pieces.start.size() + target.size() +
                         kHttp.size() + versionText().size() + 2;
    pieces.all = &request.headers;
    if (heads && !heads->taken().empty()) {
        pieces.merged = request.headers;
        const ResponseHead& taken = heads->taken();
        for (std::size_t i = 0; i < taken.fieldCount(); ++i) {
            if (!taken.cookie(i)) {
                putHeader(pieces.merged, taken.name(i), taken.value(i));
            }
        }
        pieces.all = &pieces.merged;
    }
    for (const auto& [name, value] : *pieces.all) {
        length += name.size() + 2 + value.size() + 2;
    }
    pieces.length = length + cookieLinesLength() + 2;
}

std::size_t URLConnection::cookieLinesLength() const {
    std::size_t length = 0;
    cookies.forEach(
        [&](const std::string& cookie) { length += kCookiePrefix.size() + cookie.size() + 2; });
    return length;
}

void URLConnection::writeCookieLines(char*& out) const {
    cookies.forEach([&out](const std::string& cookie) {
        std::memcpy(out, kCookiePrefix.data(), kCookiePrefix.size());
        out += kCookiePrefix.size();
        std::memcpy(out, cookie.data(), cookie.size());
        out += cookie.size();
        std::memcpy(out, http::kLineEnd.data(), 2);
        out += 2;
    });
}

bool URLConnection::keptHeadFits(const std::string& target) {
    ResponseHeads& held = headsHeld();
    // A head is kept for the requests on a kept stream only: a new connection's object serves
    // one exchange unless its stream is kept, and would keep it for nothing.
    if (!bodyInRoom || !onKeptStream || absoluteForm || versionOfReply || !held.taken().empty()) {
        held.headKept = false;
        request.target = target;
        return false;
    }
    if (held.headKept && !headChanged && request.target == target) {
        return true;
    }
    request.target = target;
    std::string& text = held.keptHead;
    text.clear();
    text.append(request.method).append(" /").append(target).append(" HTTP/");
    text.append(request.version).append(http::kLineEnd);
    held.lengthAt = std::string::npos;
    held.keptChunked = false;
    for (std::size_t i = 0; i < request.headers.size(); ++i) {
        const auto& [name, value] = request.headers[i];
        text.append(name).append(": ");
        if (name == kContentLength) {
            held.lengthAt = text.size();
            held.lengthIndex = i;
        } else {
            text.append(value);
            if (name == "Transfer-Encoding" && http::containsIgnoreCase(value, "chunked")) {
                held.keptChunked = true;
            }
        }
        text.append(http::kLineEnd);
    }
    held.headKept = true;
    headChanged = false;
    return true;
}

std::size_t URLConnection::keptHeadLength() const {
    const ResponseHeads& held = *heads;
    std::size_t length = held.keptHead.size() + cookieLinesLength() + 2;
    if (held.lengthAt != std::string::npos) {
        length += request.headers[held.lengthIndex].second.size();
    }
    return length;
}

void URLConnection::writeKeptHead(char* out) const {
    const ResponseHeads& held = *heads;
    const std::string_view text = held.keptHead;
    std::size_t from = 0;
    if (held.lengthAt != std::string::npos) {
        const std::string& length = request.headers[held.lengthIndex].second;
        std::memcpy(out, text.data(), held.lengthAt);
        out += held.lengthAt;
        std::memcpy(out, length.data(), length.size());
        out += length.size();
        from = held.lengthAt;
    }
    std::memcpy(out, text.data() + from, text.size() - from);
    out += text.size() - from;
    writeCookieLines(out);
    std::memcpy(out, http::kLineEnd.data(), 2);
}

void URLConnection::writeHead(const std::string& target, const HeadPieces& pieces,
                              char* out) const {
    constexpr std::string_view kHttp = " HTTP/";
    const auto put = [&out](std::string_view piece) {
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
    };
    put(request.method);
    put(pieces.start);
    put(target);
    put(kHttp);
    put(versionText());
    put(http::kLineEnd);
    for (const auto& [name, value] : *pieces.all) {
        put(name);
        put(": ");
        put(value);
        put(http::kLineEnd);
    }
    writeCookieLines(out);
    put(http::kLineEnd);
}

void URLConnection::composeHead(const std::string& target, std::size_t room,
                                std::string& head) const {
    HeadPieces pieces;
    planHead(target, pieces);
    // Written in place into room made once: the head is rebuilt for every exchange. Text
    // head holds already is written over, not filled first.
    if (head.capacity() < pieces.length + room) {
        head.clear();
        head.reserve(pieces.length + room);
    }
    head.resize(pieces.length);
    writeHead(target, pieces, head.data());
}

void URLConnection::parseFailed(FailureKind kind, std::string detail) {
    if (replyBoundHit) {
        // The read stopped at max-reply-size: that is why the reply is not whole.
        failureDetail += " (" + detail + ")";
        return;
    }
    // What the read reported (a TLS error, say) explains a response that did not come whole.
    if (!failureDetail.empty()) {
        detail += " (" + failureDetail + ")";
    }
    setFailure(kind, std::move(detail));
}

int URLConnection::parseResponse(const std::string& raw) {
    if (joiner || replyApart) {
        std::string copy = raw;
        return parseResponseInPlace(copy);
    }
    return parse(raw, nullptr);
}

int URLConnection::parseResponseInPlace(std::string& raw) {
    if (joiner) {
        const std::unique_ptr<ChunkJoiner> joined = std::move(joiner);
        if (joined->complete() && parse(joined->head(), &raw, Apart::Chunks) == 0) {
            return 0;
        }
        // Not taken: the raw text decides, and stays.
        joined->restore(raw, settings.maxReplySize);
    } else if (replyApart) {
        if (parse(raw, &headsHeld().bodyApart, Apart::Body) == 0) {
            replyApart = false;
            raw.clear();  // its room, the head's, stays for the next read
            return 0;
        }
        putBodyBack(raw);
    }
    return parse(raw, &raw);
}

void URLConnection::putBodyBack(std::string& text) {
    replyApart = false;
    std::string& body = headsHeld().bodyApart;
    sockio::growRoom(text, body.size(), settings.maxReplySize);
    text += body;
    std::string().swap(body);
}

void URLConnection::lendBodyRoom(std::string& room) {
    std::string& body = headsHeld().bodyApart;
    if (body.empty() && room.capacity() > body.capacity()) {
        body = std::move(room);
        body.clear();
    }
}

std::string_view URLConnection::responseStart(const std::string& text) const {
    return joiner ? std::string_view(joiner->head()) : std::string_view(text);
}

int URLConnection::parse(std::string_view text, std::string* inPlace, Apart apart) {
    ResponseHeads& held = headsHeld();
    // The head the read found is taken as it is when text starts with it.
    ResponseHead& head = held.read();
    ResponseParser::StatusSeen seen;
    const Result headRead = ResponseParser::judgeHead(
        text, chunkedKnown ? chunkedOfRead : requestChunked(), head, seen);
    if (seen.any) {
        // Written only when they changed: the replies on a connection mostly say the same.
        if (reply.version != seen.version) {
            reply.version.assign(seen.version.data(), seen.version.size());
        }
        reply.statusCode = seen.code;
        if (reply.reason != seen.reason) {
            reply.reason.assign(seen.reason.data(), seen.reason.size());
        }
        reply.reasonRead = true;
        versionOfReply = true;
    }
    if (!headRead) {
        parseFailed(headRead.kind, headRead.cause);
        return 1;
    }
    const std::uint32_t statusCode = reply.statusCode;
    if (statusCode != 200) {
        std::string line = "HTTP status " + http::printableFirstLine(head.finalHead());
        // Through a proxy, 407 is the proxy's own answer, not the server's.
        if (statusCode == 407 && absoluteForm) {
            line = proxy.describe() + " answered " + line + proxy.credentialsHint();
            parseFailed(FailureKind::ProxyAuthentication, std::move(line));
            return 1;
        }
        parseFailed(FailureKind::HttpStatus, std::move(line));
        return 1;
    }
    // A response header replaces a request header of the same name, so "Transfer-Encoding"
    // falls back to the request's. Only this response's own "Content-Length" counts (the
    // request's is about the request body).
    const http::Framing& framing = head.framing();
    if (!framing.lengthProblem.empty()) {
        parseFailed(FailureKind::FramingFault, framing.lengthProblem);
        return 1;
    }

    // A read that stopped at max-reply-size has no whole reply to give: its cause stands.
    if (replyBoundHit) {
        return 1;
    }
    // The body is checked against its framing before anything is taken, so a reply cut
    // short fails without touching headers, cookies, content or the raw text.
    const std::string_view rest = text.substr(head.bodyStart());
    std::size_t bodySize = rest.size();
    const bool joined = apart != Apart::None;
    if (joined) {
        // The head read apart must be the one this parse reads, whole, and the body held
        // apart whole by the same framing.
        const bool fits = apart == Apart::Chunks ? framing.chunked
                                                 : !framing.chunked && framing.contentLength &&
                                                       inPlace->size() >= *framing.contentLength;
        if (!fits || !rest.empty()) {
            return 1;
        }
        bodySize = inPlace->size();
    } else if (const Result body = ResponseParser::judgeBody(rest, framing, bodySize); !body) {
        parseFailed(body.kind, body.cause);
        return 1;
    }

    std::time_t now = -1;  // read at the first cookie
    for (std::size_t i = 0; i < head.fieldCount(); ++i) {
        // A header line over the cookie bound is ignored whole.
        if (head.cookie(i) && head.lineLength(i) <= CookieJar::kMaxLine) {
            if (now == -1) {
                now = std::time(nullptr);
            }
            cookies.take(head.value(i), now);
        }
    }
    // The response's fields become the headers held, without a copy of each.
    mergeResponseHeaders();
    held.takeRead();
    chunkedKnown = false;  // the fields taken count in requestChunked() now
    const bool chunked = held.taken().framing().chunked;
    // The reply's body becomes the content in place of the request's.
    contentOfReply = true;
    // The request's text is dropped; its room stays for the next request on this connection
    // unless it is large.
    request.body.clear();
    if (request.body.capacity() > kOutgoingRoomKept) {
        std::string().swap(request.body);
    }
    dropBodyInRoom();
    std::string& content = reply.body;
    if (joined) {
        takeText(content, *inPlace);
        trimContent();
        return 0;
    }
    if (inPlace == nullptr) {
        if (chunked) {
            std::string decoded;
            decoded.reserve(bodySize);
            ResponseParser::decodeChunks(
                rest, [&](std::size_t at, std::size_t n) { decoded.append(rest, at, n); });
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
    if (chunked) {
        ResponseParser::decodeChunks(rest, [&](std::size_t at, std::size_t n) {
            std::memmove(out + written, out + restStart + at, n);
            written += n;
        });
    } else {
        std::memmove(out, out + restStart, rest.size());
        written = rest.size();
    }
    inPlace->resize(written);
    takeText(content, *inPlace);
    trimContent();
    return 0;
}

void URLConnection::trimContent() {
    // Room reserved for a long reply without a declared length may far exceed its body: room
    // over a mebibyte that is more than the body itself is given back.
    std::string& content = reply.body;
    const std::size_t unused = content.capacity() - content.size();
    if (unused > (std::size_t{1} << 20) && unused > content.size()) {
        content.shrink_to_fit();
    }
}

bool URLConnection::requestChunked() const {
    std::string_view requested;
    return findHeader("Transfer-Encoding", requested) &&
           http::containsIgnoreCase(requested, "chunked");
}

void URLConnection::startExchangeClock(std::chrono::steady_clock::time_point now) {
    if (failureKind != FailureKind::None || !failureDetail.empty()) {
        setFailure(FailureKind::None, std::string());
    }
    onKeptStream = false;
    keepFit = false;
    bytesWritten = 0;
    timings = ExchangeTimings();
    startedAt = now != std::chrono::steady_clock::time_point{} ? now : sockio::steadyNow();
    if (exchangeBounded()) {
        exchangeEndTime = startedAt + std::chrono::seconds(settings.maxTimeSeconds);
    }
}

bool URLConnection::exchangeEndReached() const {
    return exchangeBounded() &&
           sockio::steadyNow() + std::chrono::milliseconds(100) >= exchangeEndTime;
}

void URLConnection::failWaitTimedOut(const std::string& what) {
    // The wait ended at the sooner of its two limits.
    if (exchangeEndReached()) {
        setFailure(FailureKind::MaxTime, "max-time of " + std::to_string(settings.maxTimeSeconds) +
                                             " s reached waiting for " + what);
        return;
    }
    setFailure(FailureKind::WaitTimeout, "timed out after " + std::to_string(timeoutSeconds) +
                                             " s waiting for " + what + " (timeout)");
}

int URLConnection::takePiece(const char* data, std::size_t n, std::string& text,
                             ReadListener* listener, ResponseFraming& framing, long long& total) {
    // The bound is looked at here first: most pieces are far within it.
    const std::uint64_t bound = settings.maxReplySize;
    if (bound != 0 && static_cast<std::uint64_t>(total) + n > bound &&
        exceedsReplyBound(total, n)) {
        return TransportFailed;
    }
    total += static_cast<long long>(n);
    // Room near max-reply-size grows to the bound, not by doubling past it. The first piece of
    // a read that may hold the head apart gets the room its reply needs from the framing.
    if (!bodyApart || !text.empty() || listener != nullptr) {
        sockio::growRoom(
            framing.textFor(text), n,
            settings.maxReplySize == 0 ? 0 : framing.startOffset() + settings.maxReplySize);
    }
    reading = &framing;
    const bool complete = framing.take(data, n, text, listener);
    if (!framing.head().empty()) {
        if (trace != nullptr) {
            // The reply's status line and headers, once, when its head is read.
            http::forEachTraceLine("< ", framing.head().finalHead(),
                                   [this](const std::string& line) { traceStep(line); });
        }
        framing.takeHeadInto(headsHeld().read());  // for the parse, which need not read it again
    }
    if (!lengthOverrunNoted && framing.lengthOverrun()) {
        lengthOverrunNoted = true;
        overrunLength = framing.lengthDeclared();
        traceStep(overrunNote(framing.lengthDeclared()));
    }
    framing.tellWatcher(text, listener);
    if (complete) {
        return kPieceComplete;
    }
    // A body of declared length is read into room made for it at once.
    framing.reserveFor(text, settings.maxReplySize);
    return exchangeTimeUp() ? TransportTimedOut : kPieceReadOn;
}

ResponseFraming URLConnection::beginRead(const std::string& text) {
    joiner.reset();
    reading = nullptr;
    replyBoundHit = false;
    lengthOverrunNoted = false;
    keepFit = false;
    replyWhole = false;
    notKeptWhy.clear();
    replyApart = false;
    ResponseHeads& held = headsHeld();
    if (!held.bodyApart.empty()) {
        std::string().swap(held.bodyApart);  // a body read apart that no parse took
    }
    // While the headers are the kept head's, the look for a chunked request was made with it.
    chunkedOfRead =
        held.headKept && !headChanged && held.taken().empty() ? held.keptChunked : requestChunked();
    chunkedKnown = true;
    ResponseFraming framing(text.size(), chunkedOfRead,
                            {joinChunks, bodyWatcher, settings.maxReplySize, settings.keepAlive,
                             bodyApart ? &held.bodyApart : nullptr});
    // The head is read straight into the room of the last read's.
    framing.readHeadInto(held.read());
    return framing;
}

long long URLConnection::endRead(long long result, std::string& text) {
    if (reading != nullptr) {
        joiner = reading->takeJoiner();
        replyApart = reading->bodyApart();
        reading = nullptr;
    }
    if (replyApart && result < 0) {
        putBodyBack(text);
    }
    if (joiner && (result < 0 || !joiner->complete())) {
        joiner->restore(text, settings.maxReplySize);
        joiner.reset();
    }
    if (result < 0 && lengthOverrunNoted) {
        failureDetail += (failureDetail.empty() ? "" : "; ") + overrunNote(overrunLength);
    }
    return result;
}

long long URLConnection::readFrom(ByteStream& stream, std::string& text, ReadListener* listener,
                                  const char* readFailed, bool waitFailedSaysWhy) {
    // A response complete by its framing ends the read; without framing it ends at the close.
    ResponseFraming framing = beginRead(text);
    long long total = 0;
    streamio::ReadEnd end = streamio::ReadEnd::Whole;
    std::string cause;
    bool byFraming = false;
    long long r = streamio::readLoop(
        stream,
        [&](const char* data, std::size_t n) -> long long {
            if (total == 0) {
                timings.firstByte = secondsSince(startedAt);
            }
            const int p = takePiece(data, n, text, listener, framing, total);
            byFraming = p == kPieceComplete;
            return p == kPieceReadOn ? 0 : p == kPieceComplete ? total : p;
        },
        [this] { return waitLimitNow(); }, total, end, cause, headsHeld().readRoom);
    switch (end) {
        case streamio::ReadEnd::Whole:
            break;
        case streamio::ReadEnd::WaitTimedOut:
            failWaitTimedOut("data from the server");
            break;
        case streamio::ReadEnd::WaitFailed:
            setFailure(FailureKind::ReadFailed, waitFailedSaysWhy
                                                    ? "wait for data failed: " + cause
                                                    : std::string("wait for data failed"));
            break;
        case streamio::ReadEnd::ReadFailed: {
            // A stream that fails a read says which kind (a tunnel passes its stream's on).
            const FailureKind kind =
                stream.failure().ok() ? FailureKind::ReadFailed : stream.failure().kind;
            setFailure(kind, std::string(readFailed) + " after " + std::to_string(total) +
                                 " bytes: " + cause);
            break;
        }
    }
    timings.bytesRead = static_cast<std::uint64_t>(total);
    if (settings.keepAlive) {
        r = judgeKeeping(r, byFraming, framing, text);
    }
    return endRead(r, text);
}

bool URLConnection::exchangeTimeUp() {
    if (!exchangeBounded() || sockio::steadyNow() < exchangeEndTime) {
        return false;
    }
    failWaitTimedOut("the end of the reply");
    return true;
}

bool URLConnection::exceedsReplyBound(long long total, std::size_t n) {
    const std::uint64_t bound = settings.maxReplySize;
    if (bound == 0 || static_cast<std::uint64_t>(total) + n <= bound) {
        return false;
    }
    replyBoundHit = true;
    setFailure(FailureKind::ReplyTooLarge, "reply larger than max-reply-size of " +
                                               std::to_string(bound) + " bytes; ended after " +
                                               std::to_string(total) + " bytes");
    return true;
}

sockio::Deadline URLConnection::waitLimit() const {
    return sockio::Deadline(getTimeoutSeconds(), exchangeBounded(), exchangeEnd());
}

sockio::Deadline URLConnection::waitLimitNow() const {
    return sockio::Deadline::forWaitNow(getTimeoutSeconds(), exchangeBounded(), exchangeEnd());
}

std::chrono::steady_clock::time_point URLConnection::connectEnd() const {
    const std::int32_t seconds = ConnectionSettings::usableSeconds(settings.connectTimeoutSeconds);
    auto end = sockio::steadyNow() + std::chrono::seconds(seconds);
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
    // Mostly the head is the last one's but for the body's length (and the cookies).
    const bool kept = keptHeadFits(target);
    ResponseHeads& held = *heads;
    std::string& out = held.outgoing;
    std::string_view wire;
    std::size_t headLength = 0;
    if (bodyInRoom) {
        // The head goes into the room left before the body, which then goes out behind it.
        HeadPieces pieces;
        if (kept) {
            headLength = keptHeadLength();
        } else {
            planHead(target, pieces);
            headLength = pieces.length;
        }
        if (headLength > held.bodyAt) {
            // A head longer than the room: the room grows, for this request and the next.
            const std::size_t more = headLength - held.bodyAt + kHeadRoomSpare;
            out.insert(0, more, '\0');
            held.bodyAt += more;
        }
        const std::size_t at = held.bodyAt - headLength;
        if (kept) {
            writeKeptHead(out.data() + at);
        } else {
            writeHead(target, pieces, out.data() + at);
        }
        wire = std::string_view(out).substr(at);
    } else {
        // Composed into the room of the last request on this connection: a kept exchange's
        // request needs no allocation.
        const std::string_view content = contentRef();
        composeHead(target, content.size(), out);
        headLength = out.size();
        out.append(content.data(), content.size());  // head and content go out in one buffer
        wire = out;
    }
    if (getTrace() != nullptr) {
        // The request line and headers (secrets masked); never the body.
        http::forEachTraceLine("> ", wire.substr(0, headLength),
                               [this](const std::string& line) { traceStep(line); });
    }
    const int r = writeWhole(wire);
    if (!bodyInRoom && out.capacity() > kOutgoingRoomKept) {
        std::string().swap(out);  // a large request's room is not held on to
    }
    return r;
}

char* URLConnection::roomForBody(std::size_t size) {
    ResponseHeads& held = headsHeld();
    takeRequestBody();
    request.body.clear();
    std::string& out = held.outgoing;
    if (out.capacity() > kOutgoingRoomKept && held.bodyAt + size <= kOutgoingRoomKept) {
        std::string().swap(out);  // the room of a large request is not held on to
    }
    // Mostly of the size the last request left: nothing to fill.
    if (out.size() != held.bodyAt + size) {
        out.resize(held.bodyAt + size);
    }
    bodyInRoom = true;
    return out.data() + held.bodyAt;
}

void URLConnection::dropBodyInRoom() {
    if (bodyInRoom) {
        bodyInRoom = false;
        if (heads->outgoing.capacity() > kOutgoingRoomKept) {
            std::string().swap(heads->outgoing);
        }
    }
}

std::string_view URLConnection::contentRef() const {
    if (contentOfReply) {
        return reply.body;
    }
    if (bodyInRoom) {
        return std::string_view(heads->outgoing).substr(heads->bodyAt);
    }
    return request.body;
}

std::string URLConnection::takeContent() {
    if (contentOfReply) {
        return std::move(reply.body);
    }
    if (bodyInRoom) {
        // Taken as a moved body would be: the content is left empty.
        std::string body(contentRef());
        bodyInRoom = false;
        return body;
    }
    return std::move(request.body);
}

int URLConnection::writeWhole(std::string_view out) {
    std::size_t done = 0;
    while (done < out.size()) {
        long long n = sendSome(out.data() + done, out.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            bytesWritten = done;
            timings.bytesWritten = done;
            continue;
        }
        if (n < 0) {
            return static_cast<int>(n);
        }
        if (int w = waitWritable(); w != 0) {
            return w;
        }
    }
    timings.requestSent = secondsSince(startedAt);
    return sockio::countResult(static_cast<long long>(done));
}

}  // namespace PLX
