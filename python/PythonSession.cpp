/*
 * Runs requests on one HTTPSession and turns what each leaves behind into a self-contained
 * Outcome. The public calls that need the session follow one path: take the mutex, get the session
 * through open(), which throws once it has been released, then call it and copy results out before
 * the lock goes. An execute() in logon mode may run two exchanges under a single lock, so no other
 * thread's request slips between logon and request. close() releases the session, and the null
 * pointer it leaves is the closed state.
 */
#include "python/PythonSession.h"

#include "session/HTTPSession.h"
#include "transport/ConnectionSettings.h"
#include "transport/FailureKind.h"
#include "transport/URLConnection.h"

namespace {

// The request text of the logon step; in logon mode the session sends its own logon message
// in place of whatever text the first request carries.
constexpr const char* kLogonRequest = "<Request Object='System' Action='Logon'/>";

// The trace of one call: set on the session for the call, taken off again on every way out.
class CallTrace {
  public:
    CallTrace(HTTPSession& session, PLX::ExchangeTrace* trace) : session(session), on(trace) {
        if (on != nullptr) {
            session.setExchangeTrace(on);
        }
    }
    // Skipping the reset when no trace was given mirrors the constructor: a call without a trace
    // leaves the session's trace setting untouched.
    ~CallTrace() {
        if (on != nullptr) {
            session.setExchangeTrace(nullptr);
        }
    }
    CallTrace(const CallTrace&) = delete;
    CallTrace& operator=(const CallTrace&) = delete;

  private:
    HTTPSession& session;
    PLX::ExchangeTrace* on;
};

}  // namespace

PythonSession::PythonSession(const std::string& address, const std::string& user,
                             const std::string& password, bool useHttps, bool logonMode,
                             const Settings& settings)
    : logonMode(logonMode) {
    // Settings collect in a local object, and the session is created only after every pair has
    // been taken, so a bad third pair throws before any session exists.
    PLX::ConnectionSettings connection;
    for (const auto& [name, value] : settings) {
        if (!PLX::ConnectionSettings::isName(name)) {
            throw UnknownSetting(name);
        }
        std::string why;
        if (!connection.set(name, value, &why)) {
            throw BadSettingValue(why);
        }
    }
    session = std::make_unique<HTTPSession>(address.c_str(), user.c_str(), password.c_str(),
                                            useHttps, logonMode, connection);
}

PythonSession::~PythonSession() {
    close();
}

// Callers must already hold the mutex. Locking it here would lock a non-recursive mutex twice on
// the same thread. The reference is good only while that lock is held, since close() may release
// the session afterwards.
HTTPSession& PythonSession::open() const {
    if (!session) {
        throw SessionClosed();
    }
    return *session;
}

// Needs the mutex held and a session present, as it reads the pointer without open()'s check.
PythonSession::Outcome PythonSession::outcome(bool accepted) const {
    Outcome result;
    result.accepted = accepted;
    if (accepted) {
        result.responseText = session->getResponseText();
    } else {
        result.errorText = session->getErrorText();
        result.failureDetail = session->getFailureDetail();
    }
    // Read on both paths, because an accepted reply can still hold a failed response.
    result.serverErrorCode = session->getServerErrorCode();
    result.kind = static_cast<int>(session->getFailureKind());
    std::string code;
    result.replyFailed = session->getReplyFailure(code, result.replyFailureMessage);
    return result;
}

PythonSession::Outcome PythonSession::execute(const std::string& request, bool recordRequest,
                                              PLX::ExchangeTrace* trace) {
    std::lock_guard<std::mutex> lock(mutex);
    HTTPSession& s = open();
    // Declared after the lock, so it is destroyed first: the trace comes off while the mutex is
    // still held.
    CallTrace traced(s, trace);
    if (logonMode && !s.isLogonDone()) {
        // An accepted exchange is not enough: if the session still isn't logged on, the outcome is
        // a refusal and the caller's request is never sent.
        if (!s.executeRequest(std::string(kLogonRequest), recordRequest) || !s.isLogonDone()) {
            return outcome(false);
        }
    }
    return outcome(s.executeRequest(request, recordRequest));
}

PythonSession::Outcome PythonSession::logon(PLX::ExchangeTrace* trace) {
    std::lock_guard<std::mutex> lock(mutex);
    HTTPSession& s = open();
    // The outcome here is built fresh, with empty texts and kind 0, so nothing from an earlier
    // exchange shows in it.
    if (!logonMode || s.isLogonDone()) {
        Outcome accepted;
        accepted.accepted = true;
        return accepted;
    }
    CallTrace traced(s, trace);
    return outcome(s.executeRequest(std::string(kLogonRequest), true));
}

bool PythonSession::startExchangeLog(const std::string& fileName, bool renameOnClose) {
    std::lock_guard<std::mutex> lock(mutex);
    return open().startExchangeLog(fileName, renameOnClose);
}

void PythonSession::endSession(PLX::ExchangeTrace* trace) {
    std::lock_guard<std::mutex> lock(mutex);
    HTTPSession& s = open();
    CallTrace traced(s, trace);
    s.endSession();
}

void PythonSession::close(PLX::ExchangeTrace* trace) {
    std::lock_guard<std::mutex> lock(mutex);
    if (session) {
        {
            CallTrace traced(*session, trace);
            session->endSession();
        }
        session.reset();
    }
}

// Tests the pointer directly instead of using open(), so it answers after close() rather than
// throwing.
bool PythonSession::isClosed() const {
    std::lock_guard<std::mutex> lock(mutex);
    return !session;
}

bool PythonSession::isLoggedOn() const {
    std::lock_guard<std::mutex> lock(mutex);
    return open().isLogonDone();
}

// Each getter locks separately, so two in a row may straddle another thread's exchange; the
// Outcome of execute() holds values from one.
std::string PythonSession::responseText() const {
    std::lock_guard<std::mutex> lock(mutex);
    return open().getResponseText();
}

std::string PythonSession::errorText() const {
    std::lock_guard<std::mutex> lock(mutex);
    return open().getErrorText();
}

std::string PythonSession::failureDetail() const {
    std::lock_guard<std::mutex> lock(mutex);
    return open().getFailureDetail();
}

std::string PythonSession::serverErrorCode() const {
    std::lock_guard<std::mutex> lock(mutex);
    return open().getServerErrorCode();
}

int PythonSession::failureKind() const {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(open().getFailureKind());
}

PLX::ExchangeTimings PythonSession::timings() const {
    std::lock_guard<std::mutex> lock(mutex);
    return open().getExchangeTimings();
}

std::string PythonSession::serverHost() const {
    std::lock_guard<std::mutex> lock(mutex);
    return open().getServerHost();
}

std::u16string PythonSession::serviceUrl() const {
    std::lock_guard<std::mutex> lock(mutex);
    return open().getServiceUrl();
}
