#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../platform/Export.h"
#include "ConnectionSettings.h"
#include "CookieJar.h"
#include "ExchangeTimings.h"
#include "FailureKind.h"
#include "HttpRequest.h"
#include "ProxyRoute.h"
#include "URL.h"

namespace PLX {

namespace sockio {
class Deadline;
}
class ByteStream;
class ChunkJoiner;
class HTTPSURLConnection;
class HTTPURLConnection;
class ResponseParser;
using ResponseFraming = ResponseParser;
struct ResponseHeads;
namespace detail {
struct ConnectionAccess;
}

// Results of the write and read operations other than a byte count. The values are fixed:
// callers and test doubles compare against them, and other values pass through as failures.
enum TransportResult : int {
    TransportNotConnected = -1,  // no socket is held
    TransportFailed = -2,        // a wait, socket or TLS operation failed
    TransportTimedOut = -3,      // a wait reached the time-out
};

// Observer of readResponse: blockRead is called once after each block that readResponse
// appended (a block is at most 255 bytes).
class PLX_API ReadListener {
  public:
    virtual ~ReadListener() = default;
    virtual void blockRead(const char* block, std::size_t length) = 0;
};

// Observer of a reply's body while it is read, for work best done on each piece while it is
// still in the caches (the session's reply pre-check). bodyGrew is called after each read that
// added to the body, with the body so far: what an earlier call saw is the start of each later
// body, and of the content that a successful parse takes. It is called only where the body
// arrives whole and in order in the text: a reply of status 200 with a Content-Length, or a
// chunked one whose chunks are joined while reading (setJoinChunksWhileReading); never for a
// read with a ReadListener, nor for other replies, whose body the watcher does not see at all.
class PLX_API BodyWatcher {
  public:
    virtual ~BodyWatcher() = default;
    virtual void bodyGrew(std::string_view body) = 0;
};

// Observer of the steps of an exchange (address tried, connected, TLS parameters, bytes read),
// one line each, for a host that shows them (plx -v). The request's head comes as lines that
// begin with "> " (request line, then each header), the reply's head as lines that begin with
// "< " (status line, then each header), as curl shows them; cookie values and credentials in
// them read "********". It never hears a request or reply body, nor a password.
class PLX_API ExchangeTrace {
  public:
    virtual ~ExchangeTrace() = default;
    virtual void step(const std::string& line) = 0;
};

// One HTTP/1.1 exchange with the server a URL names: request method, version, headers,
// cookies, content and time-out; composing the request head and parsing the raw response.
// The derived classes (plain socket, TLS) move the bytes. A connection serves one exchange
// and is destroyed after it. It refers to the URL without owning it: the URL must outlive it.
// Nothing here throws.
class PLX_API URLConnection {
  public:
    explicit URLConnection(const URL& url);
    virtual ~URLConnection();
    URLConnection(const URLConnection&) = delete;
    URLConnection& operator=(const URLConnection&) = delete;

    // 0 when connected (TCP, and TLS where it applies); non-zero on any failure. connect
    // binds to the URL's local address first when that is not empty, connectUnbound does not.
    // Both are connectWith of the derived class; virtual for test doubles only.
    virtual int connect() { return connectWith(true); }
    virtual int connectUnbound() { return connectWith(false); }
    // The request goes out through sendSome and waitWritable of the derived class: head and
    // content as one buffer, each further piece after a wait bounded by the time-out. The whole
    // request's byte count (saturated at the int maximum), or a TransportResult. Virtual for test
    // doubles only. writeRequest writes at once, without waiting first.
    virtual int writeRequest();
    // As writeRequest; the time-out bounds the wait for a connection that takes nothing at once
    // (the same outcome as waiting until writable first).
    virtual int sendRequest();
    // As sendRequest with target in place of the URL's path in the request line.
    virtual int sendRequestTo(const std::string& target);
    // Reads until the peer closes, without any time-out.
    virtual std::string readAll() = 0;
    // Reads until the response is complete by its framing (the zero-size chunk, or
    // "Content-Length" bytes of body with nothing beyond them in the same reads; see
    // ResponseFraming) or the peer closes, appending to text; each wait is bounded by the
    // time-out. A body that runs past its Content-Length is read on to the close (the trace
    // says so, and so does the failure detail when the read then fails). Total byte count, or
    // a TransportResult.
    // Text holds the raw response afterwards, unless setJoinChunksWhileReading applies or the
    // body was read apart (bodyApart).
    virtual long long readResponse(std::string& text, ReadListener* listener = nullptr) = 0;

    // With on, a read without a listener into an empty text joins the chunks of a chunked
    // reply of status 200 that takes more than one piece while it arrives: the head is held
    // apart (responseStart) and text receives only the chunks' data, which
    // parseResponseInPlace then takes as the body without moving it. A read that does not end
    // with the whole body (a failure, a close or time-out before the last chunk, an unreadable
    // size line) leaves text the raw response all the same, as do the parse functions when
    // they refuse the reply. Off by default.
    void setJoinChunksWhileReading(bool on) { joinChunks = on; }
    // The watcher of the body of each later read; nullptr (the default) for none. Not owned.
    void setBodyWatcher(BodyWatcher* w) { bodyWatcher = w; }
    // The start of the response last read into text: its head when its chunks were joined
    // while reading, else text itself.
    std::string_view responseStart(const std::string& text) const;
    // Shuts the connection down and releases the socket; always 0.
    virtual int close() = 0;

    void setMethod(const std::string& m) {
        request.method = m;
        headChanged = true;
    }
    std::string getMethod() const { return request.method; }
    void setVersion(const std::string& v) {
        request.version = v;
        versionOfReply = false;
        headChanged = true;
    }
    // The version set, or after a status line was read since, the reply's ("HTTP/1.1").
    std::string getVersion() const { return versionText(); }
    // Inserts the header, or replaces the value of a header with exactly that name.
    void setHeader(const std::string& name, const std::string& value);
    // The value of the header with exactly that name, or an empty text.
    std::string getHeader(const std::string& name) const;
    void clearCookies() { cookies.clear(); }
    // Takes a cookie as CookieJar::take does (a "Set-Cookie" value, or a cookie as held): its
    // "name=value" replaces a held cookie of that name in place or is added after the others;
    // an expiring one removes it.
    void addCookie(const std::string& cookie);
    // The held cookies as "name=value" texts, in the order they were first set.
    std::vector<std::string> getCookies() const { return cookies.list(); }
    // The held cookies with their expiry, to carry them to the next connection whole.
    const CookieJar& getCookieJar() const { return cookies; }
    void setCookieJar(const CookieJar& jar) { cookies = jar; }
    // The content is the request's body as set, until a parse replaces it by the reply's.
    void setContent(const std::string& c) {
        request.body = c;
        takeRequestBody();
    }
    void setContent(std::string&& c) {
        request.body = std::move(c);
        takeRequestBody();
    }
    std::string getContent() const { return std::string(contentRef()); }
    // Moves the content out (for the caller that takes the response body once).
    std::string takeContent();
    void setTimeoutSeconds(std::int32_t seconds) { timeoutSeconds = seconds; }
    // The settings this exchange follows (address family, connect time-out, trust, bounds);
    // also sets the per-wait time-out to settings.timeoutSeconds. Set before connect.
    void setSettings(const ConnectionSettings& s) {
        settings = s;
        timeoutSeconds = s.timeoutSeconds;
    }
    const ConnectionSettings& getSettings() const { return settings; }
    // The observer of this exchange's steps; nullptr (the default) for none. Not owned.
    void setTrace(ExchangeTrace* t) { trace = t; }
    // What kind of failure ended the exchange (None while nothing failed), set where the
    // failure is seen; connect clears it. A parse that refuses a reply read after a failed
    // read gives its own kind, the read's cause kept in the detail.
    FailureKind getFailureKind() const { return failureKind; }
    // Its cause, one line (the address and system text of a failed connect, a TLS alert or
    // verification reason, the status line of a response that is not 200, a body cut short,
    // which wait timed out); empty when nothing failed.
    const std::string& getFailureDetail() const { return failureDetail; }
    std::int32_t getTimeoutSeconds() const { return timeoutSeconds; }
    // Kept connections (the protocol session's, with the setting keep-alive). Whether the
    // last read left this connection fit for another exchange: a reply ended by its framing,
    // with nothing after it, on a head that does not ask to close; else why not.
    bool keepable() const { return keepFit; }
    const std::string& notKeptReason() const { return notKeptWhy; }
    // The server's "Keep-Alive: timeout=N" of the last reply; -1 without one.
    std::int32_t serverKeepAliveSeconds() const { return serverIdle; }
    // The bytes of the last request written so far.
    std::size_t requestBytesWritten() const { return bytesWritten; }
    // The times and byte counts of this exchange so far (see ExchangeTimings).
    const ExchangeTimings& getTimings() const { return timings; }
    // Ends the timings: total becomes the time since the exchange began.
    const ExchangeTimings& finishTimings() {
        return finishTimings(std::chrono::steady_clock::now());
    }
    // The same, with the time now read already.
    const ExchangeTimings& finishTimings(std::chrono::steady_clock::time_point now) {
        timings.total = std::chrono::duration<double>(now - startedAt).count();
        return timings;
    }

    // Whether the last read (with keep-alive set) ended with a reply whole by its framing.
    bool replyEndedByFraming() const { return replyWhole; }
    // The proxy route this exchange took (inactive: direct).
    const ProxyRoute& routeTaken() const { return proxy; }
    // Whether this exchange runs on a stream kept from an earlier one (resumeOn).
    bool resumed() const { return onKeptStream; }
    // Gives up the stream of this exchange for the next one; nullptr when none is held or the
    // kind keeps none. The connection holds none afterwards.
    virtual std::unique_ptr<ByteStream> releaseStream();
    // In place of connect: runs this exchange on stream, kept from an earlier exchange to the
    // same server along route. False (the stream closed) where the kind takes none.
    virtual bool resumeOn(std::unique_ptr<ByteStream> stream, const ProxyRoute& route);

    // Makes this object ready for the next exchange on the same connection (a kept stream):
    // the reply, the content, the failure, the timings and the read's state are cleared as on
    // a new object; the settings, the observers, the cookies and the request's headers as set stay
    // (without the fields of a parsed reply, and without the proxy's credentials, which the
    // next route gives again), so that the next exchange sets only what changed. False when
    // the headers set are gone too (a reply's fields were merged into them).
    bool resetExchange();

    std::uint32_t getStatusCode() const { return reply.statusCode; }
    std::string getReason() const { return reply.reasonRead ? reply.reason : std::string(); }

    // The request head: request line, headers in byte order of their names, one
    // "cookie: " line per cookie in list order, blank line. The first form targets the
    // URL's path, or the whole URL (absolute form) when a plain exchange goes through a
    // proxy.
    std::string buildRequestHead() const;
    // room: bytes of capacity kept free after the head (the content that follows it).
    std::string buildRequestHead(const std::string& target, std::size_t room = 0) const;

    // Parses a complete raw response. 0 on success (status 200: headers merged, cookies
    // taken, content replaced by the body); 1 on failure (empty text, no blank line after the
    // head, a head over 256 KiB, a status line that is not "HTTP/1.x" and three digits, a
    // status other than 200, 101, an unusable Content-Length (not plain digits, or several
    // that differ), a body cut short of its framing, an unreadable chunk-size line, or a read
    // that stopped at max-reply-size). Interim responses (1xx but 101) before the final one
    // are skipped. Folded header lines are joined to the field before them. Header names and
    // the coding name "chunked" are matched without regard to case. A chunked body is decoded
    // (extensions and trailers ignored; a size beyond 64 bits is unreadable); otherwise a
    // "Content-Length" of this response makes the body at least that many bytes (fewer fail;
    // more show that it undercounts, and the body is all of them); without either the body is
    // the whole rest.
    // A failure leaves headers, cookies and content unchanged; version, status code and
    // reason show the last status line read.
    // After a read that joined the chunks, raw is the text that read filled.
    int parseResponse(const std::string& raw);
    // The same, taking the body out of raw instead of copying it: on success raw's storage
    // becomes the content (head removed and chunks joined in place) and raw is left empty;
    // on failure raw is unchanged (after a read that joined the chunks: the raw response).
    int parseResponseInPlace(std::string& raw);

  protected:
    // The connect of the derived class; bindLocal: bind to the URL's local address first.
    virtual int connectWith(bool bindLocal) = 0;
    // Offers length bytes (length > 0) to the connection: the count it took (> 0); 0 when it
    // takes nothing now (waitWritable, then the same bytes are offered again); or
    // TransportNotConnected, TransportFailed (another negative value is passed on as it is).
    virtual long long sendSome(const char* data, std::size_t length) = 0;
    // Waits until the connection can take more bytes, bounded by getTimeoutSeconds() (0 or
    // less: no limit): 0 ready, or TransportNotConnected, TransportFailed, TransportTimedOut.
    virtual int waitWritable() = 0;

  private:
    // The steps below are the library's own: the two connection kinds use them, and
    // detail::ConnectionAccess opens them to the library's tests.
    friend class HTTPURLConnection;
    friend class HTTPSURLConnection;
    friend struct detail::ConnectionAccess;

    const URL& getUrl() const { return url; }
    // The failure of this exchange: its kind and its cause.
    void setFailure(FailureKind kind, std::string cause) {
        failureKind = kind;
        failureDetail = std::move(cause);
    }
    ExchangeTrace* getTrace() const { return trace; }
    void traceStep(const std::string& line) const {
        if (trace != nullptr) {
            trace->step(line);
        }
    }
    // Starts the clock of the exchange (max-time) at now (the default: read now); the connect
    // operations call it first.
    void startExchangeClock(std::chrono::steady_clock::time_point now = {});
    bool exchangeBounded() const { return settings.maxTimeSeconds > 0; }
    std::chrono::steady_clock::time_point exchangeEnd() const { return exchangeEndTime; }
    // The limit of one wait, starting now: the time-out, or the end of the exchange
    // (max-time) if sooner.
    sockio::Deadline waitLimit() const;
    // waitLimit for a wait that begins at once (sockio::Deadline::forWaitNow).
    sockio::Deadline waitLimitNow() const;
    // Whether the end of the exchange (max-time) has passed, to within the few milliseconds a
    // wait may end early.
    bool exchangeEndReached() const;
    // The failure of a wait for what (e.g. "data from the server") that reached its limit:
    // MaxTime when the end of the exchange has passed, WaitTimeout (the per-wait time-out)
    // otherwise.
    void failWaitTimedOut(const std::string& what);
    // What readResponse does with the n bytes of each read: unless they would take the reply
    // past max-reply-size, they are appended to text (handed to listener in blocks; or, once
    // chunks are joined, only their data) and added to total, framing is asked whether the
    // response is complete, and the body watcher is told. kPieceReadOn: read more;
    // kPieceComplete: the response is whole; TransportFailed (past max-reply-size) or
    // TransportTimedOut (max-time passed), with the failure set: stop. Called between
    // beginRead and endRead.
    static constexpr int kPieceReadOn = 0;
    static constexpr int kPieceComplete = 1;
    int takePiece(const char* data, std::size_t n, std::string& text, ReadListener* listener,
                  ResponseFraming& framing, long long& total);
    // The first and last steps of every readResponse: beginRead gives the framing of a read
    // that appends to text (the response parser, which must live until endRead); endRead
    // passes the read's result on, with text made the raw response again unless the read
    // joined a whole chunked body.
    ResponseFraming beginRead(const std::string& text);
    long long endRead(long long result, std::string& text);
    // The whole of readResponse over a connected stream, for both kinds: reads until the
    // response is complete by its framing or the stream ends, each wait bounded by waitLimit.
    // A failed read's detail starts with readFailed ("read failed", "TLS read failed"); a
    // failed wait's detail gives the system's words when waitFailedSaysWhy.
    long long readFrom(ByteStream& stream, std::string& text, ReadListener* listener,
                       const char* readFailed, bool waitFailedSaysWhy);
    // The end of the connect step: connect-timeout (1..3599, else 30) from now, or the end of
    // the exchange when that comes first.
    std::chrono::steady_clock::time_point connectEnd() const;
    // The content as held, for sending it without a copy; valid until it is set or taken.
    std::string_view contentRef() const;
    // The content becomes the request's body again (setContent).
    void takeRequestBody() {
        contentOfReply = false;
        bodyInRoom = false;
        reply.body.clear();
    }
    // The request's body is to be written at the pointer given, size bytes, in the room of the
    // outgoing request behind the room left for its head: it becomes the content, and goes out
    // without a copy of its own.
    char* roomForBody(std::size_t size);
    // The body written there is no longer the content; a large room is given back.
    void dropBodyInRoom();
    const std::string& versionText() const {
        return versionOfReply ? reply.version : request.version;
    }
    // Connects fd for this exchange: to the proxy the settings and the environment choose for
    // the URL (ProxyRoute::select), else to the URL's host, as sockio::connectSocket does and
    // with its results. Sets the failure (AddressUnusable for an address that cannot be used;
    // ProxyUnreachable, saying so, when the proxy could not be read or reached). A plain exchange
    // through a proxy then sends its request in absolute form, with the proxy's credentials.
    int connectTransport(int& fd, bool bindLocal);
    // Takes route as the one this exchange goes along (after a connect, or for a kept stream):
    // a plain exchange through a proxy sends its request in absolute form, with the proxy's
    // credentials.
    void takeRoute(const ProxyRoute& route);
    // The start of resumeOn in the derived class: the clock and the state of a new exchange;
    // the clock starts at resumedAt when that is set (the time the kept connection was taken,
    // read already), once.
    void beginResumed();
    std::chrono::steady_clock::time_point resumedAt{};
    // The TLS handshake is done (resumed: it resumed an earlier session), for the timings.
    void noteTlsDone(bool resumed) {
        timings.tls = secondsSinceStart();
        timings.tlsResumed = resumed;
    }
    // The proxy chosen by the last connectTransport (inactive: direct).
    const ProxyRoute& proxyRoute() const { return proxy; }
    // Whether the request's own "Transfer-Encoding" names "chunked": the framing of a response
    // that sends none.
    bool requestChunked() const;

    // True, with the failure set (ReplyTooLarge), when n more bytes after total would take the
    // reply past max-reply-size.
    bool exceedsReplyBound(long long total, std::size_t n);
    // True, with the failure set (MaxTime), once the end of the exchange (max-time) has passed:
    // a reply that keeps coming is ended by it, not only one that stops.
    bool exchangeTimeUp();
    // Writes out whole (head and content), waiting where the connection takes nothing now.
    int writeWhole(std::string_view out);
    // The request head as buildRequestHead(target, room) gives it, composed into head (its
    // room kept from one exchange to the next).
    void composeHead(const std::string& target, std::size_t room, std::string& head) const;
    // What a request head is made of, and its length in bytes (planHead); writeHead writes
    // those bytes.
    struct HeadPieces;
    void planHead(const std::string& target, HeadPieces& pieces) const;
    void writeHead(const std::string& target, const HeadPieces& pieces, char* out) const;
    // The bytes of the cookie lines, and their text written at out (which ends past them).
    std::size_t cookieLinesLength() const;
    void writeCookieLines(char*& out) const;
    // Whether the head of a request to target is the kept one but for the value of
    // Content-Length and the cookie lines, the kept text made anew where it was not; false
    // (nothing kept) for a head that is not kept (a body not in the room, a new stream's,
    // absolute form, a reply's fields or version held). The request's target becomes target.
    bool keptHeadFits(const std::string& target);
    // The length of the head keptHeadFits found fit, and its text written at out.
    std::size_t keptHeadLength() const;
    void writeKeptHead(char* out) const;
    // parseResponse on text; with inPlace (the storage text views), the body is taken out of it.
    // With apart, text is the head of a read that held the body apart: *inPlace holds the
    // chunks' data joined (Chunks) or the body of its declared length (Body).
    enum class Apart { None, Chunks, Body };
    int parse(std::string_view text, std::string* inPlace, Apart apart = Apart::None);
    // Puts the body of the last read (replyApart) back after its head in text.
    void putBodyBack(std::string& text);
    // Room for the body of the next read apart (ConnectionAccess::lendBodyRoom).
    void lendBodyRoom(std::string& room);
    // Gives back room of content over a mebibyte that exceeds its size.
    void trimContent();
    // "http://host[:port]" of the URL, for requests in absolute form.
    std::string origin() const;
    // Sets the failure of a response that cannot be taken.
    void parseFailed(FailureKind kind, std::string detail);

    // The value getHeader gives, without a copy; false when there is none.
    bool findHeader(std::string_view name, std::string_view& value) const;
    // The fields of the last parsed response go into the headers held: rarely needed (a
    // second parse, a header set afterwards), so a parse does not copy them.
    void mergeResponseHeaders();

    CookieJar cookies;
    const URL& url;
    // The request of this exchange: method, version, headers and body as set. Its headers
    // (in byte order of names) also hold those of earlier parsed replies; the fields of the
    // last parsed reply (heads->taken) stand before them.
    HttpRequest request;
    using HeaderList = std::vector<std::pair<std::string, std::string>>;
    // Inserts the header into list, or replaces the value of one with exactly that name; what
    // it did.
    enum class HeaderPut { Same, Replaced, Added };
    static HeaderPut putHeader(HeaderList& list, std::string_view name, std::string_view value);
    // The method, the version or the headers held changed since the head of the last request
    // was kept (keptHeadFits), other than in the value of Content-Length.
    bool headChanged = true;
    // setHeader's work.
    void putRequestHeader(std::string_view name, std::string_view value);
    // putRequestHeader of "Content-Length"; the digits go straight into the header where the
    // kept head found it.
    void putContentLength(std::string_view digits);
    // The head of the last response parsed and the head the last read found (which the parse
    // reuses), and the room of the last request written; made on the first send, read or
    // parse.
    std::unique_ptr<ResponseHeads> heads;
    ResponseHeads& headsHeld();
    // The reply as taken: the last status line read and the body; its fields are those of
    // heads->taken, its cookies went into cookies.
    struct Reply {
        std::string version;  // "HTTP/1.1"
        std::uint32_t statusCode = 0;
        bool reasonRead = false;  // reason is this exchange's (kept text otherwise, for its room)
        std::string reason;
        std::string body;
    };
    Reply reply;
    std::int32_t timeoutSeconds = 0;
    bool versionOfReply = false;  // a status line was read since setVersion
    bool contentOfReply = false;  // a parse replaced the request's body by the reply's
    bool bodyInRoom = false;      // the request's body is held in the outgoing room (roomForBody)
    bool absoluteForm = false;    // a plain exchange through a proxy
    bool responseMerged = false;  // the fields of a reply went into headers
    ConnectionSettings settings;
    ProxyRoute proxy;
    ExchangeTrace* trace = nullptr;
    FailureKind failureKind = FailureKind::None;
    std::string failureDetail;
    std::chrono::steady_clock::time_point exchangeEndTime{};
    bool joinChunks = false;
    // A read into an empty text may read the body of a reply of status 200 with a
    // Content-Length into a text of its own, so that text holds the head only (the protocol
    // session's reads, through detail::ConnectionAccess); replyApart: the last read did.
    bool bodyApart = false;
    bool replyApart = false;
    // requestChunked() as the last read found it, while chunkedKnown: no header it reads has
    // changed since (a header set, a reply's fields taken, the exchange reset).
    bool chunkedKnown = false;
    bool chunkedOfRead = false;
    bool routeAuthorization = false;  // takeRoute put the proxy's credentials in headers
    bool replyBoundHit = false;       // the last read stopped at max-reply-size
    bool lengthOverrunNoted = false;  // the last read ran past the reply's Content-Length
    std::uint64_t overrunLength = 0;  // that Content-Length
    BodyWatcher* bodyWatcher = nullptr;
    std::unique_ptr<ChunkJoiner> joiner;  // the chunks of the last read, if joined
    ResponseParser* reading = nullptr;    // the framing of the read under way, once it took a piece
    bool keepFit = false;                 // the last read left the connection fit to keep
    bool replyWhole = false;              // the last read ended with a reply whole by framing
    std::int32_t serverIdle = -1;         // the last reply's Keep-Alive timeout
    std::string notKeptWhy;
    std::size_t bytesWritten = 0;  // of the last request
    bool onKeptStream = false;
    ExchangeTimings timings;
    std::chrono::steady_clock::time_point startedAt{};
    double secondsSinceStart() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
    }

    // After a read that ended (result r; byFraming: complete by its framing), with keep-alive
    // set: judges whether the connection may be kept; bytes after the reply fail the read.
    long long judgeKeeping(long long r, bool byFraming, const ResponseParser& framing,
                           const std::string& text);
};

// The connection class for a URL's kind: HTTPURLConnection for Http, HTTPSURLConnection
// for Https, nullptr for Other. The caller owns the result; the URL must outlive it.
PLX_API URLConnection* openConnection(const URL& url);

}  // namespace PLX
