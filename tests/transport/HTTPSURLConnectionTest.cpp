/*
 * Runs a TLS client connection against loopback servers in the same process that play scripted
 * replies, and checks what connecting, sending, reading and closing return. A test builds its
 * server first and takes the URL from it, because the port is known only then, and sets the
 * connection up before it connects. The scripts decide when the server stalls, ends a reply or
 * resets, so each expected code follows from one known event. The resumption tests count on
 * session state that outlives a single connection object.
 */
#include "transport/HTTPSURLConnection.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ConnectionSetup.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestCaEnvironment.h"
#include "tests/support/TestPki.h"
#include "transport/URL.h"

using namespace std::chrono_literals;
using PLX::HTTPSURLConnection;
using PLX::URL;
using plxtest::LoopbackServer;
using plxtest::prepare;
using plxtest::Script;

namespace {

constexpr auto kTls = LoopbackServer::Mode::Tls;

}  // namespace

TEST(HTTPSURLConnectionTest, CertificatesThatDoNotFitFailTheConnect) {
    const auto& pki = plxtest::TestPki::instance();
    // Crosses two unfit certificates, one from an unknown issuer and one for another host, with a
    // host name and a numeric address, since a certificate is matched differently for each form of
    // host.
    struct Case {
        const plxtest::TlsIdentity* id;
        const char* host;
    } cases[] = {{&pki.untrusted(), "localhost"},
                 {&pki.untrusted(), "127.0.0.1"},
                 {&pki.otherHost(), "localhost"},
                 {&pki.otherHost(), "127.0.0.1"}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        LoopbackServer server(plxtest::reply(plxtest::httpOk("no")), kTls, cases[i].id);
        URL url(server.url(cases[i].host, "x"));
        HTTPSURLConnection c(url);
        prepare(c, "abc");
        EXPECT_EQ(c.connect(), 1) << "case " << i;
        EXPECT_EQ(c.sendRequest(), PLX::TransportFailed) << "case " << i;  // connected by TCP only
        std::string text;
        EXPECT_EQ(c.readResponse(text), PLX::TransportFailed) << "case " << i;
        EXPECT_EQ(c.close(), 0) << "case " << i;
        // After close the code changes from TransportFailed to TransportNotConnected, so callers
        // can tell a failed connection from a closed one.
        EXPECT_EQ(c.sendRequest(), PLX::TransportNotConnected) << "case " << i;
    }
}

TEST(HTTPSURLConnectionTest, UnansweredHandshakeEndsWithinTheTimeOut) {
    Script s;
    s.stallHandshake(8s);
    LoopbackServer server(s, kTls);
    URL url(server.url());
    HTTPSURLConnection c(url);
    prepare(c, "abc", 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.connect(), 1);
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the connect really waited; it sits 100 ms under the limit so that
    // timer rounding does not matter.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);  // bounded by the 1-second time-out, not the server's 8 s
    c.close();
}

TEST(HTTPSURLConnectionTest, WithoutTimeOutTheHandshakeWaitsUntilTheServerGivesUp) {
    Script s;
    // With a time-out of 0 only the server's close after 1.2 s ends the wait. A client that took 0
    // to mean no waiting would return before the 1 s checked below.
    s.stallHandshake(1200ms);
    LoopbackServer server(s, kTls);
    URL url(server.url());
    HTTPSURLConnection c(url);
    prepare(c, "abc", 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.connect(), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    c.close();
}

TEST(HTTPSURLConnectionTest, CloseWithOrWithoutCloseNotifyAfterACompleteResponse) {
    const std::string response = plxtest::httpOk("done");
    Script plainClose;
    // The scripts differ only in how the connection ends. The reply carries a Content-Length, so
    // its end is known without the close and both must give the same result.
    plainClose.readRequest().send(response).close();
    Script notify;
    notify.readRequest().send(response).closeNotify();
    Script* scripts[] = {&plainClose, &notify};
    for (std::size_t i = 0; i < std::size(scripts); ++i) {
        LoopbackServer server(*scripts[i], kTls);
        URL url(server.url());
        HTTPSURLConnection c(url);
        prepare(c, "abc");
        ASSERT_TRUE(plxtest::connectAndSend(c)) << "case " << i;
        std::string text;
        // The count covers the whole message, header included; the body alone is available only
        // after parseResponse.
        EXPECT_EQ(c.readResponse(text), static_cast<long long>(response.size())) << "case " << i;
        EXPECT_EQ(c.parseResponse(text), 0) << "case " << i;
        EXPECT_EQ(c.getContent(), "done") << "case " << i;
        c.close();
    }
}

TEST(HTTPSURLConnectionTest, UnframedReplyEndsAtACleanCloseAndFailsAtAReset) {
    // Without framing only the close ends the reply: a clean one (with or without close_notify)
    // gives the total, a reset fails the read as on the plain connection; the next exchange
    // on a new connection works.
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<reply/>";
    struct Case {
        Script script;
        long long result;
    };
    std::vector<Case> cases(3);
    cases[0].script.readRequest().send(response).close();
    cases[0].result = static_cast<long long>(response.size());
    cases[1].script.readRequest().send(response).closeNotify();
    cases[1].result = static_cast<long long>(response.size());
    // The pause lets the client take in the reply first, since a reset may discard bytes that are
    // still unread, and then the text check below would fail.
    cases[2].script.readRequest().send(response).sleep(200ms).reset();
    cases[2].result = PLX::TransportFailed;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The first connection plays the case's script and the second the framed reply, so the
        // order of the two exchanges matters.
        LoopbackServer server({cases[i].script, plxtest::reply(plxtest::httpOk("next"))}, kTls);
        URL url(server.url());
        std::string text;
        EXPECT_EQ(plxtest::exchange<HTTPSURLConnection>(url, "abc", &text), cases[i].result)
            << "case " << i;
        // The bytes that came in are handed over even when the result is TransportFailed.
        EXPECT_EQ(text, response) << "case " << i;
        std::string next;
        EXPECT_GT(plxtest::exchange<HTTPSURLConnection>(url, "abc", &next), 0) << "case " << i;
        EXPECT_EQ(next, plxtest::httpOk("next")) << "case " << i;
    }
}

TEST(HTTPSURLConnectionTest, CloseThenConnectFails) {
    LoopbackServer server(plxtest::reply(plxtest::httpOk("")), kTls);
    URL url(server.url());
    HTTPSURLConnection c(url);
    prepare(c, "");
    ASSERT_EQ(c.connect(), 0);
    EXPECT_EQ(c.close(), 0);
    // Neither form of connect revives a closed object, so another exchange needs a new one.
    EXPECT_EQ(c.connect(), 1);
    EXPECT_EQ(c.connectUnbound(), 1);
    EXPECT_EQ(c.sendRequest(), PLX::TransportNotConnected);
    std::string text;
    EXPECT_EQ(c.readResponse(text), PLX::TransportNotConnected);
    EXPECT_EQ(c.readAll(), "");
    EXPECT_EQ(c.close(), 0);
}

TEST(HTTPSURLConnectionTest, LaterExchangesResumeTheSession) {
    const std::string response = plxtest::httpOk("again");
    LoopbackServer server(plxtest::reply(response), kTls);
    URL url(server.url());
    for (int i = 0; i < 3; ++i) {
        std::string text;
        EXPECT_EQ(plxtest::exchange<HTTPSURLConnection>(url, "abc", &text),
                  static_cast<long long>(response.size()))
            << "case " << i;
    }
    ASSERT_TRUE(server.waitIdle(5s));
    EXPECT_EQ(server.handshakeCount(), 3u);
    // The first of the three handshakes has no session to offer, which leaves 3 - 1 = 2 resumed.
    EXPECT_EQ(server.resumedCount(), 2u);
}

TEST(HTTPSURLConnectionTest, SessionsAreKeptPerHostAndPort) {
    const std::string response = plxtest::httpOk("ok");
    LoopbackServer server(plxtest::reply(response), kTls);
    URL byName(server.url("localhost", "x"));
    URL byAddress(server.url("127.0.0.1", "x"));
    // Both URLs lead to the same server and port. Sessions kept by port alone would be offered
    // from the second exchange on, and the count could reach 3.
    const URL* order[] = {&byName, &byAddress, &byName, &byAddress};
    for (std::size_t i = 0; i < std::size(order); ++i) {
        std::string text;
        EXPECT_EQ(plxtest::exchange<HTTPSURLConnection>(*order[i], "abc", &text),
                  static_cast<long long>(response.size()))
            << "case " << i;
    }
    ASSERT_TRUE(server.waitIdle(5s));
    EXPECT_EQ(server.resumedCount(), 2u);  // the third and fourth, each under its own key
}

TEST(HTTPSURLConnectionTest, ParallelExchangesShareTheContext) {
    const std::string response = plxtest::httpOk("parallel");
    std::vector<std::unique_ptr<LoopbackServer>> servers;
    for (int i = 0; i < 4; ++i) {
        servers.push_back(std::make_unique<LoopbackServer>(plxtest::reply(response), kTls));
    }
    // Each thread writes only its own slot and the vector is not resized meanwhile, so the
    // counters need no lock.
    std::vector<int> ok(servers.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < servers.size(); ++t) {
        // The index is captured by value because the loop changes it while the threads run. The
        // rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            URL url(servers[t]->url());
            for (int i = 0; i < 5; ++i) {
                std::string text;
                if (plxtest::exchange<HTTPSURLConnection>(url, "abc", &text) ==
                        static_cast<long long>(response.size()) &&
                    text == response) {
                    ++ok[t];
                }
            }
        });
    }
    for (auto& th : threads) {
        // The counters may be read only after the join, which also makes the threads' writes
        // visible here.
        th.join();
    }
    for (std::size_t t = 0; t < servers.size(); ++t) {
        EXPECT_EQ(ok[t], 5) << "case " << t;
    }
}
