// The allocation torture: one whole exchange is run once to count its allocations N, then N
// times more with allocation k failing (k = 1..N). Every run must end without a crash, an
// abort or an escaping exception, with the right result or a failure text (message 376 or
// another text of an exchange without a reply, 333, or the message the reply itself must give;
// NULL and a text from plx_session_create), and the next exchange, with nothing failing, must
// succeed. Leaks are LeakSanitizer's to find (scripts/torture.sh); each case also runs a leak
// check of its own when the build has one.
//
// PLX_TORTURE_STRIDE=s fails only every s-th allocation (unless set: 1, and 16 for the TLS
// cases, whose full runs take minutes). Each case prints its row of the table: N, runs, and how
// many runs ended in each outcome.

#include "tests/torture/AllocationHook.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capi/plxclient.h"
#include "session/HTTPSession.h"
#include "tests/fault/FaultSupport.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestPki.h"
#include "text/MessageText.h"
#include "transport/TlsClientContext.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using plxfault::apiOk;
using plxfault::isMessage;
using plxtest::httpOk;
using plxtest::LoopbackServer;
using plxtest::reply;

constexpr const char* kRequest = "<Request Object=\"Item\" Action=\"Read\"/>";
// Made before any run, so that the runs count only the library's allocations.
const std::string kRequestText = kRequest;
constexpr const char* kSuccess = "success";
// The TLS cases fail every kTlsStride-th allocation unless PLX_TORTURE_STRIDE says otherwise
// (scripts/torture.sh sets 1): a full run takes minutes.
constexpr std::uint64_t kTlsStride = 16;

const std::string kOkReply = apiOk("torture");
const std::string kRefusedReply =
    "<Talvex_PLX VERSION=\"1.0\"><Response Object=\"Item\" Action=\"Read\" Status=\"Failure\" "
    "ErrorCode=\"1201\" Message=\"Not logged on\"/></Talvex_PLX>";
// A failed response the reader cannot read whole (a bare "&"), with its error code before the
// status: no API reply (message 378).
const std::string kUnreadableReply =
    "<Talvex_PLX VERSION=\"1.0\"><Response ErrorCode=\"1201\" Status=\"Failure\" "
    "Message=\"R&D account locked\"/></Talvex_PLX>";

// With memory that stays short (every allocation from the k-th on fails) a failure may come
// without a text: making the text needs memory as well.
bool memoryStaysShort = false;

struct MemoryStaysShort {
    MemoryStaysShort() { memoryStaysShort = true; }
    ~MemoryStaysShort() { memoryStaysShort = false; }
};

// The outcome of a failed call by its failure text; anything but the texts a failure may
// give is a fault.
std::string failureOutcome(const std::string& errorText) {
    if (memoryStaysShort && errorText.empty()) {
        return "failed, no text";
    }
    if (memoryStaysShort && errorText == "The request could not be sent: out of memory") {
        return "C API: out of memory";
    }
    if (isMessage(errorText, kMsgRequestError)) {
        return "message 333";
    }
    // OpenSSL reports a failed allocation as whatever step it broke (a handshake error, a
    // certificate that does not verify), so an exchange that got no reply may show the text
    // of that kind.
    for (const MessageNumber n :
         {kMsgNoReply, kMsgNameNotFound, kMsgCertificateNotTrusted, kMsgTlsFailed,
          kMsgTrustFileUnreadable, kMsgProxyUnreachable, kMsgProxyRefused, kMsgProxyCredentials,
          kMsgHttpStatus, kMsgReplyTooLarge, kMsgHttpUnreadable}) {
        if (isMessage(errorText, n)) {
            return "message " + std::to_string(n);
        }
    }
    return "FAULT: failure text \"" + errorText + "\"";
}

bool isFault(const std::string& outcome) {
    return outcome.rfind("FAULT", 0) == 0;
}

// PLX_TORTURE_STRIDE when set, else the case's own default.
std::uint64_t strideFromEnvironment(std::uint64_t byDefault) {
    const char* text = std::getenv("PLX_TORTURE_STRIDE");
    const long long value = text != nullptr ? std::atoll(text) : 0;
    return value > 0 ? static_cast<std::uint64_t>(value) : byDefault;
}

struct Table {
    std::uint64_t allocations = 0;
    std::uint64_t runs = 0;
    std::map<std::string, std::uint64_t> outcomes;
    std::vector<std::string> faults;
};

// One run of an exchange: failAt as for plxtorture::arm; count receives the allocations it
// made while armed. Returns kSuccess, a failure outcome, or a fault ("FAULT: ...").
using Exchange = std::function<std::string(std::uint64_t failAt, std::uint64_t& count)>;

// Counts, then fails each allocation in turn; after every run `next` (nothing failing) must
// succeed.
// stride: the default of PLX_TORTURE_STRIDE for the case (the long TLS cases sample).
Table torture(const char* name, const Exchange& exchange, const std::function<bool()>& next,
              std::uint64_t stride = 1) {
    Table table;
    std::string counted = exchange(0, table.allocations);
    EXPECT_TRUE(counted == kSuccess || counted == "made") << name << ": the counting run";
    stride = strideFromEnvironment(stride);
    for (std::uint64_t k = 1; k <= table.allocations; k += stride) {
        std::uint64_t count = 0;
        const std::string outcome = exchange(k, count);
        ++table.runs;
        ++table.outcomes[outcome];
        if (isFault(outcome)) {
            table.faults.push_back("allocation " + std::to_string(k) + ": " + outcome);
        }
        if (!next()) {
            table.faults.push_back("allocation " + std::to_string(k) +
                                   ": the next exchange failed");
        }
    }
    std::string row = std::string("[torture] ") + name +
                      ": N=" + std::to_string(table.allocations) +
                      " runs=" + std::to_string(table.runs);
    for (const auto& [outcome, n] : table.outcomes) {
        row += " | " + outcome + ": " + std::to_string(n);
    }
    std::printf("%s\n", row.c_str());
    std::fflush(stdout);
    std::string shown;
    for (std::size_t i = 0; i < table.faults.size() && i < 20; ++i) {
        shown += "\n  " + table.faults[i];
    }
    EXPECT_TRUE(table.faults.empty()) << name << ": " << table.faults.size() << " faults" << shown;
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << name << ": leaks (see the report above)";
#endif
    return table;
}

// Runs f armed; an exception that gets out of the library is a fault.
std::string armedCall(std::uint64_t failAt, std::uint64_t& count,
                      const std::function<std::string()>& f) {
    std::string outcome;
    {
        plxtorture::Armed armed(failAt, memoryStaysShort);
        try {
            outcome = f();
        } catch (...) {
            count = armed.finish();
            return "FAULT: an exception escaped";
        }
        count = armed.finish();
    }
    return outcome;
}

// One executeRequest on session; judged: 0 when it must accept kOkReply, else the message its
// failure text must be (377 for a refusal, 378 for no API reply).
std::string executeOnce(HTTPSession& session, std::uint64_t failAt, std::uint64_t& count,
                        std::int32_t judged = 0) {
    bool accepted = false;
    const std::string outcome = armedCall(failAt, count, [&] {
        accepted = session.executeRequest(kRequestText);
        return std::string();
    });
    if (!outcome.empty()) {
        return outcome;
    }
    const std::string error = session.getErrorText();
    if (judged != 0) {
        if (accepted) {
            return "FAULT: a reply that must fail was accepted";
        }
        return isMessage(error, judged) ? kSuccess : failureOutcome(error);
    }
    if (accepted) {
        return session.getResponseText() == kOkReply ? kSuccess : "FAULT: wrong reply";
    }
    return failureOutcome(error);
}

std::string plainAddress(const LoopbackServer& server) {
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/plx";
}

std::string tlsAddress(const LoopbackServer& server) {
    return "https://localhost:" + std::to_string(server.port()) + "/plx";
}

// The shared TLS context is made once per process, on first use. Each allocation of its
// making fails in turn (the context is freed before every run): it must then be either not
// made, and made by the next use, or made so that a TLS exchange succeeds.
//
// OpenSSL itself lets a few allocations fail without failing the call, and the context it
// then makes verifies no chain (or makes no connection) for the rest of the process. The
// library mends what it can see (a trusted certificate kept without its public key is
// decoded again); the runs left are counted apart ("made, unusable (OpenSSL)") and are not
// failures of this test; every other outcome is held to the rule above.
TEST(AllocationTortureTest, TlsContextSetUp) {
    ASSERT_TRUE(plxtorture::opensslHooked());
    plxtest::useTestCa();
    LoopbackServer server(reply(httpOk(kOkReply)), LoopbackServer::Mode::Tls);
    server.setRecording(false);
    HTTPSession session(tlsAddress(server).c_str(), "plx", "pw", true, false);
    std::uint64_t count = 0;
    bool unusable = false;
    auto makeContext = [&](std::uint64_t k, std::uint64_t& n) {
        PLX::tls::resetForTesting();
        unusable = false;
        const std::string outcome = armedCall(
            k, n, [] { return PLX::tls::clientContext() != nullptr ? "made" : "not made"; });
        if (outcome != "made" || executeOnce(session, 0, count) == kSuccess) {
            return outcome;
        }
        unusable = true;
        return std::string(k != 0 ? "made, unusable (OpenSSL)" : "FAULT: made, unusable");
    };
    torture(
        "TLS context set-up (first use)", makeContext,
        [&] { return unusable || executeOnce(session, 0, count) == kSuccess; }, kTlsStride);
    PLX::tls::resetForTesting();
}

void plainAcceptedReply(const char* name, const std::string& response = httpOk(kOkReply)) {
    LoopbackServer server(reply(response));
    server.setRecording(false);
    HTTPSession session(plainAddress(server).c_str(), "plx", "pw", false, false);
    std::uint64_t count = 0;
    ASSERT_EQ(executeOnce(session, 0, count), kSuccess);  // warm-up
    torture(
        name, [&](std::uint64_t k, std::uint64_t& n) { return executeOnce(session, k, n); },
        [&] { return executeOnce(session, 0, count) == kSuccess; });
}

// A reply that is parsed and judged a failure with message `judged`.
void judgedReply(const char* name, const std::string& body, std::int32_t judged) {
    LoopbackServer server(reply(httpOk(body)));
    server.setRecording(false);
    HTTPSession session(plainAddress(server).c_str(), "plx", "pw", false, false);
    std::uint64_t count = 0;
    ASSERT_EQ(executeOnce(session, 0, count, judged), kSuccess);
    torture(
        name, [&](std::uint64_t k, std::uint64_t& n) { return executeOnce(session, k, n, judged); },
        [&] { return executeOnce(session, 0, count, judged) == kSuccess; });
}

void refusedReply(const char* name) {
    judgedReply(name, kRefusedReply, kMsgRefused);
}

void unreadableReply(const char* name) {
    judgedReply(name, kUnreadableReply, kMsgNotApiReply);
}

// Logon, one request, and the logoff of the session's destruction, all armed.
std::string logonRound(const std::string& address, std::uint64_t failAt, std::uint64_t& count) {
    auto session = std::make_unique<HTTPSession>(address.c_str(), "plx", "pw", false, true);
    bool results[2] = {false, false};
    std::string errors[2];
    const std::string outcome = armedCall(failAt, count, [&] {
        for (int i = 0; i < 2; ++i) {
            results[i] = session->executeRequest(kRequestText);
            plxtorture::pause();
            errors[i] = session->getErrorText();
            plxtorture::resume();
        }
        session.reset();
        return std::string();
    });
    if (!outcome.empty()) {
        return outcome;
    }
    for (int i = 0; i < 2; ++i) {
        if (!results[i]) {
            return failureOutcome(errors[i]);
        }
    }
    return kSuccess;
}

void logonRoundCase(const char* name) {
    LoopbackServer server(reply(httpOk(kOkReply, "Set-Cookie: PLXSESSION=t0rture\r\n")));
    server.setRecording(false);
    const std::string address = plainAddress(server);
    std::uint64_t count = 0;
    ASSERT_EQ(logonRound(address, 0, count), kSuccess);
    torture(
        name, [&](std::uint64_t k, std::uint64_t& n) { return logonRound(address, k, n); },
        [&] { return logonRound(address, 0, count) == kSuccess; });
}

void tlsExchange(const char* name) {
    ASSERT_TRUE(plxtorture::opensslHooked());
    plxtest::useTestCa();
    // A new server (a new port, so no session to resume) for every run: each run makes a full
    // handshake and verifies the server's certificate.
    std::unique_ptr<LoopbackServer> server;
    std::unique_ptr<HTTPSession> session;
    auto fresh = [&] {
        session.reset();
        server =
            std::make_unique<LoopbackServer>(reply(httpOk(kOkReply)), LoopbackServer::Mode::Tls);
        server->setRecording(false);
        session =
            std::make_unique<HTTPSession>(tlsAddress(*server).c_str(), "plx", "pw", true, false);
    };
    fresh();
    std::uint64_t count = 0;
    ASSERT_EQ(executeOnce(*session, 0, count), kSuccess);  // makes the shared context
    torture(
        name,
        [&](std::uint64_t k, std::uint64_t& n) {
            fresh();
            return executeOnce(*session, k, n);
        },
        [&] { return executeOnce(*session, 0, count) == kSuccess; }, kTlsStride);
}

// plx_session_create, plx_execute and plx_session_destroy, all armed.
std::string capiRound(const std::string& address, std::uint64_t failAt, std::uint64_t& count) {
    // Texts are copied into fixed buffers, so that reading them allocates nothing.
    static char createError[512];
    static char errorText[4096];
    static char responseText[4096];
    createError[0] = errorText[0] = responseText[0] = '\0';
    bool created = false;
    int executed = -2;
    const std::string outcome = armedCall(failAt, count, [&] {
        const char* error = nullptr;
        plx_session* s = plx_session_create(address.c_str(), "plx", "pw", 0, 0, &error);
        if (s == nullptr) {
            if (error != nullptr) {
                std::snprintf(createError, sizeof createError, "%s", error);
            }
            return std::string();
        }
        created = true;
        executed = plx_execute(s, kRequest, 1);
        std::snprintf(errorText, sizeof errorText, "%s", plx_error_text(s));
        std::snprintf(responseText, sizeof responseText, "%s", plx_response_text(s));
        plx_session_destroy(s);
        return std::string();
    });
    if (!outcome.empty()) {
        return outcome;
    }
    if (!created) {
        return createError[0] != '\0' ? "NULL: " + std::string(createError)
                                      : "FAULT: NULL without an error text";
    }
    if (executed == 1) {
        return responseText == kOkReply ? kSuccess : "FAULT: wrong reply";
    }
    if (executed != 0) {
        return "FAULT: plx_execute gave " + std::to_string(executed);
    }
    return failureOutcome(errorText);
}

void capiCase(const char* name) {
    LoopbackServer server(reply(httpOk(kOkReply)));
    server.setRecording(false);
    const std::string address = plainAddress(server);
    std::uint64_t count = 0;
    ASSERT_EQ(capiRound(address, 0, count), kSuccess);
    torture(
        name, [&](std::uint64_t k, std::uint64_t& n) { return capiRound(address, k, n); },
        [&] { return capiRound(address, 0, count) == kSuccess; });
}

TEST(AllocationTortureTest, PlainAcceptedReply) {
    plainAcceptedReply("plain executeRequest, accepted reply");
}

// A head with folded fields (joined apart from the head) and a Content-Length that
// undercounts (read on to the close).
const std::string kFoldedUndercountedReply =
    "HTTP/1.1 200 OK\r\nSet-Cookie: PLXSESSION=t0rture;\r\n Path=/\r\nX-Folded: a\r\n\tb\r\n"
    "Content-Length: " +
    std::to_string(kOkReply.size() - 4) + "\r\n\r\n" + kOkReply;

TEST(AllocationTortureTest, FoldedHeadUndercountedLength) {
    plainAcceptedReply("plain executeRequest, folded head, length that undercounts",
                       kFoldedUndercountedReply);
}

TEST(AllocationTortureTest, MemoryStaysShortFoldedHeadUndercountedLength) {
    MemoryStaysShort shortage;
    plainAcceptedReply("memory stays short: folded head, length that undercounts",
                       kFoldedUndercountedReply);
}

TEST(AllocationTortureTest, RefusedReplyIsParsed) {
    refusedReply("plain executeRequest, refused reply (377)");
}

TEST(AllocationTortureTest, UnreadableReplyIsNoApiReply) {
    unreadableReply("plain executeRequest, unreadable reply (378)");
}

TEST(AllocationTortureTest, LogonRound) {
    logonRoundCase("logon round (logon, request, logoff at destruction)");
}

TEST(AllocationTortureTest, CApiCreateExecuteDestroy) {
    capiCase("C API create, execute, destroy");
}

// The same cases with every allocation from the k-th on failing.
TEST(AllocationTortureTest, MemoryStaysShortPlainAcceptedReply) {
    MemoryStaysShort shortage;
    plainAcceptedReply("memory stays short: plain executeRequest, accepted reply");
}

TEST(AllocationTortureTest, MemoryStaysShortRefusedReply) {
    MemoryStaysShort shortage;
    refusedReply("memory stays short: plain executeRequest, refused reply (377)");
}

TEST(AllocationTortureTest, MemoryStaysShortUnreadableReply) {
    MemoryStaysShort shortage;
    unreadableReply("memory stays short: plain executeRequest, unreadable reply (378)");
}

TEST(AllocationTortureTest, MemoryStaysShortLogonRound) {
    MemoryStaysShort shortage;
    logonRoundCase("memory stays short: logon round");
}

TEST(AllocationTortureTest, TlsExchange) {
    tlsExchange("TLS executeRequest, accepted reply");
}

TEST(AllocationTortureTest, MemoryStaysShortTlsExchange) {
    MemoryStaysShort shortage;
    tlsExchange("memory stays short: TLS executeRequest, accepted reply");
}

TEST(AllocationTortureTest, MemoryStaysShortCApi) {
    MemoryStaysShort shortage;
    capiCase("memory stays short: C API create, execute, destroy");
}

}  // namespace
