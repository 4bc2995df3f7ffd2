/*
 * Exercises the plx C interface as a host would: create a session, adjust it by name, log on,
 * execute requests, read the texts, and destroy it. Failures come back as return codes, and on a
 * live session the reason is then read from the error text, failure detail, failure kind or server
 * error code. The tests run against a mock API server, scripted loopback servers or a port that
 * refuses connections, so the outcome of an exchange is known beforehand. Sessions are held in a
 * small owner that destroys them at scope end, and a server is declared before the sessions that
 * talk to it, so it outlives them.
 */
#include "capi/plxclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <sys/stat.h>

#include "platform/SaxReaderFactory.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/Seams.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPki.h"
#include "tests/support/ToolProcess.h"
#include "transport/FailureKind.h"

namespace {

// The attributes are in single quotes while the replies are matched with double quotes, so a reply
// that merely repeated this text would not satisfy those checks.
const char* kRequest = "<Request Object='Customer' Action='Read'/>";

// Both parameters are std::string, so a C text passed here must not be NULL; an empty part is
// found in any text.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Owns one session and destroys it even when a failed ASSERT leaves the test early. A NULL session
// is fine, because plx_session_destroy accepts it. It must not be copied: both copies would
// destroy the same session.
struct Session {
    plx_session* s;
    explicit Session(plx_session* s) : s(s) {}
    ~Session() { plx_session_destroy(s); }
};

}  // namespace

// The answer to a NULL session depends on the kind of call: -1 where a result is reported, 0 for
// the yes/no queries, an empty string for the texts, never NULL.
TEST(PlxClientTest, NullArgumentsAreRefusedWithoutACrash) {
    EXPECT_EQ(plx_execute(nullptr, kRequest, 1), -1);
    EXPECT_STREQ(plx_response_text(nullptr), "");
    EXPECT_STREQ(plx_error_text(nullptr), "");
    EXPECT_EQ(plx_start_exchange_log(nullptr, "x.log", 0), -1);
    EXPECT_EQ(plx_is_logged_on(nullptr), 0);
    EXPECT_EQ(plx_log_write_failed(nullptr), 0);
    plx_end_session(nullptr);
    plx_session_destroy(nullptr);

    // Starts as a non-null text so that the check below proves a successful create writes NULL to
    // it.
    const char* error = "untouched";
    Session session(plx_session_create(nullptr, nullptr, nullptr, 0, 0, &error));
    ASSERT_NE(session.s, nullptr) << "an empty address still makes a session";
    EXPECT_EQ(error, nullptr);
    // On a live session a missing request or log path is refused too, and the refusal leaves both
    // the response and the error text empty.
    EXPECT_EQ(plx_execute(session.s, nullptr, 1), -1);
    EXPECT_EQ(plx_start_exchange_log(session.s, nullptr, 0), -1);
    EXPECT_STREQ(plx_response_text(session.s), "");
    EXPECT_STREQ(plx_error_text(session.s), "");
    EXPECT_STREQ(plx_version(), PLX_PROJECT_VERSION);
}

// Makes the SAX reader factory fail, so that building the session fails inside the library and has
// to surface as NULL plus a text.
TEST(PlxClientTest, ConstructionFailureComesBackAsAnErrorText) {
    plxtest::setSaxReaderFactory([](ISAXXMLReader** reader) -> HRESULT {
        *reader = nullptr;
        return E_FAIL;
    });
    const char* error = nullptr;
    plx_session* s = plx_session_create("127.0.0.1:1", "plx", "pw", 0, 1, &error);
    // The factory stays replaced until it is reset, so this comes before the ASSERT below: leaving
    // the test there would otherwise hand the failing factory to the tests that follow.
    plxtest::setSaxReaderFactory(nullptr);
    EXPECT_EQ(s, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "Response DOM is NULL");
    // Without a place for the text the failure is still just NULL.
    plxtest::setSaxReaderFactory([](ISAXXMLReader** reader) -> HRESULT {
        *reader = nullptr;
        return E_FAIL;
    });
    EXPECT_EQ(plx_session_create("127.0.0.1:1", "plx", "pw", 0, 1, nullptr), nullptr);
    plxtest::setSaxReaderFactory(nullptr);

    // error still points to the text of the first failure here; a successful create has to set it
    // back to NULL.
    Session again(plx_session_create("127.0.0.1:1", "plx", "pw", 0, 0, &error));
    EXPECT_NE(again.s, nullptr);
    EXPECT_EQ(error, nullptr);
}

TEST(PlxClientTest, LogonRequestTextsAndLogoffThroughTheCInterface) {
    tooltest::MockServer server;
    ASSERT_TRUE(server.started());
    plxtest::TempDir dir;
    const std::string address = server.hostPort();
    const char* error = nullptr;
    Session session(plx_session_create(address.c_str(), "plx", "s3cret!", 0, 1, &error));
    ASSERT_NE(session.s, nullptr) << error;
    // Three results are told apart: 1 for a started log, 0 for a file that cannot be used, -1 for
    // a NULL argument.
    EXPECT_EQ(plx_start_exchange_log(session.s, dir.file("x.log").c_str(), 0), 1);
    EXPECT_EQ(plx_start_exchange_log(session.s, dir.file("no/such/dir.log").c_str(), 0), 0);
    EXPECT_TRUE(contains(plx_failure_detail(session.s), "dir.log"))
        << plx_failure_detail(session.s);
    // A FIFO is refused at once, and the failure detail says why.
    ASSERT_EQ(::mkfifo(dir.file("log.fifo").c_str(), 0600), 0);
    // Opening a FIFO for writing can block until a reader appears, so a lost check could show as a
    // hanging test rather than a failed one.
    EXPECT_EQ(plx_start_exchange_log(session.s, dir.file("log.fifo").c_str(), 0), 0);
    EXPECT_TRUE(contains(plx_failure_detail(session.s), "not a regular file"))
        << plx_failure_detail(session.s);
    // The log is started again on x.log after the two refused paths, before the first exchange,
    // because the checks after the logoff read that file.
    EXPECT_EQ(plx_start_exchange_log(session.s, dir.file("x.log").c_str(), 0), 1);
    EXPECT_EQ(plx_log_write_failed(session.s), 0);

    // The first call logs on in place of its request.
    EXPECT_EQ(plx_execute(session.s, kRequest, 0), 1) << plx_error_text(session.s);
    EXPECT_EQ(plx_is_logged_on(session.s), 1);
    // With 0 as the last argument the response held afterwards is the logon's, not one for the
    // Customer request.
    EXPECT_TRUE(contains(plx_response_text(session.s), "Action=\"Logon\""));

    EXPECT_EQ(plx_execute(session.s, kRequest, 1), 1) << plx_error_text(session.s);
    const char* reply = plx_response_text(session.s);
    EXPECT_TRUE(contains(reply, "Object=\"Customer\" Action=\"Read\"")) << reply;
    EXPECT_STREQ(plx_error_text(session.s), "");

    // The result is 0, not -1: the call was valid but the reply is unusable. The page itself stays
    // readable as the response text, next to the error text.
    EXPECT_EQ(plx_execute(session.s, "<Request Object='HTML'/>", 1), 0);
    EXPECT_TRUE(contains(plx_error_text(session.s), "HTML page")) << plx_error_text(session.s);
    // The reply pointer taken before belongs to the previous call; fetch again.
    EXPECT_TRUE(contains(plx_response_text(session.s), "<HTML>"));

    plx_end_session(session.s);
    EXPECT_EQ(plx_is_logged_on(session.s), 0);
    // Read while the session still exists: ending it already writes the logoff and the closing
    // tag, without waiting for the destroy.
    std::string log = dir.read("x.log");
    EXPECT_TRUE(contains(log, "ACTION='LOGOFF'")) << log;
    EXPECT_TRUE(contains(log, "</ZEB_LOG>")) << log;
    // The logon ran while this log was open, so a password recorded in clear would be found here.
    EXPECT_FALSE(contains(log, "s3cret!")) << log;

    // After the logoff the session logs on again with its next call.
    EXPECT_EQ(plx_execute(session.s, kRequest, 0), 1);
    EXPECT_EQ(plx_is_logged_on(session.s), 1);
}

// Two refusals that a host must tell apart: a wrong password stops at the logon, while a session
// without logon mode sends its request and has that refused by the server.
TEST(PlxClientTest, RefusalsComeBackAsErrorTexts) {
    tooltest::MockServer server;
    ASSERT_TRUE(server.started());
    const std::string address = server.hostPort();
    {
        Session wrong(plx_session_create(address.c_str(), "plx", "wrong", 0, 1, nullptr));
        ASSERT_NE(wrong.s, nullptr);
        EXPECT_EQ(plx_execute(wrong.s, kRequest, 1), 0);
        EXPECT_TRUE(contains(plx_error_text(wrong.s), "refused the logon"))
            << plx_error_text(wrong.s);
        EXPECT_EQ(plx_is_logged_on(wrong.s), 0);
    }
    {
        Session noLogon(plx_session_create(address.c_str(), "", "", 0, 0, nullptr));
        ASSERT_NE(noLogon.s, nullptr);
        EXPECT_EQ(plx_execute(noLogon.s, kRequest, 1), 0);
        EXPECT_TRUE(contains(plx_error_text(noLogon.s), "refused the request"))
            << plx_error_text(noLogon.s);
        EXPECT_TRUE(contains(plx_response_text(noLogon.s), "ErrorCode=\"1201\""));
        // The same code is available three ways: inside the raw reply, alone as a string, and
        // within the failure detail.
        EXPECT_STREQ(plx_server_error_code(noLogon.s), "1201");
        EXPECT_TRUE(contains(plx_failure_detail(noLogon.s), "refused the request with error 1201"))
            << plx_failure_detail(noLogon.s);
    }
}

TEST(PlxClientTest, FailureDetailAndServerErrorCode) {
    EXPECT_STREQ(plx_failure_detail(nullptr), "");
    EXPECT_STREQ(plx_server_error_code(nullptr), "");
    const std::string refused = "127.0.0.1:" + std::to_string(plxtest::refusedPort());
    Session session(plx_session_create(refused.c_str(), "plx", "pw", 0, 0, nullptr));
    ASSERT_NE(session.s, nullptr);
    EXPECT_EQ(plx_execute(session.s, kRequest, 1), 0);
    EXPECT_STREQ(plx_failure_detail(session.s),
                 ("connect to " + refused + ": Connection refused").c_str());
    // No reply arrived, so there is no server code; the code is an empty string, not NULL.
    EXPECT_STREQ(plx_server_error_code(session.s), "");

    tooltest::MockServer server;
    ASSERT_TRUE(server.started());
    Session good(plx_session_create(server.hostPort().c_str(), "plx", "s3cret!", 0, 1, nullptr));
    ASSERT_NE(good.s, nullptr);
    EXPECT_EQ(plx_execute(good.s, kRequest, 1), 1);
    // The call returns 1 although the reply carries an error code, and the failure detail stays
    // empty. A result of 1 therefore does not mean that the server carried out the action; the
    // host has to look at the server error code as well.
    EXPECT_EQ(plx_execute(good.s,
                          "<Request Object='FAIL' Action='Save' ErrorCode='29004' "
                          "Message='Customer 17 is locked'/>",
                          1),
              1);
    EXPECT_STREQ(plx_server_error_code(good.s), "29004");
    EXPECT_STREQ(plx_failure_detail(good.s), "");
}

// Here 0 means accepted and -1 refused, unlike plx_execute, where 1 is success and 0 a failure. No
// request is executed in this test, so the values are judged when they are set.
TEST(PlxClientTest, SettingsByNameAndBadValues) {
    EXPECT_EQ(plx_session_set(nullptr, "timeout", "5"), -1);
    Session session(plx_session_create("127.0.0.1:1", "u", "p", 0, 0, nullptr));
    ASSERT_NE(session.s, nullptr);
    EXPECT_EQ(plx_session_set(session.s, nullptr, "5"), -1);
    EXPECT_EQ(plx_session_set(session.s, "timeout", nullptr), -1);
    EXPECT_EQ(plx_session_set(session.s, "timeout", "5"), 0);
    EXPECT_EQ(plx_session_set(session.s, "connect_timeout", "2"), 0);
    EXPECT_EQ(plx_session_set(session.s, "max-reply-size", "1000"), 0);
    // Neither the refused NULL arguments nor the accepted settings leave an error text behind.
    EXPECT_STREQ(plx_error_text(session.s), "");
    EXPECT_EQ(plx_session_set(session.s, "ip", "5"), -1);
    EXPECT_STREQ(plx_error_text(session.s), "ip: '5' is not any, 4 or 6");
    EXPECT_EQ(plx_session_set(session.s, "speed", "fast"), -1);
    EXPECT_STREQ(plx_error_text(session.s), "unknown setting 'speed'");
    EXPECT_EQ(plx_session_set(session.s, "tls-min", "1.3"), 0);
    // Names are taken with underscores or hyphens, and the message uses the hyphen form: tls_min
    // goes in, "tls-min: ..." comes out.
    EXPECT_EQ(plx_session_set(session.s, "tls_min", "1.1"), -1);
    EXPECT_STREQ(plx_error_text(session.s), "tls-min: '1.1' is not 1.2 or 1.3");
    EXPECT_EQ(plx_session_set(session.s, "ciphers", "ECDHE+AESGCM"), 0);
    EXPECT_EQ(plx_session_set(session.s, "ciphers", "NONE-SUCH"), -1);
    EXPECT_STREQ(plx_error_text(session.s), "ciphers: 'NONE-SUCH' names no cipher OpenSSL knows");
}

TEST(PlxClientTest, AnHttpsAddressIsReachedOverTlsWithUseHttpsOff) {
    // This reply names no object or action and is still accepted, for the logon as well as for a
    // request.
    const std::string ok = "<Talvex_PLX><Response Status=\"Success\"/></Talvex_PLX>";
    plxtest::LoopbackServer tls(plxtest::reply(plxtest::httpOk(ok)),
                                plxtest::LoopbackServer::Mode::Tls);
    const std::string address = "https://localhost:" + std::to_string(tls.port()) + "/plx";
    {
        Session session(
            plx_session_create(address.c_str(), "plx", "pw-not-in-clear", 0, 1, nullptr));
        ASSERT_NE(session.s, nullptr);
        // The CA file has to be set before the first call, since that call's handshake verifies
        // the server's certificate against it.
        ASSERT_EQ(
            plx_session_set(session.s, "cacert", plxtest::TestPki::instance().caFile().c_str()), 0);
        EXPECT_EQ(plx_execute(session.s, kRequest, 1), 1) << plx_failure_detail(session.s);
        EXPECT_EQ(plx_is_logged_on(session.s), 1);
    }
    EXPECT_GE(tls.handshakeCount(), 1u);
    ASSERT_FALSE(tls.received().empty());
    // Shows that the password does travel in what the server receives once TLS is up, which gives
    // the opposite check on the plain listener its meaning.
    EXPECT_TRUE(contains(tls.received()[0], "pw-not-in-clear"));

    // A plain listener behind an https:// address gets a TLS handshake and no request.
    plxtest::LoopbackServer plain(plxtest::Script().readBytes(5).close());
    const std::string plainAddress = "https://127.0.0.1:" + std::to_string(plain.port());
    {
        Session session(
            plx_session_create(plainAddress.c_str(), "plx", "pw-not-in-clear", 0, 1, nullptr));
        ASSERT_NE(session.s, nullptr);
        // The failed handshake must end the call; falling back to plain HTTP would put the request
        // and password on the wire.
        EXPECT_EQ(plx_execute(session.s, kRequest, 1), 0);
    }
    // Waits until the listener has finished with the connection, so that the bytes examined next
    // are complete.
    ASSERT_TRUE(plain.waitIdle(std::chrono::seconds(5)));
    for (const std::string& got : plain.received()) {
        EXPECT_FALSE(contains(got, "POST")) << got;
        EXPECT_FALSE(contains(got, "pw-not-in-clear")) << got;
    }
}

TEST(PlxClientTest, FailureKindsReplyFailureTraceAndLogonOfNull) {
    EXPECT_EQ(plx_failure_kind(nullptr), PLX_FAILURE_NONE);
    EXPECT_EQ(plx_reply_failed(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(plx_set_trace(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(plx_logon(nullptr), -1);
    // Every kind's name is the library's.
    for (int k = PLX_FAILURE_NONE; k <= PLX_FAILURE_INTERNAL + 1; ++k) {
        // The casts need both enums to use the same numbers. The loop runs one past
        // PLX_FAILURE_INTERNAL, so both sides must also agree on a value beyond it.
        EXPECT_STREQ(plx_failure_kind_name(static_cast<enum plx_failure_kind>(k)),
                     PLX::failureKindName(static_cast<PLX::FailureKind>(k)));
    }
    // The loop only proves that the two sides agree; this pins the actual wording of one name.
    EXPECT_STREQ(plx_failure_kind_name(PLX_FAILURE_CERTIFICATE_NOT_TRUSTED),
                 "certificate-not-trusted");
    EXPECT_STREQ(plx_failure_kind_name(static_cast<enum plx_failure_kind>(99)), "unknown");

    Session session(plx_session_create("127.0.0.1:1", "u", "p", 0, 0, nullptr));
    ASSERT_NE(session.s, nullptr);
    EXPECT_EQ(plx_failure_kind(session.s), PLX_FAILURE_NONE) << "before any request";
    const char* code = "untouched";
    const char* message = "untouched";
    // Without a failed reply both outputs are still written, as empty strings rather than NULL;
    // the call below shows that both may be omitted.
    EXPECT_EQ(plx_reply_failed(session.s, &code, &message), 0);
    EXPECT_STREQ(code, "");
    EXPECT_STREQ(message, "");
    EXPECT_EQ(plx_reply_failed(session.s, nullptr, nullptr), 0);
    EXPECT_EQ(plx_set_trace(session.s, nullptr, nullptr), 0);
    // Not in logon mode: nothing to log on to.
    EXPECT_EQ(plx_logon(session.s), -1);
    // This -1 comes with an error text, unlike the -1 for a NULL request on a live session, which
    // leaves the text empty.
    EXPECT_STREQ(plx_error_text(session.s), "the session is not in logon mode");
}

TEST(PlxClientTest, LogonNowThenRequestsAndTheKindOfARefusal) {
    tooltest::MockServer server;
    ASSERT_TRUE(server.started());
    const std::string address = server.hostPort();
    {
        Session session(plx_session_create(address.c_str(), "plx", "s3cret!", 0, 1, nullptr));
        ASSERT_NE(session.s, nullptr);
        EXPECT_EQ(plx_logon(session.s), 1) << plx_error_text(session.s);
        EXPECT_EQ(plx_is_logged_on(session.s), 1);
        EXPECT_TRUE(contains(plx_response_text(session.s), "Action=\"Logon\""));
        // Logged on already: no second logon.
        EXPECT_EQ(plx_logon(session.s), 1);
        // The logon is already done, so the response held afterwards is the one to the Customer
        // request.
        EXPECT_EQ(plx_execute(session.s, kRequest, 1), 1);
        EXPECT_TRUE(contains(plx_response_text(session.s), "Object=\"Customer\""));
        EXPECT_EQ(plx_failure_kind(session.s), PLX_FAILURE_NONE);
        EXPECT_EQ(plx_execute(session.s, "<Request Object='HTML'/>", 1), 0);
        EXPECT_EQ(plx_failure_kind(session.s), PLX_FAILURE_NOT_AN_API_REPLY);
    }
    Session wrong(plx_session_create(address.c_str(), "plx", "wrong", 0, 1, nullptr));
    ASSERT_NE(wrong.s, nullptr);
    // A refused logon gives 0, while -1 stands for a call that could not be made at all. The
    // failure kind lets a host recognise a refused password without searching the error text.
    EXPECT_EQ(plx_logon(wrong.s), 0);
    EXPECT_EQ(plx_failure_kind(wrong.s), PLX_FAILURE_PASSWORD_REFUSED);
    EXPECT_TRUE(contains(plx_error_text(wrong.s), "refused the logon")) << plx_error_text(wrong.s);
    EXPECT_EQ(plx_is_logged_on(wrong.s), 0);
}

// keep-alive by name, and the timings of each exchange as C data.
TEST(PlxClientTest, KeptConnectionAndTimings) {
    plx_timings t{};
    EXPECT_EQ(plx_timings_get(nullptr, &t), -1);
    const std::string ok = "<Talvex_PLX><Response Status=\"Success\"/></Talvex_PLX>";
    const std::string reply = plxtest::httpOk(ok);
    plxtest::Script script;
    // One connection answers two requests. The third readRequest gets no answer: it keeps the
    // server waiting on the open connection, so that the client is the one to close it.
    script.readRequest().send(reply).readRequest().send(reply).readRequest().close();
    plxtest::LoopbackServer server(script);
    const std::string address = "127.0.0.1:" + std::to_string(server.port()) + "/plx";
    {
        Session session(plx_session_create(address.c_str(), "u", "p", 0, 0, nullptr));
        ASSERT_NE(session.s, nullptr);
        EXPECT_EQ(plx_timings_get(session.s, nullptr), -1);
        ASSERT_EQ(plx_session_set(session.s, "keep-alive", "1"), 0);
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(plx_execute(session.s, kRequest, 1), 1) << plx_failure_detail(session.s);
            ASSERT_EQ(plx_timings_get(session.s, &t), 0);
            // The loop index doubles as the expected value: in round 0 a connection is made, so
            // reused is 0 and connect is above 0; in round 1 reused is 1 and no connect time is
            // counted.
            EXPECT_EQ(t.reused, i);
            EXPECT_EQ(t.connect > 0, i == 0);
            EXPECT_EQ(t.tls, 0.0);
            EXPECT_EQ(t.tls_resumed, 0);
            EXPECT_GT(t.first_byte, t.request_sent);
            EXPECT_GE(t.total, t.first_byte);
            // Counts the whole HTTP response, head included, hence reply and not ok. The second
            // round expects the same number, so the figure belongs to one exchange and does not
            // add up over the connection.
            EXPECT_EQ(t.bytes_read, reply.size());
            EXPECT_GT(t.bytes_written, 0u);
        }
    }
    EXPECT_EQ(server.connectionCount(), 1u);
}
