#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../platform/Export.h"
#include "../transport/ConnectionSettings.h"
#include "../transport/ExchangeTimings.h"
#include "../transport/FailureKind.h"

class PLXParseXMLResponse;
class ExchangeLog;
class SecretMask;
namespace platform {
class LogFile;
}  // namespace platform
namespace PLX {
class PLXSession;
class ExchangeTrace;
}  // namespace PLX

// A host's conversation with one PLX server: composes the XML service address, sends API
// requests one at a time (logging on first in logon mode), and judges each reply. After
// executeRequest the host reads getResponseText (the reply) or getErrorText (a ready-made
// failure description).
//
// Threads: a session is used by one thread at a time; different sessions may be used on
// different threads. Every exchange runs on the calling thread, with one exception: the
// library starts a helper thread for each lookup of a host name (not for a numeric address),
// so that a resolver that does not answer is bounded by connect-timeout and max-time. When
// that bound ends the lookup first, the helper thread outlives it: it finishes on its own
// once the resolver answers, touching nothing of the caller's, and frees what it got.
class PLX_API HTTPSession {
  public:
    // serverAddress: host, optional ":port", optional "/path", optionally a scheme; texts
    // are UTF-8, nullptr counts as empty. An "https://" address (in any case) is reached over
    // HTTPS whatever useHttps says; useHttps true turns HTTPS on for any other address. Throws
    // PLXError("Response DOM is NULL") when the response parser cannot be created. An address whose
    // host or path holds a control character, a blank or DEL still constructs, but every request
    // then fails with message 376 before anything is connected or sent.
    HTTPSession(const char* serverAddress, const char* userName, const char* password,
                bool useHttps, bool logonMode);
    // The same with connection settings other than the defaults.
    HTTPSession(const char* serverAddress, const char* userName, const char* password,
                bool useHttps, bool logonMode, const PLX::ConnectionSettings& settings);
    // Whether serverAddress begins with "https://" (in any case, after blanks and control
    // characters): such an address names a TLS service, which the session reaches over HTTPS
    // whatever its useHttps flag says.
    static bool addressImpliesHttps(std::string_view serverAddress);
    // In logon mode runs endSession first.
    ~HTTPSession();
    HTTPSession(const HTTPSession&) = delete;
    HTTPSession& operator=(const HTTPSession&) = delete;

    // Sends one API request (the inside of the envelope). True when a reply arrived and was
    // accepted; false when getErrorText describes the failure. recordRequest: write the
    // request to the exchange log (when it is on). A reply is accepted only when it is an API
    // reply (after its prolog a "Talvex_PLX" root, any prefix, that ends the reply; zero
    // bytes at its very end are dropped first) that is not an HTML page and not refused; a
    // logon reply only when it holds no failed response at all. Only a request that got no
    // reply marks the server's session as ended. Its text is chosen by getFailureKind: message
    // 376 when the connection failed, timed out or was cut; else one for what to check (the
    // server's name, its certificate, TLS, the trust files, the proxy, an HTTP status, the
    // reply's size, a reply that is no readable HTTP response).
    //
    // In logon mode, every call made while the session is not logged on sends the logon
    // message in place of its request: requestText itself is NOT sent, and the result and the
    // reply are those of the logon. Only once a logon was accepted (isLogonDone) do calls
    // send their requests, so a host in logon mode makes one call to log on first.
    bool executeRequest(const std::u16string& requestText, bool recordRequest = true);
    bool executeRequest(const std::string& requestTextUtf8, bool recordRequest = true);
    std::string getResponseText() const { return std::string(reply()); }
    // The same text as held, without a copy: valid until the next executeRequest or
    // endSession, and followed by a zero byte (it ends where the session's string ends).
    std::string_view getResponseView() const { return reply(); }
    std::string getErrorText() const { return last.errorText; }
    // One line on the cause of the last failure, beside the failure text: the name that did
    // not resolve and the resolver's words, the address and system text of a refused or timed
    // out connect, the TLS alert or verification reason with the peer's subject, the HTTP
    // status line of a response that is not 200, a body cut short with its byte counts, which
    // wait timed out and after how long, a reply that is HTML, no API reply, unreadable or
    // refused. Empty after a success. Never holds a secret (see maskSecrets).
    const std::string& getFailureDetail() const { return last.failureDetail; }
    // The first error code of the last reply's failed response, as data ("" when the last
    // reply had none, or no reply arrived).
    const std::string& getServerErrorCode() const { return last.serverErrorCode; }
    // What kind of failure the last request came to, as data (None after an accepted reply):
    // the kind of an exchange that got no reply, or the refusal, password or not-an-API-reply
    // judgement of one that did.
    PLX::FailureKind getFailureKind() const { return last.kind; }
    // Whether the last reply, accepted, still holds a failed response (a Status other than
    // "Success"), as the reply's judgement read it: then code and message are those of the
    // first error of the first failed response (both "" when it has none; masked as
    // maskSecrets masks). False, with code and message emptied, after a reply that holds no
    // failed response and after a request that was not accepted.
    bool getReplyFailure(std::string& code, std::string& message) const;
    // The times and byte counts of the last request's exchange (the logon's in its place;
    // all 0 when no connection was made for it): name lookup, connect, TLS, request sent,
    // first reply byte, total, bytes written and read, whether the connection was reused and
    // whether TLS resumed.
    const PLX::ExchangeTimings& getExchangeTimings() const;
    // The observer of each step of the following exchanges (addresses tried, TLS version,
    // cipher and verified subject, request line, status line, bytes read); nullptr for none.
    // Its lines pass through maskSecrets. Not owned: it must outlive the session's use of it.
    void setExchangeTrace(PLX::ExchangeTrace* trace);
    // Logs off when logged on, then closes the exchange log (with its closing marker).
    void endSession();

    // Starts the exchange log: opens fileName for writing (emptying it) and writes a line
    // end and "<ZEB_LOG>" and its own line end. renameOnClose: closing the log renames the
    // file with a time stamp (name.Dec-18-2011-14-05.log; when that name is taken, "-2",
    // "-3", ... before the extension). Only a regular file or a new one serves: a FIFO, a
    // device or a folder is refused at once, without blocking. Returns false when the file
    // cannot serve (the log stays off; getFailureDetail says why). A log already open is
    // closed first, as endSession would close it. Request records show the value of every
    // attribute and the content of every element named ...password (any case) as
    // "********"; every record passes through maskSecrets. What is sent is unchanged.
    bool startExchangeLog(const std::string& fileName, bool renameOnClose);
    // True once a write to the exchange log or the memory log failed (a full disk, a lost
    // device); a log that failed writes nothing more. Requests are not affected by it.
    bool hasLogWriteFailed() const { return logWriteFailed; }

    // text with the session's secrets replaced by "********": the password (as given, escaped
    // for XML and percent-encoded) and the credentials of the proxy the session's exchanges
    // take (user:password, the password and the Basic token). The session applies it to its
    // error text, failure detail, trace lines and log records; a host applies it to texts of
    // its own that quote a reply. A form shorter than 8 bytes counts only as a whole word
    // (not inside a run of letters, digits, '_' or '-'), so that a short password does not
    // mask parts of other words. The reply itself (getResponseText) is never masked.
    std::string maskSecrets(std::string_view text) const;

    // The connection settings of the following requests (time-outs, trust, client
    // certificate, address family, bounds of an exchange); see ConnectionSettings.
    void setConnectionSettings(const PLX::ConnectionSettings& settings);
    const PLX::ConnectionSettings& getConnectionSettings() const;
    // One setting by its name and text value (ConnectionSettings::set) for the following
    // requests. False for an unknown name or a bad value; *why then says which.
    bool setConnectionSetting(std::string_view name, std::string_view value,
                              std::string* why = nullptr);

    // The versions of the library and of what it runs on, as one line ("libplxclient 0.1.0,
    // OpenSSL 3.0.15 3 Sep 2024, libexpat 2.5.0").
    static std::string libraryVersions();

    const std::string& getServerHost() const { return serverHost; }
    const std::u16string& getServiceUrl() const { return serviceUrl; }
    bool isLogonDone() const { return logonDone; }

    // The instance path of the address composition ("/plx", or for edition "JBX" the
    // "DefaultInstance" of "Instance.ini", else "/1").
    static std::u16string instancePath();
    // The address composition alone: fills serverHost and serviceUrl (without scheme, with
    // "/XmlService") from serverAddress.
    static void composeServiceAddress(const std::string& serverAddress, std::string& serverHost,
                                      std::u16string& serviceUrl);

  private:
    // What one request came to; the getters read the last one.
    struct RequestResult {
        bool accepted = false;
        int message = 0;  // the message of errorText (376 and 379..389 by kind, 378, 331, 377,
                          // 381, 333); 0 if none
        PLX::FailureKind kind = PLX::FailureKind::None;
        std::string errorText;
        std::string failureDetail;
        std::string serverErrorCode;  // as data: the first error code of the reply
        // The reply holds a failed response, and the first error's message (getReplyFailure).
        bool replyFailed = false;
        std::string replyFailureMessage;
        // Back to the result of nothing, as a new one (the texts keep their room).
        void clear();
    };

    // executeRequest with the envelope built (UTF-8, the bytes that go to post): the request
    // flow, then the result's texts masked. Returns whether the reply was accepted.
    bool execute(const std::string& envelope, bool recordRequest);
    // The request flow: exchange, the memory record, then judgeReply. Errors raised on the
    // way are caught here.
    RequestResult run(const std::string& envelope, bool recordRequest);
    // The service address holds a control character, a blank or DEL: nothing is sent;
    // message 376, written to the exchange log as the response, and the memory record.
    // May raise.
    void failUnusableAddress(const std::string& envelope, bool recordRequest,
                             RequestResult& result);
    // The forms of the proxy credentials, for the settings and environment as they are now.
    void noteProxySecrets();
    // noteProxySecrets, raising nothing: out of memory, the forms noted before hold.
    void noteProxySecretsNow();
    // The exchange: request record, logon (loggingOn) or post, the reply stored with its
    // prolog marked and parsed (the server's error code into result), the response record.
    // May raise.
    void exchange(const std::string& envelope, bool recordRequest, bool loggingOn,
                  RequestResult& result);
    // Judges the stored reply: accepted, or errorText describing why (messages 376 or the
    // no-reply message of the kind, 378, 331, 377 or 381). loggingOn: the reply answers a logon,
    // which any failed response refuses. May raise.
    void judgeReply(bool loggingOn, RequestResult& result);
    // An error was raised before the reply could be judged: describeRaisedError(true) and the
    // memory record.
    void failWithRaisedError(RequestResult& result);
    // errorText becomes message 333; recordIt: also written to the exchange log as the
    // response. Raises nothing.
    void describeRaisedError(bool recordIt, RequestResult& result);
    // Notes a failed write of the exchange log.
    void noteExchangeLogWrite();
    // The last reply without its XML prolog.
    std::string_view reply() const { return std::string_view(responseText).substr(responseStart); }
    void switchMemoryLogOn();
    void writeMemoryRecord();
    // Sets logWriteFailed when a write to the log failed.
    void noteLogWrite(const platform::LogFile& log);
    bool isAcceptedReply(std::string& code, std::string& path);
    bool isPasswordRefusal();

    bool logonDone = false;
    bool logonMode = false;
    std::string serverHost;
    std::u16string serviceUrl;
    std::string userName;
    std::string password;
    RequestResult last;
    // The last reply as it arrived; its first responseStart bytes are the XML prolog, which
    // is skipped instead of erased (replies can be megabytes).
    std::string responseText;
    std::size_t responseStart = 0;
    bool hasZeroByte = false;  // the last reply holds a zero byte
    std::string xmlEncodingName;
    std::string xmlDeclarationText;
    bool logWriteFailed = false;
    bool localizedLogon = true;
    bool useHttps = false;
    // Why the service address cannot be used ("" when it can): it holds a control
    // character, a blank or DEL.
    std::string unusableAddressReason;
    // What maskSecrets replaces (declared before everything that masks with it).
    std::unique_ptr<SecretMask> secrets;
    std::unique_ptr<ExchangeLog> exchangeLog;
    // Masks the lines of the host's trace (declared before the protocol session, whose
    // destruction may still trace a logoff).
    struct MaskingTrace;
    std::unique_ptr<MaskingTrace> maskingTrace;
    // The reply pre-check, run on the body as it is read (the protocol session's watcher,
    // so declared before it: it outlives the protocol session's last exchange, the logoff).
    struct StatusWatch;
    std::unique_ptr<StatusWatch> statusWatch;
    std::unique_ptr<PLXParseXMLResponse> parser;
    std::unique_ptr<PLX::PLXSession> protocolSession;
    std::unique_ptr<platform::LogFile> memoryLog;
};
