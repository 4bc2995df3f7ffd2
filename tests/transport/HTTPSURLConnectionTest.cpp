#include "transport/HTTPSURLConnection.h"

#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ConnectionSetup.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestPki.h"
#include "transport/URL.h"

using namespace std::chrono_literals;
using PLX::HTTPSURLConnection;
using PLX::URL;
using plxtest::Blocks;
using plxtest::LoopbackServer;
using plxtest::prepare;
using plxtest::Script;

namespace {

constexpr auto kTls = LoopbackServer::Mode::Tls;

// Trust the test CA before the first TLS connection of the process.
class TestCaEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { plxtest::useTestCa(); }
};
const auto* const registered = ::testing::AddGlobalTestEnvironment(new TestCaEnvironment);

// One whole exchange; the read's result, the text in *text.
long long exchange(const URL& url, const std::string& body, std::string* text, int timeout = 5) {
    HTTPSURLConnection c(url);
    prepare(c, body, timeout);
    if (c.connect() != 0) {
        return -100;
    }
    if (c.sendRequest() <= 0) {
        return -101;
    }
    long long n = c.readResponse(*text);
    c.close();
    return n;
}

}  // namespace

TEST(HTTPSURLConnectionTest, CompleteExchangeByNameAndByAddress) {
    const std::string response = plxtest::httpOk("<secure/>", "Set-Cookie: a=1\r\n");
    for (const char* host : {"localhost", "127.0.0.1"}) {
        LoopbackServer server(plxtest::reply(response), kTls);
        URL url(server.url(host, "plx/XmlService"));
        HTTPSURLConnection c(url);
        prepare(c, "<request/>");
        const std::string expected = c.buildRequestHead() + "<request/>";
        ASSERT_EQ(c.connect(), 0) << host;
        EXPECT_EQ(c.sendRequest(), static_cast<int>(expected.size())) << host;
        std::string text;
        EXPECT_EQ(c.readResponse(text), static_cast<long long>(response.size())) << host;
        EXPECT_EQ(text, response) << host;
        EXPECT_EQ(c.close(), 0);
        EXPECT_EQ(c.parseResponse(text), 0);
        EXPECT_EQ(c.getContent(), "<secure/>");
        ASSERT_TRUE(server.waitIdle(5s));
        EXPECT_EQ(server.received().at(0), expected) << host;
        // A name goes out as SNI; an address does not.
        EXPECT_EQ(server.serverNames(),
                  std::vector<std::string>{std::string(host) == "localhost" ? "localhost" : ""});
    }
}

TEST(HTTPSURLConnectionTest, CertificatesThatDoNotFitFailTheConnect) {
    const auto& pki = plxtest::TestPki::instance();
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
        EXPECT_EQ(c.sendRequest(), -2) << "case " << i;  // connected by TCP only
        std::string text;
        EXPECT_EQ(c.readResponse(text), -2) << "case " << i;
        EXPECT_EQ(c.close(), 0) << "case " << i;
        EXPECT_EQ(c.sendRequest(), -1) << "case " << i;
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
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);  // bounded by the 1-second time-out, not the server's 8 s
    c.close();
}

TEST(HTTPSURLConnectionTest, WithoutTimeOutTheHandshakeWaitsUntilTheServerGivesUp) {
    Script s;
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
        EXPECT_EQ(c.readResponse(text), static_cast<long long>(response.size())) << "case " << i;
        EXPECT_EQ(c.parseResponse(text), 0) << "case " << i;
        EXPECT_EQ(c.getContent(), "done") << "case " << i;
        c.close();
    }
}

TEST(HTTPSURLConnectionTest, CloseThenConnectFails) {
    LoopbackServer server(plxtest::reply(plxtest::httpOk("")), kTls);
    URL url(server.url());
    HTTPSURLConnection c(url);
    prepare(c, "");
    ASSERT_EQ(c.connect(), 0);
    EXPECT_EQ(c.close(), 0);
    EXPECT_EQ(c.connect(), 1);
    EXPECT_EQ(c.connectUnbound(), 1);
    EXPECT_EQ(c.sendRequest(), -1);
    std::string text;
    EXPECT_EQ(c.readResponse(text), -1);
    EXPECT_EQ(c.readAll(), "");
    EXPECT_EQ(c.close(), 0);
}

TEST(HTTPSURLConnectionTest, RefusedConnectionLeavesItNotConnected) {
    URL url("https://localhost:" + std::to_string(plxtest::refusedPort()) + "/x");
    HTTPSURLConnection c(url);
    prepare(c, "abc");
    EXPECT_EQ(c.connect(), 1);
    EXPECT_EQ(c.sendRequest(), -1);
    EXPECT_EQ(c.writeRequest(), -1);
    c.close();
}

TEST(HTTPSURLConnectionTest, SilentServerTimesOut) {
    Script s;
    s.readRequest().sleep(5s);
    LoopbackServer server(s, kTls);
    URL url(server.url());
    std::string text;
    EXPECT_EQ(exchange(url, "abc", &text, 1), -3);
}

TEST(HTTPSURLConnectionTest, ResponseArrivesInBlocksWithOneNotificationEach) {
    std::string response = plxtest::httpOk(std::string(600, 'x'));
    response.resize(600);
    response[400] = '\0';  // cuts the block it falls in, not the count
    LoopbackServer server(plxtest::reply(response), kTls);
    URL url(server.url());
    HTTPSURLConnection c(url);
    prepare(c, "abc");
    ASSERT_TRUE(plxtest::connectAndSend(c));
    std::string text;
    Blocks blocks;
    EXPECT_EQ(c.readResponse(text, &blocks), 600);
    ASSERT_GE(blocks.list.size(), 3u);
    std::string joined, expected;
    for (const std::string& b : blocks.list) {
        EXPECT_LE(b.size(), 255u);
        joined += b;
        expected += b.substr(0, b.find('\0'));
    }
    EXPECT_EQ(joined, response);
    EXPECT_EQ(text, expected);
    EXPECT_LT(text.size(), 600u);
    c.close();
}

TEST(HTTPSURLConnectionTest, ReadAllReadsToTheEnd) {
    const std::string response = plxtest::httpOk("all of it");
    LoopbackServer server(plxtest::reply(response), kTls);
    URL url(server.url());
    HTTPSURLConnection c(url);
    prepare(c, "abc");
    ASSERT_EQ(c.connect(), 0);
    ASSERT_GT(c.writeRequest(), 0);
    EXPECT_EQ(c.readAll(), response);
    c.close();
}

TEST(HTTPSURLConnectionTest, LargeRequestAndReplyPassWhole) {
    const std::string body(3 * 1024 * 1024 + 17, 'r');
    const std::string response = plxtest::httpOk(std::string(2 * 1024 * 1024, 's'));
    LoopbackServer server(plxtest::reply(response), kTls);
    URL url(server.url());
    HTTPSURLConnection c(url);
    prepare(c, body);
    const std::size_t expected = c.buildRequestHead().size() + body.size();
    ASSERT_EQ(c.connect(), 0);
    EXPECT_EQ(c.sendRequest(), static_cast<int>(expected));
    std::string text;
    EXPECT_EQ(c.readResponse(text), static_cast<long long>(response.size()));
    EXPECT_TRUE(text == response);
    c.close();
    ASSERT_TRUE(server.waitIdle(10s));
    EXPECT_EQ(server.received().at(0).size(), expected);
}

TEST(HTTPSURLConnectionTest, PeerClosingDuringALargeWriteRaisesNoSignal) {
    ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);  // a SIGPIPE would end the process
    Script s;
    s.readBytes(100).close();
    LoopbackServer server(s, kTls);
    URL url(server.url());
    HTTPSURLConnection c(url);
    prepare(c, std::string(16 * 1024 * 1024, 'p'), 5);
    ASSERT_EQ(c.connect(), 0);
    EXPECT_EQ(c.sendRequest(), -2);
    c.close();
}

TEST(HTTPSURLConnectionTest, LaterExchangesResumeTheSession) {
    const std::string response = plxtest::httpOk("again");
    LoopbackServer server(plxtest::reply(response), kTls);
    URL url(server.url());
    for (int i = 0; i < 3; ++i) {
        std::string text;
        EXPECT_EQ(exchange(url, "abc", &text), static_cast<long long>(response.size()))
            << "case " << i;
    }
    ASSERT_TRUE(server.waitIdle(5s));
    EXPECT_EQ(server.handshakeCount(), 3u);
    EXPECT_EQ(server.resumedCount(), 2u);
}

TEST(HTTPSURLConnectionTest, SessionsAreKeptPerHostAndPort) {
    const std::string response = plxtest::httpOk("ok");
    LoopbackServer server(plxtest::reply(response), kTls);
    URL byName(server.url("localhost", "x"));
    URL byAddress(server.url("127.0.0.1", "x"));
    const URL* order[] = {&byName, &byAddress, &byName, &byAddress};
    for (std::size_t i = 0; i < std::size(order); ++i) {
        std::string text;
        EXPECT_EQ(exchange(*order[i], "abc", &text), static_cast<long long>(response.size()))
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
    std::vector<int> ok(servers.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < servers.size(); ++t) {
        threads.emplace_back([&, t] {
            URL url(servers[t]->url());
            for (int i = 0; i < 5; ++i) {
                std::string text;
                if (exchange(url, "abc", &text) == static_cast<long long>(response.size()) &&
                    text == response) {
                    ++ok[t];
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (std::size_t t = 0; t < servers.size(); ++t) {
        EXPECT_EQ(ok[t], 5) << "case " << t;
    }
}

TEST(HTTPSURLConnectionTest, SignalsDoNotFailTheHandshakeWaitsOrReads) {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sa.sa_flags = 0;  // no SA_RESTART: every blocking call sees EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval every{{0, 5000}, {0, 5000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);

    const std::string response = plxtest::httpOk(std::string(100000, 'e'));
    Script s;
    s.readRequest().sleep(300ms).sendSlowly(response, 20000, 50ms).close();
    std::vector<long long> results;
    {
        LoopbackServer server(s, kTls);
        URL url(server.url());
        for (int i = 0; i < 3; ++i) {
            std::string text;
            results.push_back(exchange(url, std::string(300000, 'w'), &text, 2));
        }
    }
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i], static_cast<long long>(response.size())) << "case " << i;
    }
}
