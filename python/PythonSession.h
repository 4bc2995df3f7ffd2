#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "transport/ExchangeTimings.h"

class HTTPSession;
namespace PLX {
class ExchangeTrace;
}

// A setting name that the session does not know (the module reports it as an unexpected
// keyword argument).
class UnknownSetting : public std::invalid_argument {
  public:
    explicit UnknownSetting(const std::string& name) : std::invalid_argument(name) {}
};

// A known setting given a value it does not take; what() says which and why.
class BadSettingValue : public std::invalid_argument {
  public:
    explicit BadSettingValue(const std::string& message) : std::invalid_argument(message) {}
};

// A call on a session that close() has ended.
class SessionClosed : public std::logic_error {
  public:
    SessionClosed() : std::logic_error("the session is closed") {}
};

// The object behind the Python module's Session: one HTTPSession and a lock that lets only
// one exchange run on it at a time, so Python threads that share a Session object wait for
// each other instead of racing. Nothing here touches Python objects: the module calls every
// operation with the interpreter lock released.
class PythonSession {
  public:
    using Settings = std::vector<std::pair<std::string, std::string>>;

    // What one request left behind, copied under the lock.
    struct Outcome {
        bool accepted = false;
        std::string responseText;
        std::string errorText;
        std::string failureDetail;
        std::string serverErrorCode;
        int kind = 0;  // PLX::FailureKind's number
        // The reply, accepted, holds a failed response: its first error's message (the code
        // is serverErrorCode).
        bool replyFailed = false;
        std::string replyFailureMessage;
    };

    // settings: (name, value) pairs of the connection settings' vocabulary
    // ("connect-timeout", '_' counts as '-'), applied in order. Throws PLXError when the session
    // cannot be created, UnknownSetting or BadSettingValue for a setting it does not take.
    PythonSession(const std::string& address, const std::string& user, const std::string& password,
                  bool useHttps, bool logonMode, const Settings& settings);
    // Ends the session as close() does.
    ~PythonSession();
    PythonSession(const PythonSession&) = delete;
    PythonSession& operator=(const PythonSession&) = delete;

    // Sends one request. In logon mode a session that is not logged on sends the logon first
    // and then, when it was accepted, the request; a refused logon is the outcome then.
    // Throws SessionClosed after close().
    // trace: the observer of this call's exchanges (nullptr for none), for this call only.
    Outcome execute(const std::string& request, bool recordRequest,
                    PLX::ExchangeTrace* trace = nullptr);
    // The logon exchange alone (logon mode, not yet logged on); accepted without an exchange
    // otherwise.
    Outcome logon(PLX::ExchangeTrace* trace = nullptr);
    // False when the file cannot be opened. Throws SessionClosed after close().
    bool startExchangeLog(const std::string& fileName, bool renameOnClose);
    // Logs off when logged on and closes the exchange log; the session stays usable.
    void endSession(PLX::ExchangeTrace* trace = nullptr);
    // Ends the session (logoff in logon mode, the exchange log closed) and releases it.
    // Later calls throw SessionClosed; a second close() does nothing.
    void close(PLX::ExchangeTrace* trace = nullptr);

    bool isClosed() const;
    bool isLoggedOn() const;
    bool isLogonMode() const { return logonMode; }
    std::string responseText() const;
    std::string errorText() const;
    std::string failureDetail() const;
    std::string serverErrorCode() const;
    int failureKind() const;
    PLX::ExchangeTimings timings() const;
    std::string serverHost() const;
    std::u16string serviceUrl() const;

  private:
    HTTPSession& open() const;
    Outcome outcome(bool accepted) const;

    const bool logonMode;
    mutable std::mutex mutex;
    std::unique_ptr<HTTPSession> session;
};
