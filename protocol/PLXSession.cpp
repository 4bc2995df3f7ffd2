#include "protocol/PLXSession.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <utility>

#include "platform/Seams.h"
#include "transport/HttpSyntax.h"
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

// Room reserved for the raw response, so that typical replies are read without regrowing.
constexpr std::size_t kRawResponseReserve = 16 * 1024;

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
}

void PLXSession::setCharset(const std::string& name) {
    if (!name.empty()) {
        contentType = "text/xml; charset=" + name;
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
    try {
        // Inside the try: making a connection allocates, and nothing may escape post.
        const platform::Seams& seams = *settings.seams;
        ConnectionPtr connection(seams.openConnection ? seams.openConnection(url)
                                                      : openConnection(url));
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
        connection->setMethod(method);
        connection->setVersion("1.1");
        connection->setHeader("Content-Type", contentType.empty() ? "text/xml" : contentType);
        connection->setHeader("Host", hostHeader);
        // A cookie whose Max-Age ran out since it came is not sent.
        cookies.dropExpired(std::time(nullptr));
        connection->setCookieJar(cookies);
        connection->setHeader("Connection", "close");
        connection->setHeader("User-Agent", "PLX Client");

        std::string body;
        body.reserve(bodyPrefix.size() + request.size());
        body.append(bodyPrefix).append(request);
        const std::size_t contentLength = body.size();
        connection->setContent(std::move(body));
        connection->setHeader("Content-Length", std::to_string(contentLength));

        // A fresh buffer: one grown by an earlier large reply is not kept.
        std::string().swap(rawResponse);
        rawResponse.reserve(kRawResponseReserve);
        connection->setSettings(settings);
        // A long chunked reply is decoded as it arrives; a failed read still leaves the raw
        // response.
        connection->setJoinChunksWhileReading(true);
        connection->setBodyWatcher(bodyWatcher);
        connection->setTimeoutSeconds(ConnectionSettings::usableSeconds(settings.timeoutSeconds));

        if (connection->connect() != 0) {
            return fail(kFailed, FailureKind::Connect, "connect failed");
        }
        const int sent = connection->sendRequest();
        if (sent < 0) {
            const bool timedOut = sent == TransportTimedOut;
            return fail(timedOut ? kTimedOut : kFailed,
                        timedOut ? FailureKind::WaitTimeout : FailureKind::SendFailed,
                        "sending the request failed");
        }
        const long long read = connection->readResponse(rawResponse);
        if (read < 0) {
            // A reply cut by a reset may still say why (a proxy's 407 before it drops the
            // connection): parsing what came puts its status line first in the detail.
            if (read == TransportFailed && rawResponse.find("\r\n\r\n") != std::string::npos) {
                connection->parseResponse(rawResponse);
            }
            const bool timedOut = read == TransportTimedOut;
            return fail(timedOut ? kTimedOut : kFailed,
                        timedOut ? FailureKind::WaitTimeout : FailureKind::ReadFailed,
                        "reading the reply failed");
        }
        if (trace != nullptr) {
            trace->step("read " + std::to_string(read) + " bytes: " +
                        http::printableFirstLine(connection->responseStart(rawResponse)));
        }
        // The body is taken out of the raw response, not copied: after a success the session
        // holds nothing of the exchange but the reply it returns.
        if (connection->parseResponseInPlace(rawResponse) != 0) {
            return fail(kFailed, FailureKind::FramingFault,
                        "the reply could not be read as an HTTP response");
        }
        cookies = connection->getCookieJar();
        result = connection->takeContent();
        taken = true;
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
