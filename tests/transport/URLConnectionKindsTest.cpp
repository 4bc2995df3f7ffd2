/*
 * Runs one set of exchange tests against both connection classes, each talking to a scripted
 * loopback server in the matching mode. A test usually prepares a connection, connects, sends,
 * reads and closes, then compares the return values and the bytes on both ends. What the server
 * received is looked at after waiting for it to become idle, because it works alongside the
 * client. The remaining cases cover refused connections, time-outs, a peer that closes early and
 * interrupting signals.
 */
#include "transport/URLConnection.h"

#include <chrono>
#include <csignal>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ConnectionSetup.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestCaEnvironment.h"
#include "tests/support/TestPki.h"
#include "transport/HTTPSURLConnection.h"
#include "transport/HTTPURLConnection.h"
#include "transport/URL.h"

// What the plain and the TLS connection share: the write path of URLConnection over each
// class's send and wait, and the read contract. Class-specific cases stay in the tests named
// after each class.

using namespace std::chrono_literals;
using PLX::HTTPSURLConnection;
using PLX::HTTPURLConnection;
using PLX::URL;
using plxtest::Blocks;
using plxtest::LoopbackServer;
using plxtest::prepare;
using plxtest::Script;

namespace {

// The type parameter picks the client class, and the constants derive the server mode and URL
// scheme from it, so a test body needs no branch to keep both ends speaking the same protocol.
template <class Connection>
class URLConnectionKindsTest : public ::testing::Test {
  protected:
    static constexpr bool kTls = std::is_same_v<Connection, HTTPSURLConnection>;
    static constexpr LoopbackServer::Mode kMode =
        kTls ? LoopbackServer::Mode::Tls : LoopbackServer::Mode::Plain;

    // For URLs built by hand, where no server is there to supply one.
    static std::string scheme() { return kTls ? "https" : "http"; }
};

// Gives the test instances readable suffixes instead of index numbers. Whatever is not the TLS
// class is called Plain, so a further class in Kinds needs a name of its own here.
struct KindNames {
    template <class T>
    static std::string GetName(int) {
        return std::is_same_v<T, HTTPSURLConnection> ? "Tls" : "Plain";
    }
};

using Kinds = ::testing::Types<HTTPURLConnection, HTTPSURLConnection>;
TYPED_TEST_SUITE(URLConnectionKindsTest, Kinds, KindNames);

}  // namespace

TYPED_TEST(URLConnectionKindsTest, CompleteExchangeByAddressAndByName) {
    const std::string response = plxtest::httpOk("<reply/>", "Set-Cookie: a=1\r\n");
    for (const char* host : {"127.0.0.1", "localhost"}) {
        LoopbackServer server(plxtest::reply(response), TestFixture::kMode);
        URL url(server.url(host, "plx/XmlService"));
        TypeParam c(url);
        prepare(c, "<request/>");
        // The expected bytes come from the same prepared connection, since the head depends on its
        // URL and settings. It is built before connecting, which shows that building it needs no
        // socket.
        const std::string expected = c.buildRequestHead() + "<request/>";
        ASSERT_EQ(c.connect(), 0) << host;
        EXPECT_EQ(c.sendRequest(), static_cast<int>(expected.size())) << host;
        std::string text;
        EXPECT_EQ(c.readResponse(text), static_cast<long long>(response.size())) << host;
        EXPECT_EQ(text, response) << host;
        // Closing before parsing is fine: parseResponse works on the text already read, not on the
        // socket.
        EXPECT_EQ(c.close(), 0);
        EXPECT_EQ(c.parseResponse(text), 0);
        EXPECT_EQ(c.getContent(), "<reply/>");
        // Without this wait, received() could be read before the server has stored the request.
        ASSERT_TRUE(server.waitIdle(5s));
        EXPECT_EQ(server.received().at(0), expected) << host;
        if constexpr (TestFixture::kTls) {
            // A name goes out as SNI; an address does not.
            EXPECT_EQ(server.serverNames(),
                      std::vector<std::string>{std::string(host) == "localhost" ? host : ""});
        }
    }
}

TYPED_TEST(URLConnectionKindsTest, WriteRequestAndSendRequestToWriteTheWholeRequest) {
    // One server takes both connections in turn, so received().at(i) belongs to round i.
    LoopbackServer server(plxtest::reply(plxtest::httpOk("")), TestFixture::kMode);
    URL url(server.url("plx/XmlService"));
    for (int i = 0; i < 2; ++i) {
        TypeParam c(url);
        prepare(c, "abc");
        ASSERT_EQ(c.connectUnbound(), 0) << "case " << i;
        std::string expected;
        if (i == 0) {
            expected = c.buildRequestHead() + "abc";
            EXPECT_EQ(c.writeRequest(), static_cast<int>(expected.size())) << "case " << i;
        } else {
            // sendRequestTo replaces the target of the connection's URL, so the expected head must
            // be built for that target too.
            expected = c.buildRequestHead("other/target?x=1") + "abc";
            EXPECT_EQ(c.sendRequestTo("other/target?x=1"), static_cast<int>(expected.size()));
        }
        std::string text;
        EXPECT_GT(c.readResponse(text), 0) << "case " << i;
        c.close();
        ASSERT_TRUE(server.waitIdle(5s));
        EXPECT_EQ(server.received().at(i), expected) << "case " << i;
    }
}

TYPED_TEST(URLConnectionKindsTest, LargeRequestAndReplyPassWhole) {
    // Far more than a socket buffer takes at once: the rest follows after bounded waits.
    const std::string body(3 * 1024 * 1024 + 17, 'r');
    const std::string response = plxtest::httpOk(std::string(2 * 1024 * 1024, 's'));
    LoopbackServer server(plxtest::reply(response), TestFixture::kMode);
    URL url(server.url());
    TypeParam c(url);
    prepare(c, body);
    const std::size_t expected = c.buildRequestHead().size() + body.size();
    ASSERT_EQ(c.connect(), 0);
    EXPECT_EQ(c.sendRequest(), static_cast<int>(expected));
    std::string text;
    EXPECT_EQ(c.readResponse(text), static_cast<long long>(response.size()));
    // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print both texts of about 2
    // MB on a failure. The request below is compared by size only.
    EXPECT_TRUE(text == response);
    c.close();
    ASSERT_TRUE(server.waitIdle(10s));
    EXPECT_EQ(server.received().at(0).size(), expected);
}

TYPED_TEST(URLConnectionKindsTest, RefusedConnectionLeavesItNotConnected) {
    URL url(TestFixture::scheme() + "://127.0.0.1:" + std::to_string(plxtest::refusedPort()) +
            "/x");
    TypeParam c(url);
    prepare(c, "abc");
    EXPECT_EQ(c.connect(), 1);
    EXPECT_EQ(c.sendRequest(), PLX::TransportNotConnected);
    EXPECT_EQ(c.writeRequest(), PLX::TransportNotConnected);
    EXPECT_EQ(c.sendRequestTo("y"), PLX::TransportNotConnected);
    std::string text;
    EXPECT_EQ(c.readResponse(text), PLX::TransportNotConnected);
    // close reports success without an open connection, and again when repeated, so callers may
    // call it on every path.
    EXPECT_EQ(c.close(), 0);
    EXPECT_EQ(c.close(), 0);
}

TYPED_TEST(URLConnectionKindsTest, SilentServerTimesOut) {
    Script s;
    // The silence outlasts the client's limit, so the read must end through its own time-out and
    // not through the server's close.
    s.readRequest().sleep(5s);
    LoopbackServer server(s, TestFixture::kMode);
    URL url(server.url());
    std::string text;
    EXPECT_EQ(plxtest::exchange<TypeParam>(url, "abc", &text, 1), PLX::TransportTimedOut);
}

TYPED_TEST(URLConnectionKindsTest, AReplyCompleteByItsFramingEndsTheReadWithoutTheClose) {
    // The server keeps the connection open after its reply. Complete by Content-Length or by
    // the zero-size chunk, the read ends at once; one byte short, it waits until the time-out.
    const std::string lengthFramed = plxtest::httpOk("<reply/>");
    // The chunks of 3 and 5 bytes join to the 8 bytes "<reply/>", the same content as in the
    // length-framed reply.
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n<re\r\n5\r\nply/>\r\n0\r\n\r\n";
    struct Case {
        std::string response;
        bool complete;
    };
    // The incomplete cases drop as little as possible. One lacks the last body byte. The other
    // lacks the final 5 bytes, "0\r\n\r\n", so its content is all there and only the end mark is
    // missing.
    const std::vector<Case> cases = {
        {lengthFramed, true},
        {chunked, true},
        {lengthFramed.substr(0, lengthFramed.size() - 1), false},
        {chunked.substr(0, chunked.size() - 5), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Script s;
        s.readRequest().send(cases[i].response).sleep(5s).close();
        LoopbackServer server(s, TestFixture::kMode);
        URL url(server.url());
        TypeParam c(url);
        // A 4-second time-out for the complete cases, so that a read that ends at once is
        // told apart from one that waited, also on a loaded machine; 1 second for the others.
        prepare(c, "abc", cases[i].complete ? 4 : 1);
        ASSERT_TRUE(plxtest::connectAndSend(c)) << "case " << i;
        std::string text;
        Blocks blocks;
        // The clock starts after connecting and sending, so the measured time is that of the read
        // alone.
        const auto start = std::chrono::steady_clock::now();
        const long long result = c.readResponse(text, &blocks);
        const auto took = std::chrono::steady_clock::now() - start;
        if (cases[i].complete) {
            EXPECT_EQ(result, static_cast<long long>(cases[i].response.size())) << "case " << i;
            EXPECT_LT(took, 2s) << "case " << i << ": well inside the 4-second time-out";
            EXPECT_EQ(c.parseResponse(text), 0) << "case " << i;
            EXPECT_EQ(c.getContent(), "<reply/>") << "case " << i;
        } else {
            EXPECT_EQ(result, PLX::TransportTimedOut) << "case " << i;
        }
        // Checked for both outcomes: after a time-out, the part that did arrive is still in the
        // text, and the listener has been given it as well.
        EXPECT_EQ(text, cases[i].response) << "case " << i;
        // The blocks and their listener stay.
        std::string joined;
        for (const std::string& b : blocks.list) {
            EXPECT_LE(b.size(), 255u) << "case " << i;
            joined += b;
        }
        EXPECT_EQ(joined, cases[i].response) << "case " << i;
        c.close();
    }
}

TYPED_TEST(URLConnectionKindsTest, ResponseArrivesInBlocksWithOneNotificationEach) {
    std::string response = plxtest::httpOk(std::string(600, 'x'));
    // The head plus 600 body bytes is longer than 600, so this cuts the body short and fixes the
    // total. At no more than 255 bytes a block, two blocks hold 510, so at least three are needed.
    response.resize(600);
    response[400] = '\0';  // kept like any other byte
    LoopbackServer server(plxtest::reply(response), TestFixture::kMode);
    URL url(server.url());
    TypeParam c(url);
    prepare(c, "abc");
    ASSERT_TRUE(plxtest::connectAndSend(c));
    std::string text = "pre:";
    Blocks blocks;
    EXPECT_EQ(c.readResponse(text, &blocks), 600);
    // A lower bound only, since a read may return less than a full block and so produce more,
    // smaller ones.
    ASSERT_GE(blocks.list.size(), 3u);
    std::string joined;
    for (const std::string& b : blocks.list) {
        EXPECT_LE(b.size(), 255u);
        EXPECT_FALSE(b.empty());
        joined += b;
    }
    EXPECT_EQ(joined, response);
    EXPECT_EQ(text, "pre:" + response);
    c.close();
}

TYPED_TEST(URLConnectionKindsTest, ReadAllReadsToTheEnd) {
    const std::string response = plxtest::httpOk("all of it");
    LoopbackServer server(plxtest::reply(response), TestFixture::kMode);
    URL url(server.url());
    TypeParam c(url);
    prepare(c, "abc");
    ASSERT_EQ(c.connect(), 0);
    ASSERT_GT(c.writeRequest(), 0);
    // readAll returns the text itself and not a count, so comparing it with the whole response
    // also covers a failed read.
    EXPECT_EQ(c.readAll(), response);
    c.close();
}

TYPED_TEST(URLConnectionKindsTest, PeerClosingDuringALargeWriteRaisesNoSignal) {
    // signal returns the previous handler, so this also proves that nothing had been ignoring
    // SIGPIPE already, which would let the test pass without showing anything.
    ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);  // a SIGPIPE would end the process
    Script s;
    // The server leaves after 100 bytes while the client has 16 MB to write, far more than the
    // socket buffers hold, so the close falls in the middle of the write.
    s.readBytes(100).close();
    LoopbackServer server(s, TestFixture::kMode);
    URL url(server.url());
    TypeParam c(url);
    prepare(c, std::string(16 * 1024 * 1024, 'p'), 5);
    ASSERT_EQ(c.connect(), 0);
    EXPECT_EQ(c.sendRequest(), PLX::TransportFailed);
    EXPECT_EQ(c.writeRequest(), PLX::TransportFailed);  // again, on the dead connection
    c.close();
}

TYPED_TEST(URLConnectionKindsTest, SignalsDoNotFailConnectWritesOrReads) {
    const std::string response = plxtest::httpOk(std::string(100000, 'e'));
    Script s;
    // The pause and the slow sending stretch the read over many signals. At one every 5 ms, the
    // 300 ms pause alone sees about 60, so a wait that gave up on an interrupted call would fail
    // here.
    s.readRequest().sleep(300ms).sendSlowly(response, 20000, 50ms).close();
    // Collected inside the block and checked after it, when the signals have ended.
    std::vector<long long> results;
    {
        // Declared before the server and so destroyed after it: the signals cover the server's
        // start and stop as well as all three exchanges.
        plxtest::IntervalSignals signals(std::chrono::milliseconds(5));
        ASSERT_TRUE(signals.armed());
        LoopbackServer server(s, TestFixture::kMode);
        URL url(server.url());
        for (int i = 0; i < 3; ++i) {
            std::string text;
            // The large request body makes the write long enough to be interrupted too, not just
            // the read.
            results.push_back(
                plxtest::exchange<TypeParam>(url, std::string(300000, 'w'), &text, 2));
        }
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i], static_cast<long long>(response.size())) << "case " << i;
    }
}
