#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../platform/Export.h"
#include "../transport/ConnectionSettings.h"
#include "../transport/CookieJar.h"
#include "../transport/FailureKind.h"
#include "../transport/URL.h"
#include "../transport/URLConnection.h"

namespace platform {
struct Seams;
}

namespace PLX {

class KeptConnection;

// Error numbers post returns, as their decimal text, in place of a reply. The values are
// fixed: hosts and exchange logs see them, and the server session reads the number back.
enum ExchangeError : std::int32_t {
    ExchangeFailed = 10001,    // the exchange failed
    ExchangeTimedOut = 10002,  // a wait of the exchange reached the time-out
};
// The texts post returns for ExchangeFailed and ExchangeTimedOut.
inline constexpr const char kExchangeFailedText[] = "10001";
inline constexpr const char kExchangeTimedOutText[] = "10002";

// The API-level session with one PLX server: each message becomes one HTTP POST on a new
// connection (with the setting keep-alive, on the connection kept from the last exchange
// while it is fit for reuse; a request is never written twice); logon and logoff messages;
// session cookies carried from one exchange to the next. Failures never raise: post returns
// kExchangeFailedText or kExchangeTimedOutText in place of a reply, and an empty text when no
// connection class serves the scheme. Used by one thread at a time.
class PLX_API PLXSession {
  public:
    // serviceUrl: the full address of the XML service, e.g. "http://host/plx/XmlService".
    explicit PLXSession(const std::string& serviceUrl);
    // Sends the logoff message first when loggedOn is still set (its reply is discarded).
    virtual ~PLXSession();
    PLXSession(const PLXSession&) = delete;
    PLXSession& operator=(const PLXSession&) = delete;

    // One exchange; returns the response body, one of the two error texts, or "" (see above).
    std::string post(const std::string& request);
    // userName and password must already be escaped for an XML attribute (escapeXml).
    // Sets loggedOn whatever the reply.
    std::string logon(const std::string& userName, const std::string& password, bool localized);
    // Clears loggedOn whatever the reply.
    std::string logoff();

    // The settings every later exchange follows; each connection gets a copy. A kept
    // connection is closed when the route changes (address family, proxy, TLS trust, client
    // certificate) or keep-alive is switched off. Settings without seams keep the session's own.
    void setSettings(const ConnectionSettings& s);
    const ConnectionSettings& getSettings() const { return settings; }
    // The per-wait time-out alone, stored as given; post uses it when it is 1..3599, else 30
    // seconds.
    void setTimeout(std::int32_t seconds) { settings.timeoutSeconds = seconds; }
    // Non-empty name: Content-Type becomes "text/xml; charset=NAME". Empty: unchanged.
    void setCharset(const std::string& name);
    // Text put in front of every request body; empty switches it off.
    void setBodyPrefix(const std::string& prefix) { bodyPrefix = prefix; }

    // Closes the kept connection, if one is held; the trace hears why.
    void closeKeptConnection(const char* why);
    // Whether a connection is kept for the next exchange.
    bool holdsKeptConnection() const;

    bool isLoggedOn() const { return loggedOn; }
    void setLoggedOn(bool value) { loggedOn = value; }

    // What kind of failure the last post (logon, logoff) came to: the connection's
    // (URLConnection::getFailureKind), AddressUnusable when no connection class serves the
    // scheme, OutOfMemory; None after a success. The error text post returned is made from it
    // and from the step that failed.
    FailureKind getFailureKind() const { return failureKind; }
    // One line on why: the connection's failure detail (URLConnection::getFailureDetail);
    // empty after a success.
    const std::string& getFailureDetail() const { return failureDetail; }
    // The observer of the steps of every later exchange; nullptr for none. Not owned: it must
    // outlive its use.
    void setTrace(ExchangeTrace* t) { trace = t; }
    // The watcher of the body of every later reply while it is read (URLConnection's
    // setBodyWatcher); nullptr for none. Not owned: it must outlive its use.
    void setBodyWatcher(BodyWatcher* w) { bodyWatcher = w; }
    // True when the last post returned the body of a reply (not an error text): then what the
    // body watcher saw of that exchange is the start of it.
    bool replyTaken() const { return taken; }

    // The times and byte counts of the last post's exchange (all 0 when no connection was
    // made for it).
    const ExchangeTimings& getTimings() const { return timings; }

    const URL& getUrl() const { return url; }
    // The session's cookies as "name=value" texts, those whose Max-Age has run out left out.
    std::vector<std::string> getCookies() const;
    // After a failed exchange, the raw HTTP response as far as it was read; after a successful
    // one empty, since its body was moved on as the reply.
    const std::string& getRawResponse() const { return rawResponse; }
    // Room for the body of a later reply: the room of a text its caller is done with (room
    // is left empty, its text dropped). A reply of declared length is then read into it
    // without making room of its own; room over 64 KiB is not kept.
    void keepReplyRoom(std::string& room);

  private:
    CookieJar cookies;  // carried between exchanges with each cookie's expiry
    bool loggedOn = false;
    URL url;
    std::string hostHeader;  // the "Host" of every request: the URL's authority
    std::string contentType;
    std::string bodyPrefix;
    std::string method = "POST";
    // Its seams are never empty: those in force when the session was made, or those of the
    // settings set since; connections come from their openConnection (PLX::openConnection
    // when empty).
    ConnectionSettings settings;
    ExchangeTrace* trace = nullptr;
    BodyWatcher* bodyWatcher = nullptr;
    bool taken = false;
    FailureKind failureKind = FailureKind::None;
    std::string failureDetail;
    std::string rawResponse;
    std::string replyRoom;  // keepReplyRoom's, until the next exchange takes it
    ExchangeTimings timings;
    std::unique_ptr<KeptConnection> kept;  // made with the first kept connection
    // The connection object of the exchange whose stream was kept, run again (resetExchange)
    // for the next exchange on that stream; its settings are those of the session unless
    // settingsChanged.
    std::unique_ptr<URLConnection> idleConnection;
    bool settingsChanged = false;
    bool contentTypeKept = false;  // idleConnection's headers hold contentType as it is now

    // Opens the exchange's transport: on the kept connection when it is fit, else anew. 0 or
    // the connect's result; reused tells which.
    int openTransport(URLConnection& connection, bool& reused);
    // After the exchange, which ended at now: keeps the connection's stream for the next one,
    // or closes it.
    void keepOrClose(URLConnection& connection, std::chrono::steady_clock::time_point now);
    void traceLine(const std::string& line) const;
};

}  // namespace PLX
