#include "session/HTTPSession.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <string_view>
#include <utility>

#include "platform/ExpatSaxReader.h"
#include "platform/Process.h"
#include "platform/Seams.h"
#include "platform/Utf.h"
#include "protocol/PLXSession.h"
#include "response/FailedStatusScan.h"
#include "response/PLXParseXMLResponse.h"
#include "session/ExchangeLog.h"
#include "session/MemoryLog.h"
#include "session/SecretMask.h"
#include "session/ServiceAddress.h"
#include "session/TextNumber.h"
#include "text/MessageText.h"
#include "text/XmlText.h"
#include "transport/HttpSyntax.h"
#include "transport/ProxyRoute.h"
#include "transport/TlsClientContext.h"

// The request flow of a session: the envelope, the exchange through the protocol session,
// the reply's pre-check and parse, and the judgement that becomes the request's result. The
// service address (ServiceAddress), the masking of secrets (SecretMask), the exchange log
// (ExchangeLog) and the memory log (MemoryLog) live beside it.

namespace {

constexpr std::string_view kEnvelopeStart = "<TALVEX_PLX VERSION='1.0'>";
constexpr std::string_view kEnvelopeEnd = "</TALVEX_PLX>";
constexpr std::string_view kLogoffRequest = "<REQUEST OBJECT='SYSTEM' ACTION='LOGOFF'/>";
constexpr std::string_view kTimedOutRecord = "PLX API call response timed out";
constexpr std::size_t kHtmlPreviewBytes = 500;

std::string_view orEmpty(const char* text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// The number that the first five bytes of a reply give (PLX::ExchangeFailed,
// PLX::ExchangeTimedOut).
std::int32_t replyCode(std::string_view reply) {
    reply = reply.substr(0, 5);
    for (const char c : reply) {
        if (c == '<') {
            return 0;  // an XML reply: no number
        }
        if (c != ' ' && (c < '\t' || c > '\r')) {
            break;
        }
    }
    return readTextNumber(reply);
}

// The message of an exchange that got no reply, by its kind: one text for each thing the user
// must do differently; the connection failed, timed out or was cut share message 376.
MessageNumber noReplyMessage(PLX::FailureKind kind) {
    switch (kind) {
        case PLX::FailureKind::NameLookup:
            return kMsgNameNotFound;
        case PLX::FailureKind::CertificateNotTrusted:
            return kMsgCertificateNotTrusted;
        case PLX::FailureKind::TlsHandshake:
            return kMsgTlsFailed;
        case PLX::FailureKind::TrustFileUnreadable:
            return kMsgTrustFileUnreadable;
        case PLX::FailureKind::ProxyUnreachable:
            return kMsgProxyUnreachable;
        case PLX::FailureKind::ProxyRefused:
            return kMsgProxyRefused;
        case PLX::FailureKind::ProxyAuthentication:
            return kMsgProxyCredentials;
        case PLX::FailureKind::HttpStatus:
            return kMsgHttpStatus;
        case PLX::FailureKind::ReplyTooLarge:
            return kMsgReplyTooLarge;
        case PLX::FailureKind::FramingFault:
            return kMsgHttpUnreadable;
        default:
            return kMsgNoReply;
    }
}

bool isSessionLevelCode(std::int32_t code) {
    switch (code) {
        case 1201:
        case 1300:
        case 1314:
        case 29001:
        case 29002:
        case 29003:
            return true;
        default:
            return false;
    }
}

// Length of the XML prolog at the start of a reply: a byte-order mark or white space, then
// an XML declaration up to and including its ">", unless that ">" is the last byte. 0 when
// the reply does not begin so: a "<?xml" further in is the reply's own text.
std::size_t prologLength(std::string_view text) {
    std::size_t p = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    while (p < text.size() &&
           (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n')) {
        ++p;
    }
    // Five bytes compared in place: a call to compare costs more than the test.
    if (text.size() - p < 5 || text[p] != '<' || text[p + 1] != '?' || text[p + 2] != 'x' ||
        text[p + 3] != 'm' || text[p + 4] != 'l') {
        return 0;
    }
    const std::size_t gt = text.find('>', p);
    return gt != std::string_view::npos && gt + 1 < text.size() ? gt + 1 : 0;
}

}  // namespace

struct HTTPSession::StatusWatch : PLX::BodyWatcher {
    void bodyGrew(std::string_view body) override { scan.advance(body, false); }
    FailedStatusScan scan;
    // The room the requests' envelopes are built in, kept from one request to the next (a
    // request is often as large as the one before); in use while a request runs.
    std::string envelope;
    bool envelopeInUse = false;
};

namespace {

constexpr std::size_t kEnvelopeRoomKept = 64 * 1024;

// The envelope of one request: the session's room, or one of its own for a request made while
// another runs (from a trace). A room grown past kEnvelopeRoomKept is given back afterwards.
class EnvelopeRoom {
  public:
    EnvelopeRoom(std::string& room, bool& roomInUse)
        : inUse(roomInUse ? nullptr : &roomInUse), envelope(inUse != nullptr ? room : own) {
        if (inUse != nullptr) {
            *inUse = true;
        }
    }
    ~EnvelopeRoom() {
        if (inUse != nullptr) {
            *inUse = false;
            if (envelope.capacity() > kEnvelopeRoomKept) {
                std::string().swap(envelope);
            }
        }
    }
    EnvelopeRoom(const EnvelopeRoom&) = delete;
    EnvelopeRoom& operator=(const EnvelopeRoom&) = delete;

  private:
    std::string own;
    bool* inUse;

  public:
    std::string& envelope;
};

}  // namespace

struct HTTPSession::MaskingTrace : PLX::ExchangeTrace {
    explicit MaskingTrace(const HTTPSession& session) : session(session) {}
    void step(const std::string& line) override {
        if (host != nullptr) {
            host->step(session.maskSecrets(line));
        }
    }
    const HTTPSession& session;
    PLX::ExchangeTrace* host = nullptr;
};

HTTPSession::HTTPSession(const char* serverAddress, const char* userName, const char* password,
                         bool useHttps, bool logonMode)
    : HTTPSession(serverAddress, userName, password, useHttps, logonMode,
                  PLX::ConnectionSettings()) {}

std::string HTTPSession::libraryVersions() {
    return std::string("libplxclient ") + PLX_VERSION_TEXT + ", " + PLX::tls::libraryVersion() +
           ", libexpat " + platform::expatVersion();
}

bool HTTPSession::addressImpliesHttps(std::string_view serverAddress) {
    return service_address::impliesHttps(serverAddress);
}

HTTPSession::HTTPSession(const char* serverAddress, const char* userName, const char* password,
                         bool useHttps, bool logonMode, const PLX::ConnectionSettings& settings)
    : logonMode(logonMode) {
    secrets = std::make_unique<SecretMask>();
    exchangeLog = std::make_unique<ExchangeLog>(*secrets);
    memoryLog = std::make_unique<platform::LogFile>();
    this->userName = escapeXml(orEmpty(userName));
    this->password = escapeXml(orEmpty(password));
    secrets->setPassword(orEmpty(password), this->password);

    composeServiceAddress(std::string(orEmpty(serverAddress)), serverHost, serviceUrl);

    xmlEncodingName = readXmlEncoding();
    xmlDeclarationText = xmlDeclaration();

    // An https:// address means HTTPS whatever the flag says: the host wrote it, and the
    // logon must not go out in clear. The flag turns HTTPS on for any other address.
    this->useHttps = useHttps || addressImpliesHttps(orEmpty(serverAddress));
    serviceUrl.insert(0, this->useHttps ? u"https://" : u"http://");
    // A control character, a blank or DEL in the host or the path (CR LF from a host's
    // configuration, "DefaultInstance = prod") would go into the request line and the Host
    // header as it stands: such an address fails every request instead
    // (the place of the character is counted in the whole address, scheme included).
    unusableAddressReason = service_address::unusableReason(serviceUrl);
    const std::string serviceUrlUtf8 = platform::utf16ToUtf8(serviceUrl);

    maskingTrace = std::make_unique<MaskingTrace>(*this);
    protocolSession = std::make_unique<PLX::PLXSession>(serviceUrlUtf8);
    statusWatch = std::make_unique<StatusWatch>();
    protocolSession->setBodyWatcher(statusWatch.get());
    protocolSession->setCharset(xmlEncodingName);
    protocolSession->setBodyPrefix(xmlDeclarationText);
    protocolSession->setSettings(settings);
    noteProxySecrets();

    switchMemoryLogOn();

    parser = std::make_unique<PLXParseXMLResponse>(serviceUrlUtf8);
}

HTTPSession::~HTTPSession() {
    if (logonMode) {
        try {
            endSession();
        } catch (...) {
            // Nothing may leave a destructor; the logoff is best effort.
        }
    }
    // The protocol session logs off on its own while it is still marked logged on.
    protocolSession.reset();
    parser.reset();
    if (memoryLog->isOpen()) {
        memoryLog->close();
    }
    // An exchange log still open here is closed by its stream, without the closing marker.
}

// ---------------------------------------------------------------------------------------
// Address composition (ServiceAddress)

void HTTPSession::composeServiceAddress(const std::string& serverAddress, std::string& serverHost,
                                        std::u16string& serviceUrl) {
    service_address::compose(serverAddress, serverHost, serviceUrl);
}

std::u16string HTTPSession::instancePath() {
    return service_address::instancePath();
}

void HTTPSession::setExchangeTrace(PLX::ExchangeTrace* trace) {
    maskingTrace->host = trace;
    protocolSession->setTrace(trace != nullptr ? maskingTrace.get() : nullptr);
}

void HTTPSession::setConnectionSettings(const PLX::ConnectionSettings& settings) {
    protocolSession->setSettings(settings);
    noteProxySecrets();
}

const PLX::ExchangeTimings& HTTPSession::getExchangeTimings() const {
    return protocolSession->getTimings();
}

const PLX::ConnectionSettings& HTTPSession::getConnectionSettings() const {
    return protocolSession->getSettings();
}

bool HTTPSession::setConnectionSetting(std::string_view name, std::string_view value,
                                       std::string* why) {
    PLX::ConnectionSettings changed = protocolSession->getSettings();
    if (!changed.set(name, value, why)) {
        return false;
    }
    protocolSession->setSettings(changed);
    noteProxySecrets();
    return true;
}

// ---------------------------------------------------------------------------------------
// Secrets (SecretMask)

std::string HTTPSession::maskSecrets(std::string_view text) const {
    return secrets->masked(text);
}

void HTTPSession::noteProxySecrets() {
    // The route is chosen again only when a text it is chosen from changed: the settings
    // "proxy" and "noproxy" and the environment variables ProxyRoute::select reads for this
    // URL, read as it reads them. The check compares them with the texts kept, copying
    // nothing.
    const PLX::ConnectionSettings& settings = protocolSession->getSettings();
    const auto either = [](const char* first, const char* second) {
        const char* v = std::getenv(first);
        return v == nullptr && second != nullptr ? std::getenv(second) : v;
    };
    const char* address = nullptr;
    if (settings.proxySet) {
        address = settings.proxy.c_str();
    } else if (protocolSession->getUrl().getKind() == PLX::URL::Https) {
        address = either("https_proxy", "HTTPS_PROXY");
    } else {
        address = either("http_proxy", nullptr);
    }
    const char* inputs[SecretMask::kProxyInputs] = {settings.proxySet ? "" : nullptr, address,
                                                    nullptr};
    std::size_t count = 2;
    if (address != nullptr && *address != '\0') {
        inputs[count++] =
            settings.noproxySet ? settings.noproxy.c_str() : either("no_proxy", "NO_PROXY");
    }
    if (secrets->sameProxyInputs(inputs, count)) {
        return;
    }
    const PLX::ProxyRoute route = PLX::ProxyRoute::select(protocolSession->getUrl(), settings);
    secrets->noteProxyAuthorization(route.authorization());
    secrets->keepProxyInputs(inputs, count);
}

// ---------------------------------------------------------------------------------------
// Requests

bool HTTPSession::executeRequest(const std::u16string& requestText, bool recordRequest) {
    EnvelopeRoom room(statusWatch->envelope, statusWatch->envelopeInUse);
    try {
        // The envelope's own pieces are ASCII, so converting the host's text alone gives the
        // same bytes as converting the whole envelope: it is converted in place between them.
        const std::size_t length = platform::utf8Length(requestText);
        room.envelope.resize(kEnvelopeStart.size() + length + kEnvelopeEnd.size());
        char* out = room.envelope.data();
        kEnvelopeStart.copy(out, kEnvelopeStart.size());
        platform::utf16ToUtf8(requestText, out + kEnvelopeStart.size());
        kEnvelopeEnd.copy(out + kEnvelopeStart.size() + length, kEnvelopeEnd.size());
    } catch (...) {
        // The previous request's server error code stays, as nothing was sent.
        last.accepted = false;
        last.message = 0;
        failWithRaisedError(last);
        return false;
    }
    return execute(room.envelope, recordRequest);
}

bool HTTPSession::executeRequest(const std::string& requestTextUtf8, bool recordRequest) {
    EnvelopeRoom room(statusWatch->envelope, statusWatch->envelopeInUse);
    try {
        // Written over the room's text of the last request, mostly of this size already: the
        // envelope's own pieces are copied by the compiler, the host's text by one call.
        const std::size_t length =
            kEnvelopeStart.size() + requestTextUtf8.size() + kEnvelopeEnd.size();
        if (room.envelope.size() != length) {
            room.envelope.resize(length);
        }
        char* out = room.envelope.data();
        kEnvelopeStart.copy(out, kEnvelopeStart.size());
        requestTextUtf8.copy(out + kEnvelopeStart.size(), requestTextUtf8.size());
        kEnvelopeEnd.copy(out + kEnvelopeStart.size() + requestTextUtf8.size(),
                          kEnvelopeEnd.size());
    } catch (...) {
        // The previous request's server error code stays, as nothing was sent.
        last.accepted = false;
        last.message = 0;
        failWithRaisedError(last);
        return false;
    }
    return execute(room.envelope, recordRequest);
}

void HTTPSession::noteProxySecretsNow() {
    try {
        noteProxySecrets();
    } catch (...) {
        // Out of memory: the forms noted before still hold.
    }
}

void HTTPSession::RequestResult::clear() {
    accepted = false;
    message = 0;
    kind = PLX::FailureKind::None;
    errorText.clear();
    failureDetail.clear();
    serverErrorCode.clear();
    replyFailed = false;
    replyFailureMessage.clear();
}

bool HTTPSession::execute(const std::string& envelope, bool recordRequest) {
    last.clear();  // forgotten while the request runs
    RequestResult result = run(envelope, recordRequest);
    try {
        // An accepted reply leaves most texts empty: nothing to mask, no call.
        for (std::string* text : {&result.errorText, &result.failureDetail, &result.serverErrorCode,
                                  &result.replyFailureMessage}) {
            if (!text->empty()) {
                secrets->maskIn(*text);
            }
        }
    } catch (...) {
        // Out of memory: nothing that could hold a secret is shown.
        result.errorText.clear();
        result.failureDetail.clear();
        result.serverErrorCode.clear();
        result.replyFailureMessage.clear();
    }
    last = std::move(result);
    return last.accepted;
}

HTTPSession::RequestResult HTTPSession::run(const std::string& envelope, bool recordRequest) {
    RequestResult result;
    const bool loggingOn = logonMode && !logonDone;
    try {
        if (!unusableAddressReason.empty()) {
            failUnusableAddress(envelope, recordRequest, result);
            return result;
        }
        exchange(envelope, recordRequest, loggingOn, result);
    } catch (...) {
        failWithRaisedError(result);
        return result;
    }

    if (memoryLog->isOpen()) {
        writeMemoryRecord();
    }

    try {
        judgeReply(loggingOn, result);
    } catch (...) {
        // The reply is in the exchange log already: the failure is only described.
        describeRaisedError(false, result);
        return result;
    }
    if (result.accepted && loggingOn) {
        logonDone = true;
    }
    return result;
}

void HTTPSession::failUnusableAddress(const std::string& envelope, bool recordRequest,
                                      RequestResult& result) {
    noteProxySecretsNow();
    if (recordRequest && exchangeLog->isOpen()) {
        exchangeLog->writeRequest(envelope);
        noteExchangeLogWrite();
    }
    std::string date;
    std::string time;
    platform::localDateAndTime(date, time);
    result.kind = PLX::FailureKind::AddressUnusable;
    result.message = kMsgNoReply;
    result.errorText = messageText(kMsgNoReply, {date, time, serverHost});
    result.failureDetail = unusableAddressReason;
    if (exchangeLog->isOpen()) {
        exchangeLog->writeResponse(result.errorText);
        noteExchangeLogWrite();
    }
    if (memoryLog->isOpen()) {
        writeMemoryRecord();
    }
}

void HTTPSession::failWithRaisedError(RequestResult& result) {
    describeRaisedError(true, result);
    if (memoryLog->isOpen()) {
        writeMemoryRecord();
    }
}

void HTTPSession::describeRaisedError(bool recordIt, RequestResult& result) {
    result.accepted = false;
    result.errorText.clear();
    result.failureDetail.clear();
    result.kind = PLX::FailureKind::Internal;
    try {
        result.failureDetail = "the request failed inside the library";
        if (std::current_exception()) {
            try {
                throw;
            } catch (const std::bad_alloc&) {
                result.kind = PLX::FailureKind::OutOfMemory;
                result.failureDetail += ": out of memory";
            } catch (const std::exception& e) {
                result.failureDetail += std::string(": ") + e.what();
            } catch (...) {
            }
        }
        result.message = kMsgRequestError;
        result.errorText = messageText(kMsgRequestError, {platform::utf16ToUtf8(serviceUrl)});
        if (recordIt && exchangeLog->isOpen()) {
            exchangeLog->writeResponse(result.errorText);
            noteExchangeLogWrite();
        }
    } catch (...) {
        // Out of memory while describing the failure: the result is still false.
    }
}

void HTTPSession::exchange(const std::string& envelope, bool recordRequest, bool loggingOn,
                           RequestResult& result) {
    // The seams of the settings: those in force when the session was made, or the settings'.
    const PLX::ConnectionSettings& settings = protocolSession->getSettings();
    const platform::Seams& seams = *settings.seams;
    // The proxy follows the environment of the moment, and so do the forms of its credentials
    // that are masked. An exchange on the kept connection takes the route that connection was
    // made with, so where nothing is shown while it runs (no trace, no request record), the
    // environment is read after it, and only when it made a new connection.
    const bool readAfter = settings.keepAlive && protocolSession->holdsKeptConnection() &&
                           !seams.post && !seams.openConnection && maskingTrace->host == nullptr &&
                           !(recordRequest && exchangeLog->isOpen());
    if (!readAfter) {
        noteProxySecretsNow();
    }
    if (recordRequest && exchangeLog->isOpen()) {
        exchangeLog->writeRequest(envelope);
        noteExchangeLogWrite();
    }

    FailedStatusScan& scan = statusWatch->scan;
    scan.reset();
    std::string received = loggingOn    ? protocolSession->logon(userName, password, localizedLogon)
                           : seams.post ? seams.post(*protocolSession, envelope)
                                        : protocolSession->post(envelope);
    if (readAfter && !protocolSession->getTimings().reused) {
        noteProxySecretsNow();
    }

    // The pre-check runs in the same pass as the search for a zero byte: a reply can be
    // megabytes long, and each pass over it costs. Most of it ran while the reply was read;
    // what it saw is the start of a reply taken, and of nothing else. Zero bytes that end the
    // reply are a terminator some servers send, and are dropped; no XML reply holds one
    // anywhere else (a UTF-16 reply does), so such a reply is kept whole and not accepted.
    if (!protocolSession->replyTaken()) {
        scan.reset();
    }
    scan.advance(received, true);
    const std::size_t failedStatus = scan.failedAt();
    hasZeroByte = false;
    if (scan.length() < received.size()) {
        if (received.find_first_not_of('\0', scan.length()) == std::string::npos) {
            received.resize(scan.length());
        } else {
            hasZeroByte = true;
        }
    }
    responseText = std::move(received);
    // What received holds now (the last reply's room) goes back to the protocol session for
    // the next reply's body.
    protocolSession->keepReplyRoom(received);
    responseStart = prologLength(responseText);

    // The first failed status lies in the reply the parser gets unless it starts in the
    // prolog; then the parser looks at the rest on its own.
    if (hasZeroByte) {
        parser->Parse(std::string_view(), false);  // forgets the previous reply's answers
    } else if (failedStatus == std::string_view::npos || failedStatus >= responseStart) {
        parser->Parse(reply(), failedStatus != std::string_view::npos);
    } else {
        parser->Parse(reply());
    }

    // Without a failed response there is no error code (most replies): none is asked for.
    if (parser->GetFailedResponseCount() > 0) {
        std::string path;
        result.serverErrorCode = parser->GetFirstErrorCode(path);
    }

    if (exchangeLog->isOpen()) {
        exchangeLog->writeResponse(replyCode(reply()) == PLX::ExchangeTimedOut ? kTimedOutRecord
                                                                               : reply());
        noteExchangeLogWrite();
    }
}

void HTTPSession::judgeReply(bool loggingOn, RequestResult& result) {
    // The date and time of a failure's text are made only on the way to one: an accepted
    // reply makes no texts.
    // No reply: the exchange failed, of the kind the protocol session says. A reply that is
    // itself one of the protocol session's error numbers counts as none as well.
    const bool exchangeFailed = !protocolSession->replyTaken() &&
                                protocolSession->getFailureKind() != PLX::FailureKind::None;
    const std::int32_t code = exchangeFailed ? 0 : replyCode(reply());
    if (exchangeFailed || code == PLX::ExchangeFailed || code == PLX::ExchangeTimedOut) {
        // The server may have ended the session, so the protocol session sends no logoff of
        // its own for it.
        protocolSession->setLoggedOn(false);
        if (exchangeFailed) {
            result.kind = protocolSession->getFailureKind();
            result.failureDetail = protocolSession->getFailureDetail();
        } else {
            result.kind = code == PLX::ExchangeTimedOut ? PLX::FailureKind::WaitTimeout
                                                        : PLX::FailureKind::ReadFailed;
        }
        if (result.failureDetail.empty()) {
            result.failureDetail = "the exchange failed";
        }
        std::string date;
        std::string time;
        platform::localDateAndTime(date, time);
        result.message = noReplyMessage(result.kind);
        result.errorText = messageText(result.message, {date, time, serverHost});
        return;
    }
    // A reply arrived but is not an API reply: the server answered, so the session it holds
    // stays as it was.
    const auto notApiReply = [&](std::string detail) {
        result.failureDetail = std::move(detail);
        std::string date;
        std::string time;
        platform::localDateAndTime(date, time);
        result.kind = PLX::FailureKind::NotAnApiReply;
        result.message = kMsgNotApiReply;
        result.errorText = messageText(kMsgNotApiReply, {date, time, serverHost});
    };
    if (hasZeroByte) {
        notApiReply("the reply holds a zero byte before its end, which no XML reply does");
        return;
    }
    if (parser->IsHTMLResponse()) {
        result.failureDetail = "the server sent an HTML page instead of an API reply";
        result.kind = PLX::FailureKind::NotAnApiReply;
        const std::string_view text = reply();
        result.message = kMsgHtmlReply;
        result.errorText =
            messageText(kMsgHtmlReply, {secrets->maskedPrefix(text, kHtmlPreviewBytes)});
        if (text.size() > kHtmlPreviewBytes) {
            result.errorText += "...";
        }
        return;
    }
    // A refusal the reader recorded counts even where the reply breaks off after it; without
    // a failed response there is none.
    const bool anyFailed = parser->GetFailedResponseCount() > 0;
    if (anyFailed) {
        std::string errorCode;
        std::string path;
        const bool refused = !isAcceptedReply(errorCode, path);
        // A logon is accepted only without any failed response, whatever its error and where.
        const bool logonRefused = loggingOn;
        if (refused || logonRefused) {
            std::string date;
            std::string time;
            platform::localDateAndTime(date, time);
            result.message = isPasswordRefusal() ? kMsgPasswordRefused : kMsgRefused;
            result.kind = result.message == kMsgPasswordRefused ? PLX::FailureKind::PasswordRefused
                                                                : PLX::FailureKind::RefusedByServer;
            result.errorText = messageText(result.message, {date, time});
            const std::string message = parser->GetFirstErrorMessage(path);
            const std::string what = refused ? "the request" : "the logon";
            if (errorCode.empty()) {
                result.failureDetail =
                    "the server refused " + what + " (a response with a failed status)";
            } else {
                result.failureDetail =
                    "the server refused " + what + " with error " + errorCode +
                    (message.empty() || message == errorCode ? "" : ": " + message);
            }
            return;
        }
    }
    if (!parser->HasElement()) {
        notApiReply(reply().empty() ? "the reply is empty"
                                    : "the reply does not begin with an XML element");
        return;
    }
    if (parser->ReaderFailed()) {
        notApiReply("the reply is not an XML document that can be read: " +
                    parser->GetReadFailure());
        return;
    }
    if (!parser->IsApiReply()) {
        const std::string root = PLX::http::printableFirstLine(parser->GetRootName());
        if (!parser->HasApiRoot()) {
            notApiReply("the reply's root element is <" + root + ">, not <" +
                        std::string(PLXParseXMLResponse::kRootName) + ">");
            return;
        }
        notApiReply("the reply does not end with the end of its root element <" + root + ">");
        return;
    }
    result.accepted = true;
    // Accepted, yet a response in it may have failed: its first error, as data.
    if (anyFailed) {
        result.replyFailed = true;
        std::string path;
        result.replyFailureMessage = parser->GetFirstErrorMessage(path);
    }
}

bool HTTPSession::getReplyFailure(std::string& code, std::string& message) const {
    if (!last.accepted || !last.replyFailed) {
        code.clear();
        message.clear();
        return false;
    }
    code = last.serverErrorCode;
    message = last.replyFailureMessage;
    return true;
}

bool HTTPSession::isAcceptedReply(std::string& code, std::string& path) {
    path.clear();
    code = parser->GetFirstErrorCode(path);
    return !(path == PLXParseXMLResponse::kResponsePath && !code.empty() &&
             isSessionLevelCode(readTextNumber(code)));
}

bool HTTPSession::isPasswordRefusal() {
    std::string path;
    const std::string code = parser->GetFirstErrorCode(path);
    if (readTextNumber(code) != 1314) {
        return false;
    }
    return parser->GetFirstErrorMessage(path).find("password") != std::string::npos;
}

void HTTPSession::endSession() {
    if (logonDone) {
        executeRequest(std::string(kLogoffRequest), true);
        protocolSession->setLoggedOn(false);
        logonDone = false;
    }
    protocolSession->closeKeptConnection("the session ended");
    exchangeLog->close();
    noteExchangeLogWrite();
}

// ---------------------------------------------------------------------------------------
// Exchange log (ExchangeLog)

bool HTTPSession::startExchangeLog(const std::string& fileName, bool renameOnClose) {
    if (exchangeLog->isOpen()) {
        // Closed as endSession would close it (the closing marker, the rename).
        exchangeLog->close();
        noteExchangeLogWrite();
    }
    std::string why;
    if (!exchangeLog->start(fileName, renameOnClose, why)) {
        last.failureDetail = why;
        return false;
    }
    noteExchangeLogWrite();
    return true;
}

void HTTPSession::noteExchangeLogWrite() {
    if (exchangeLog->failed()) {
        logWriteFailed = true;
    }
}

// ---------------------------------------------------------------------------------------
// Memory log (MemoryLog)

void HTTPSession::switchMemoryLogOn() {
    MemoryLog::open(*memoryLog);
}

void HTTPSession::writeMemoryRecord() {
    try {
        MemoryLog::countRequest(*memoryLog);
    } catch (...) {
        // Writing a log never fails a request.
    }
    noteLogWrite(*memoryLog);
}

void HTTPSession::noteLogWrite(const platform::LogFile& log) {
    // A log that failed writes nothing more; the request goes on, the host can ask.
    if (log.failed()) {
        logWriteFailed = true;
    }
}
