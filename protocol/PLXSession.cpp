#include "protocol/PLXSession.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "platform/Seams.h"
#include "transport/ByteStream.h"
#include "transport/ConnectionAccess.h"
#include "transport/HttpSyntax.h"
#include "transport/KeptConnection.h"
#include "transport/URLConnection.h"

namespace PLX {

namespace {

constexpr const char* kFailed = kExchangeFailedText;
constexpr const char* kTimedOut = kExchangeTimedOutText;

// The decimal number a text of digits spells (for checking the error texts against their
// numbers).
constexpr std::int32_t digitsValue(const char* text) {
    std::int32_t value = 0;
    for (; *text != '\0'; ++text) {
        value = value * 10 + (*text - '0');
    }
    return value;
}
static_assert(digitsValue(kExchangeFailedText) == ExchangeFailed);
static_assert(digitsValue(kExchangeTimedOutText) == ExchangeTimedOut);

// The name and the default value of the Content-Type set on exchanges, made once: a literal
// would become a new string on each call.
const std::string kContentTypeName = "Content-Type";
const std::string kDefaultContentType = "text/xml";

// The room of a raw response left by a failed exchange that the next one reads into, at most.
constexpr std::size_t kRawResponseRoomKept = 16 * 1024;
// The room for a reply's body kept from one exchange to the next, at most.
constexpr std::size_t kReplyRoomKept = 64 * 1024;

// Every exchange ends with the connection closed and destroyed, whatever path it takes.
struct CloseAndDelete {
    void operator()(URLConnection* connection) const {
        connection->close();
        delete connection;
    }
};
using ConnectionPtr = std::unique_ptr<URLConnection, CloseAndDelete>;

}  // namespace

PLXSession::PLXSession(const std::string& serviceUrl)
    : url(serviceUrl), hostHeader(url.authority()) {
    settings.seams = platform::currentSeams();
}

PLXSession::~PLXSession() {
    if (loggedOn) {
        try {
            logoff();
        } catch (...) {
            // No memory for the logoff message: nothing may leave a destructor (post itself
            // never raises); the server ends the session on its own.
        }
    }
    // The kept connection, if any, closes with the holder.
}

void PLXSession::setSettings(const ConnectionSettings& s) {
    if (holdsKeptConnection()) {
        if (!s.keepAlive) {
            closeKeptConnection("keep-alive was switched off");
        } else if (!s.sameRoute(settings)) {
            closeKeptConnection("the settings of its route changed");
        }
    }
    settingsChanged = true;
    std::shared_ptr<const platform::Seams> held = std::move(settings.seams);
    settings = s;
    if (!settings.seams) {
        settings.seams = std::move(held);
    }
}

bool PLXSession::holdsKeptConnection() const {
    return kept && kept->held();
}

void PLXSession::closeKeptConnection(const char* why) {
    if (kept && kept->close()) {
        traceLine(std::string("kept connection closed: ") + why);
    }
}

void PLXSession::traceLine(const std::string& line) const {
    if (trace != nullptr) {
        trace->step(line);
    }
}

int PLXSession::openTransport(URLConnection& connection, bool& reused) {
    reused = false;
    if (settings.keepAlive && holdsKeptConnection()) {
        std::string why;
        const KeptConnection::Clock::time_point now = KeptConnection::now();
        std::unique_ptr<ByteStream> stream = kept->take(now, why);
        if (stream) {
            // The exchange starts with the taking of its kept connection.
            detail::ConnectionAccess::resumeFrom(connection, now);
            if (connection.resumeOn(std::move(stream), kept->route())) {
                reused = true;
                if (trace != nullptr) {
                    traceLine("reusing the kept connection (request " +
                              std::to_string(kept->uses + 1) + " on it)");
                }
                return 0;
            }
            why = "not of this connection's kind";
        }
        traceLine("kept connection " + why + ": closed, opening a new one");
    } else if (settings.keepAlive) {
        traceLine("opening a new connection");
    }
    if (kept) {
        kept->uses = 0;
    }
    return connection.connect();
}

void PLXSession::keepOrClose(URLConnection& connection, std::chrono::steady_clock::time_point now) {
    if (!settings.keepAlive) {
        return;
    }
    std::string why;
    if (connection.keepable()) {
        std::int32_t idle = settings.keepAliveIdleSeconds;
        const std::int32_t server = connection.serverKeepAliveSeconds();
        if (server >= 0 && server < idle) {
            idle = server;
        }
        std::unique_ptr<ByteStream> stream;
        if (idle <= 0) {
            why = "the server keeps no unused connection (Keep-Alive: timeout=0)";
        } else if (stream = connection.releaseStream(); stream) {
            if (!kept) {
                kept = std::make_unique<KeptConnection>();
            }
            const std::uint32_t uses = connection.resumed() ? kept->uses + 1 : 1;
            kept->keep(std::move(stream), connection.routeTaken(), idle, now);
            kept->uses = uses;
            if (trace != nullptr) {
                traceLine("connection kept for the next request (unused for up to " +
                          std::to_string(idle) + " s)");
            }
            return;
        } else {
            why = "this kind of connection is not kept";
        }
    }
    if (kept) {
        kept->uses = 0;
    }
    if (trace != nullptr) {
        if (why.empty()) {
            why = connection.notKeptReason();
        }
        traceLine("connection closed: " + (why.empty() ? std::string("the exchange failed") : why));
    }
}

void PLXSession::keepReplyRoom(std::string& room) {
    if (room.capacity() <= kReplyRoomKept) {
        if (idleConnection) {
            // The connection the next exchange runs on, most likely: the room goes there at once.
            detail::ConnectionAccess::lendBodyRoom(*idleConnection, room);
        } else if (room.capacity() > replyRoom.capacity()) {
            replyRoom = std::move(room);
        }
    }
    room.clear();
    replyRoom.clear();
}

void PLXSession::setCharset(const std::string& name) {
    if (!name.empty()) {
        contentType = "text/xml; charset=" + name;
        contentTypeKept = false;
    }
}

std::vector<std::string> PLXSession::getCookies() const {
    return cookies.list(std::time(nullptr));
}

std::string PLXSession::post(const std::string& request) {
    std::string result;
    failureKind = FailureKind::None;
    failureDetail.clear();
    taken = false;
    timings = ExchangeTimings();
    try {
        // Inside the try: making a connection allocates, and nothing may escape post.
        const platform::Seams& seams = *settings.seams;
        // The next exchange on a kept stream runs on the object of the one before it, whose
        // request needs only what changed; connections from a seam are made anew every time.
        const bool again =
            idleConnection && settings.keepAlive && holdsKeptConnection() && !seams.openConnection;
        ConnectionPtr connection;
        bool headersKept = false;  // Host, User-Agent and Connection as the last request set them
        if (again) {
            connection.reset(idleConnection.release());
            headersKept = connection->resetExchange();
        } else {
            idleConnection.reset();
            connection.reset(seams.openConnection ? seams.openConnection(url)
                                                  : openConnection(url));
        }
        if (!connection) {
            // No connection class for this scheme: nothing sent, nothing changed. For http and
            // https only a failed allocation gives none, which is a failed exchange.
            if (url.getKind() == URL::Other) {
                failureKind = FailureKind::AddressUnusable;
                failureDetail = "no connection for the scheme '" + url.getScheme() + "'";
                return result;
            }
            failureKind = FailureKind::OutOfMemory;
            failureDetail = "out of memory";
            return kFailed;
        }
        // Every failure below takes the connection's own kind and cause; a connection that
        // gives none (a test double) gets those of the step that failed.
        auto fail = [&](const char* code, FailureKind kind, const char* cause) {
            failureKind = connection->getFailureKind();
            failureDetail = connection->getFailureDetail();
            if (failureKind == FailureKind::None) {
                failureKind = kind;
            }
            if (failureDetail.empty()) {
                failureDetail = cause;
            }
            return std::string(code);
        };
        connection->setTrace(trace);
        if (!again) {
            // The object of the exchange before holds them as its first request set them.
            connection->setMethod(method);
            connection->setVersion("1.1");
        }
        if (!headersKept || !contentTypeKept) {
            connection->setHeader(kContentTypeName,
                                  contentType.empty() ? kDefaultContentType : contentType);
        }
        // A cookie whose Max-Age ran out since it came is not sent. Without cookies on either
        // side there is nothing to drop or copy.
        if (!cookies.empty()) {
            cookies.dropExpired(std::time(nullptr));
        }
        if (!cookies.empty() || !connection->getCookieJar().empty()) {
            connection->setCookieJar(cookies);
        }
        if (!headersKept) {
            connection->setHeader("Host", hostHeader);
            // A kept connection's requests carry no "Connection: close".
            if (!settings.keepAlive) {
                connection->setHeader("Connection", "close");
            }
            connection->setHeader("User-Agent", "PLX Client");
        }

        // The body is written once, where the request goes out (on the object of the exchange
        // before, into the room of that one).
        const std::size_t contentLength = bodyPrefix.size() + request.size();
        char* const body = detail::ConnectionAccess::roomForBody(*connection, contentLength);
        std::memcpy(body, bodyPrefix.data(), bodyPrefix.size());
        std::memcpy(body + bodyPrefix.size(), request.data(), request.size());
        char digits[24];
        const char* const digitsEnd =
            std::to_chars(digits, digits + sizeof digits, contentLength).ptr;
        detail::ConnectionAccess::setContentLength(
            *connection, std::string_view(digits, static_cast<std::size_t>(digitsEnd - digits)));

        // A buffer grown by an earlier large reply is not kept; the read makes the room the
        // reply needs (a body of declared length gets room of its own, which becomes the
        // content).
        if (rawResponse.capacity() > kRawResponseRoomKept) {
            std::string().swap(rawResponse);
        }
        rawResponse.clear();
        if (!again || settingsChanged) {
            connection->setSettings(settings);
        }
        // A long chunked reply is decoded as it arrives; a failed read still leaves the raw
        // response.
        connection->setJoinChunksWhileReading(true);
        detail::ConnectionAccess::setBodyApart(*connection, true);
        if (replyRoom.capacity() != std::string().capacity()) {
            detail::ConnectionAccess::lendBodyRoom(*connection, replyRoom);
        }
        connection->setBodyWatcher(bodyWatcher);
        connection->setTimeoutSeconds(ConnectionSettings::usableSeconds(settings.timeoutSeconds));

        // The exchange; the connection is then kept for the next one or closed.
        const auto exchange = [&]() -> std::string {
            bool reused = false;
            if (openTransport(*connection, reused) != 0) {
                return fail(kFailed, FailureKind::Connect, "connect failed");
            }
            int sent = connection->sendRequest();
            if (sent < 0 && reused && connection->requestBytesWritten() == 0) {
                // Nothing of the request left on the kept connection: it may go on a new one,
                // once.
                traceLine(
                    "kept connection failed before the request was written: closed, "
                    "opening a new one");
                connection->releaseStream();
                reused = false;
                if (kept) {
                    kept->uses = 0;
                }
                if (connection->connect() != 0) {
                    return fail(kFailed, FailureKind::Connect, "connect failed");
                }
                sent = connection->sendRequest();
            }
            // Once any byte of a request left on a kept connection, a failure before a whole
            // reply is the exchange's: the request is not sent again.
            auto keptFail = [&](const char* code, FailureKind kind, const char* fallback) {
                std::string r = fail(code, kind, fallback);
                if (reused && code == kFailed && !connection->replyEndedByFraming()) {
                    failureDetail +=
                        "; the kept connection closed after the request was sent, and the "
                        "request was not sent again";
                }
                return r;
            };
            if (sent < 0) {
                const bool timedOut = sent == TransportTimedOut;
                return keptFail(timedOut ? kTimedOut : kFailed,
                                timedOut ? FailureKind::WaitTimeout : FailureKind::SendFailed,
                                "sending the request failed");
            }
            const long long read = connection->readResponse(rawResponse);
            if (read < 0) {
                // A reply cut by a reset may still say why (a proxy's 407 before it drops the
                // connection): parsing what came puts its status line first in the detail.
                if (read == TransportFailed && rawResponse.find("\r\n\r\n") != std::string::npos &&
                    !connection->replyEndedByFraming()) {
                    connection->parseResponse(rawResponse);
                }
                const bool timedOut = read == TransportTimedOut;
                return keptFail(timedOut ? kTimedOut : kFailed,
                                timedOut ? FailureKind::WaitTimeout : FailureKind::ReadFailed,
                                "reading the reply failed");
            }
            if (trace != nullptr) {
                trace->step("read " + std::to_string(read) + " bytes: " +
                            http::printableFirstLine(connection->responseStart(rawResponse)));
            }
            // The body is taken out of the raw response, not copied: after a success the
            // session holds nothing of the exchange but the reply it returns.
            if (connection->parseResponseInPlace(rawResponse) != 0) {
                return keptFail(kFailed, FailureKind::FramingFault,
                                "the reply could not be read as an HTTP response");
            }
            if (!cookies.empty() || !connection->getCookieJar().empty()) {
                cookies = connection->getCookieJar();
            }
            taken = true;
            return connection->takeContent();
        };
        result = exchange();
        // One reading of the clock ends the timings and starts the kept connection's idle time.
        const KeptConnection::Clock::time_point finished = KeptConnection::now();
        timings = connection->finishTimings(finished);
        keepOrClose(*connection, finished);
        if (settings.keepAlive && holdsKeptConnection() && !seams.openConnection) {
            // It holds no stream now (the kept connection does): nothing to close.
            idleConnection.reset(connection.release());
            settingsChanged = false;
            contentTypeKept = true;
        }
    } catch (...) {
        // Only allocation can fail here; callers get a failed exchange, never an exception
        // (the destructor's logoff relies on that).
        failureKind = FailureKind::OutOfMemory;
        try {
            failureDetail = "out of memory";
        } catch (...) {
        }
        return kFailed;
    }
    return result;
}

std::string PLXSession::logon(const std::string& userName, const std::string& password,
                              bool localized) {
    cookies.clear();  // the logon request carries no cookie

    static constexpr const char kHead[] =
        "<TALVEX_PLX VERSION=\"1.0\"><Request Object=\"System\" Action=\"Logon\" UserName=\"";
    static constexpr const char kPassword[] = "\" Password=\"";
    static constexpr const char kLocalizedTrue[] = "\" LOCALIZED=\"TRUE";
    static constexpr const char kLocalizedFalse[] = "\" LOCALIZED=\"FALSE";
    static constexpr const char kTail[] = "\"></Request></TALVEX_PLX>";

    std::string message;
    message.reserve(sizeof kHead + userName.size() + sizeof kPassword + password.size() +
                    sizeof kLocalizedFalse + sizeof kTail);
    message.append(kHead)
        .append(userName)
        .append(kPassword)
        .append(password)
        .append(localized ? kLocalizedTrue : kLocalizedFalse)
        .append(kTail);

    std::string reply = post(message);
    loggedOn = true;
    return reply;
}

std::string PLXSession::logoff() {
    std::string reply = post(
        "<TALVEX_PLX VERSION=\"1.0\"><Request Object=\"System\" "
        "Action=\"Logoff\"></Request></TALVEX_PLX>");
    loggedOn = false;
    return reply;
}

}  // namespace PLX
