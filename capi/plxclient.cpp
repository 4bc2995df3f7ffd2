#include "plxclient.h"

#include <exception>
#include <memory>
#include <new>
#include <string>

#include "platform/Utf.h"
#include "session/HTTPSession.h"
#include "text/MessageText.h"
#include "transport/FailureKind.h"
#include "transport/URLConnection.h"

// The C kinds are the library's kinds, number for number.
static_assert(static_cast<int>(PLX_FAILURE_NONE) == static_cast<int>(PLX::FailureKind::None));
static_assert(static_cast<int>(PLX_FAILURE_NAME_LOOKUP) ==
              static_cast<int>(PLX::FailureKind::NameLookup));
static_assert(static_cast<int>(PLX_FAILURE_CERTIFICATE_NOT_TRUSTED) ==
              static_cast<int>(PLX::FailureKind::CertificateNotTrusted));
static_assert(static_cast<int>(PLX_FAILURE_PROXY_AUTHENTICATION) ==
              static_cast<int>(PLX::FailureKind::ProxyAuthentication));
static_assert(static_cast<int>(PLX_FAILURE_NOT_AN_API_REPLY) ==
              static_cast<int>(PLX::FailureKind::NotAnApiReply));
static_assert(static_cast<int>(PLX_FAILURE_INTERNAL) ==
              static_cast<int>(PLX::FailureKind::Internal));

namespace {

// Hands the session's trace lines to the host's function.
struct CallbackTrace : PLX::ExchangeTrace {
    void step(const std::string& line) override {
        if (fn != nullptr) {
            fn(line.c_str(), user);
        }
    }
    plx_trace_fn fn = nullptr;
    void* user = nullptr;
};

}  // namespace

// The handle keeps copies of the last texts, so that the pointers handed out stay valid
// until the next call that changes them. The reply, which may be large, is read from the
// session itself, which keeps it unchanged until the same calls.
struct plx_session {
    // Declared before the session, which may still trace its logoff when it is destroyed.
    CallbackTrace trace;
    std::unique_ptr<HTTPSession> session;
    bool logonMode = false;
    std::string errorText;
    std::string failureDetail;
    std::string serverErrorCode;
    PLX::FailureKind kind = PLX::FailureKind::None;
    bool replyFailed = false;
    std::string replyFailureCode;
    std::string replyFailureMessage;
    // A fixed failure text shown in place of errorText when not even that could be copied.
    const char* fixedErrorText = nullptr;
};

namespace {

thread_local std::string createError;

constexpr const char* kCreateFailed = "The session could not be created";
constexpr const char* kCreateOutOfMemory = "The session could not be created: out of memory";
constexpr const char* kExecuteOutOfMemory = "The request could not be sent: out of memory";

// Sets a kept text where memory may be short: a text that cannot be copied leaves it empty,
// and nothing is thrown (no exception may cross the C boundary).
void setText(std::string& kept, const char* text) noexcept {
    try {
        kept = text;
    } catch (...) {
        kept.clear();
    }
}

const char* textOf(const std::string& text) {
    return text.c_str();
}

// A call that ran out of memory fails as executeRequest fails when an error is raised on the
// way: message 333 with the service address (a fixed text when even that cannot be made).
void setRaisedErrorText(plx_session* handle) noexcept {
    handle->failureDetail.clear();
    handle->serverErrorCode.clear();
    handle->replyFailed = false;
    handle->replyFailureCode.clear();
    handle->replyFailureMessage.clear();
    handle->kind = PLX::FailureKind::OutOfMemory;
    try {
        handle->errorText = messageText(kMsgRequestError,
                                        {platform::utf16ToUtf8(handle->session->getServiceUrl())});
    } catch (...) {
        handle->errorText.clear();
        handle->fixedErrorText = kExecuteOutOfMemory;
    }
}

void refreshTexts(plx_session* handle) {
    handle->errorText = handle->session->getErrorText();
    handle->failureDetail = handle->session->getFailureDetail();
    handle->serverErrorCode = handle->session->getServerErrorCode();
    handle->kind = handle->session->getFailureKind();
    handle->replyFailed =
        handle->session->getReplyFailure(handle->replyFailureCode, handle->replyFailureMessage);
}

// Clears what the last call left, for a call that failed on its own.
void clearOutcome(plx_session* handle) noexcept {
    handle->failureDetail.clear();
    handle->serverErrorCode.clear();
    handle->replyFailed = false;
    handle->replyFailureCode.clear();
    handle->replyFailureMessage.clear();
}

// plx_execute's body: the request, then the texts copied; 1 accepted, 0 not.
int executeOn(plx_session* session, const std::string& request, bool recordRequest) {
    session->fixedErrorText = nullptr;
    try {
        bool accepted = session->session->executeRequest(request, recordRequest);
        refreshTexts(session);
        if (!accepted && session->errorText.empty()) {
            // executeRequest fails without a text only when memory ran out for the text too.
            session->fixedErrorText = kExecuteOutOfMemory;
        }
        return accepted ? 1 : 0;
    } catch (const std::bad_alloc&) {
        // executeRequest reports its own failures; copying the request or the texts can run
        // out of memory. The reply could not be handed over, so the call fails.
        setRaisedErrorText(session);
    } catch (const std::exception& e) {
        clearOutcome(session);
        session->kind = PLX::FailureKind::Internal;
        setText(session->errorText, e.what());
    } catch (...) {
        session->kind = PLX::FailureKind::Internal;
        setText(session->errorText, "The request could not be sent");
    }
    return 0;
}

}  // namespace

extern "C" {

plx_session* plx_session_create(const char* server_address, const char* user_name,
                                const char* password, int use_https, int logon_mode,
                                const char** error_text) {
    if (error_text != nullptr) {
        *error_text = nullptr;
    }
    try {
        auto handle = std::make_unique<plx_session>();
        handle->session = std::make_unique<HTTPSession>(server_address, user_name, password,
                                                        use_https != 0, logon_mode != 0);
        handle->logonMode = logon_mode != 0;
        return handle.release();
    } catch (const std::bad_alloc&) {
        // A fixed text: copying one could fail as well.
        if (error_text != nullptr) {
            *error_text = kCreateOutOfMemory;
        }
        return nullptr;
    } catch (const std::exception& e) {
        setText(createError, e.what());
    } catch (...) {
        createError.clear();
    }
    if (error_text != nullptr) {
        *error_text = createError.empty() ? kCreateFailed : createError.c_str();
    }
    return nullptr;
}

int plx_execute(plx_session* session, const char* request_text, int record_request) {
    if (session == nullptr || request_text == nullptr) {
        return -1;
    }
    try {
        return executeOn(session, std::string(request_text), record_request != 0);
    } catch (...) {
        // Not even the request could be copied.
        session->fixedErrorText = nullptr;
        setRaisedErrorText(session);
        return 0;
    }
}

int plx_logon(plx_session* session) {
    if (session == nullptr) {
        return -1;
    }
    session->fixedErrorText = nullptr;
    if (!session->logonMode) {
        clearOutcome(session);
        session->kind = PLX::FailureKind::None;
        setText(session->errorText, "the session is not in logon mode");
        return -1;
    }
    if (session->session->isLogonDone()) {
        return 1;
    }
    // In logon mode a session that is not logged on sends the logon message in place of the
    // request it is given; this text is what the exchange log records for it.
    static const std::string kLogonRequest = "<Request Object='System' Action='Logon'/>";
    const int accepted = executeOn(session, kLogonRequest, true);
    return accepted == 1 && session->session->isLogonDone() ? 1 : 0;
}

int plx_session_set(plx_session* session, const char* name, const char* value) {
    if (session == nullptr || name == nullptr || value == nullptr) {
        return -1;
    }
    session->fixedErrorText = nullptr;
    try {
        std::string why;
        if (session->session->setConnectionSetting(name, value, &why)) {
            return 0;
        }
        setText(session->errorText, why.c_str());
    } catch (...) {
        setText(session->errorText, "The setting could not be taken");
    }
    return -1;
}

const char* plx_response_text(const plx_session* session) {
    return session == nullptr ? "" : session->session->getResponseView().data();
}

const char* plx_error_text(const plx_session* session) {
    if (session == nullptr) {
        return "";
    }
    return session->fixedErrorText != nullptr ? session->fixedErrorText
                                              : textOf(session->errorText);
}

const char* plx_failure_detail(const plx_session* session) {
    return session == nullptr ? "" : textOf(session->failureDetail);
}

const char* plx_server_error_code(const plx_session* session) {
    return session == nullptr ? "" : textOf(session->serverErrorCode);
}

enum plx_failure_kind plx_failure_kind(const plx_session* session) {
    return session == nullptr ? PLX_FAILURE_NONE
                              : static_cast<enum plx_failure_kind>(session->kind);
}

const char* plx_failure_kind_name(enum plx_failure_kind kind) {
    return PLX::failureKindName(static_cast<PLX::FailureKind>(kind));
}

int plx_reply_failed(const plx_session* session, const char** code, const char** message) {
    if (session == nullptr) {
        return -1;
    }
    if (code != nullptr) {
        *code = session->replyFailed ? textOf(session->replyFailureCode) : "";
    }
    if (message != nullptr) {
        *message = session->replyFailed ? textOf(session->replyFailureMessage) : "";
    }
    return session->replyFailed ? 1 : 0;
}

int plx_set_trace(plx_session* session, plx_trace_fn fn, void* user) {
    if (session == nullptr) {
        return -1;
    }
    session->trace.fn = fn;
    session->trace.user = user;
    session->session->setExchangeTrace(fn != nullptr ? &session->trace : nullptr);
    return 0;
}

int plx_timings_get(const plx_session* session, plx_timings* timings) {
    if (session == nullptr || timings == nullptr) {
        return -1;
    }
    const PLX::ExchangeTimings& t = session->session->getExchangeTimings();
    timings->name_lookup = t.nameLookup;
    timings->connect = t.connect;
    timings->tls = t.tls;
    timings->request_sent = t.requestSent;
    timings->first_byte = t.firstByte;
    timings->total = t.total;
    timings->bytes_written = t.bytesWritten;
    timings->bytes_read = t.bytesRead;
    timings->reused = t.reused ? 1 : 0;
    timings->tls_resumed = t.tlsResumed ? 1 : 0;
    return 0;
}

int plx_start_exchange_log(plx_session* session, const char* file_name, int rename_on_close) {
    if (session == nullptr || file_name == nullptr) {
        return -1;
    }
    try {
        const bool started = session->session->startExchangeLog(file_name, rename_on_close != 0);
        if (!started) {
            session->failureDetail = session->session->getFailureDetail();  // why not
        }
        return started ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void plx_end_session(plx_session* session) {
    if (session == nullptr) {
        return;
    }
    session->fixedErrorText = nullptr;
    try {
        session->session->endSession();
        refreshTexts(session);
    } catch (...) {
    }
}

int plx_is_logged_on(const plx_session* session) {
    return session != nullptr && session->session->isLogonDone() ? 1 : 0;
}

int plx_log_write_failed(const plx_session* session) {
    return session != nullptr && session->session->hasLogWriteFailed() ? 1 : 0;
}

void plx_session_destroy(plx_session* session) {
    try {
        delete session;
    } catch (...) {
    }
}

const char* plx_version(void) {
    return PLX_VERSION_TEXT;
}

}  // extern "C"
