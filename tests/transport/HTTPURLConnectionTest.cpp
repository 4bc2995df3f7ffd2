/*
 * Runs real exchanges over loopback: a LoopbackServer plays a Script of reads, sends, pauses and
 * closes, and an HTTPURLConnection built from a URL talks to it. The usual path is to prepare the
 * request, connect, send, read the response and close, and a later step relies on the earlier
 * ones. Reads are judged by their result, which is the number of bytes taken or a Transport code,
 * and often by the text as well. The last test instead keeps one stream and passes it from
 * exchange to exchange.
 */
#include "transport/HTTPURLConnection.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ConnectionSetup.h"
#include "tests/support/LoopbackServer.h"
#include "transport/ByteStream.h"
#include "transport/ConnectionAccess.h"
#include "transport/URL.h"

using namespace std::chrono_literals;
using PLX::HTTPURLConnection;
using PLX::URL;
using plxtest::Blocks;
using plxtest::LoopbackServer;
using plxtest::prepare;
using plxtest::Script;

namespace {

std::string portText(const LoopbackServer& s) {
    return std::to_string(s.port());
}

}  // namespace

TEST(HTTPURLConnectionTest, NoAddressOrUnusablePortFailsToConnect) {
    LoopbackServer server(plxtest::reply("x"));
    const std::string cases[] = {
        "http://:" + portText(server) + "/x",                                // no host
        "http://127.0.0.1:" + std::to_string(server.port() + 65536) + "/x",  // would wrap
        "http://127.0.0.1:-5/x",
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        URL url(cases[i]);
        HTTPURLConnection c(url);
        // An unusable target gives 1, while a local bind failure gives -1 in the next test.
        // Closing after the failed connect still returns 0.
        EXPECT_EQ(c.connect(), 1) << "case " << i;
        EXPECT_EQ(c.close(), 0) << "case " << i;
    }
    // Proves that nothing was dialled. The first two URLs carry the server's real port, so a
    // mistake would reach it: port 40000 is written as 105536, which cut to 16 bits is 40000
    // again.
    EXPECT_FALSE(server.waitForConnections(1, 100ms));
}

TEST(HTTPURLConnectionTest, LocalAddressIsBoundAndABindFailureGivesMinusOne) {
    LoopbackServer server(plxtest::reply(plxtest::httpOk("")));
    URL good(server.url());
    good.setLocalAddress("127.0.0.1");
    {
        HTTPURLConnection c(good);
        prepare(c, "");
        EXPECT_EQ(c.connect(), 0);
        EXPECT_GT(c.sendRequest(), 0);
        c.close();
    }
    URL bad(server.url());
    bad.setLocalAddress("192.0.2.1");  // not an address of this machine: bind fails locally
    {
        HTTPURLConnection c(bad);
        // No request is prepared, since the bind fails before anything could be sent.
        EXPECT_EQ(c.connect(), -1);
        EXPECT_EQ(c.close(), 0);
    }
    {
        HTTPURLConnection c(bad);  // connectUnbound ignores the local address
        prepare(c, "");
        EXPECT_EQ(c.connectUnbound(), 0);
        EXPECT_GT(c.sendRequest(), 0);
        c.close();
    }
}

TEST(HTTPURLConnectionTest, TimeOutBoundsEachWaitNotTheWholeRead) {
    // Pieces come every 400 ms for about 2 s; a 1-second limit per wait never runs out.
    const std::string response = plxtest::httpOk(std::string(50, 'b'));
    Script slow;
    slow.readRequest().sendSlowly(response, 12, 400ms).close();
    Script late;  // silent longer than the limit after some data
    late.readRequest().send(response.substr(0, 20)).sleep(3s).send(response.substr(20)).close();
    // Silent after more than a whole read's worth: reads that fill their buffer are followed
    // by another read at once, but the wait for data after them is still bounded.
    const std::string much = "HTTP/1.1 200 OK\r\n\r\n" + std::string(1 << 20, 'm');
    Script lateAfterMuch;
    lateAfterMuch.readRequest().send(much).sleep(3s).close();
    // Each silent script runs twice: a limit of 1 s gives up during the 3 s pause, while 0 means
    // no limit and reads through it to the full count.
    struct Case {
        Script script;
        int timeout;
        long long result;
    } cases[] = {{slow, 1, static_cast<long long>(response.size())},
                 {late, 1, PLX::TransportTimedOut},
                 {late, 0, static_cast<long long>(response.size())},
                 {lateAfterMuch, 1, PLX::TransportTimedOut},
                 {lateAfterMuch, 0, static_cast<long long>(much.size())}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        LoopbackServer server(cases[i].script);
        URL url(server.url());
        HTTPURLConnection c(url);
        prepare(c, "abc", cases[i].timeout);
        ASSERT_TRUE(plxtest::connectAndSend(c)) << "case " << i;
        std::string text;
        EXPECT_EQ(c.readResponse(text), cases[i].result) << "case " << i;
        // The text is compared only where the whole of response was expected; the timed-out rows
        // and the one with much check the result alone.
        if (cases[i].result == static_cast<long long>(response.size())) {
            EXPECT_EQ(text, response) << "case " << i;
        }
        c.close();
    }
}

TEST(HTTPURLConnectionTest, CloseWithoutAByteReadsZero) {
    Script s;
    s.readRequest().close();
    LoopbackServer server(s);
    URL url(server.url());
    HTTPURLConnection c(url);
    prepare(c, "abc");
    ASSERT_TRUE(plxtest::connectAndSend(c));
    // Filled beforehand to show that a read which gets no byte leaves the caller's string as it
    // was. An orderly close gives 0; a reset gives TransportFailed, as tested below.
    std::string text = "kept";
    EXPECT_EQ(c.readResponse(text), 0);
    EXPECT_EQ(text, "kept");
    c.close();
}

TEST(HTTPURLConnectionTest, ZeroBytesAreKeptWithTheBytesAfterThem) {
    std::string response(300, 'a');
    // Code treating the data as a C string would stop after 10 bytes; the second zero, at 280,
    // checks the same near the end of the 300.
    response[10] = '\0';
    response[280] = '\0';
    // Passing a listener must change neither the count nor the text collected.
    for (bool withListener : {false, true}) {
        LoopbackServer server(plxtest::reply(response));
        URL url(server.url());
        HTTPURLConnection c(url);
        prepare(c, "abc");
        ASSERT_TRUE(plxtest::connectAndSend(c));
        std::string text;
        Blocks blocks;
        EXPECT_EQ(c.readResponse(text, withListener ? &blocks : nullptr), 300);
        EXPECT_EQ(text, response) << withListener;
        c.close();
    }
}

TEST(HTTPURLConnectionTest, ReadAllReadsToTheEndOrReportsASocketError) {
    const std::string response = plxtest::httpOk("all");
    Script resetting;
    resetting.readRequest().reset();
    struct Case {
        // readAll returns only a string, so an error arrives as the text "SOCKET ERROR" in place
        // of a response.
        Script script;
        std::string expected;
    } cases[] = {{plxtest::reply(response), response}, {resetting, "SOCKET ERROR"}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        LoopbackServer server(cases[i].script);
        URL url(server.url());
        HTTPURLConnection c(url);
        prepare(c, "abc");
        ASSERT_TRUE(plxtest::connectAndSend(c)) << "case " << i;
        EXPECT_EQ(c.readAll(), cases[i].expected) << "case " << i;
        c.close();
    }
    // Port 1 is never contacted: connect is not called, and readAll must report the error without
    // a socket.
    URL unused("http://127.0.0.1:1/");
    HTTPURLConnection notConnected(unused);
    EXPECT_EQ(notConnected.readAll(), "SOCKET ERROR");
}

TEST(HTTPURLConnectionTest, ResetByThePeerFailsTheRead) {
    Script s;
    s.readRequest().reset();
    LoopbackServer server(s);
    URL url(server.url());
    HTTPURLConnection c(url);
    prepare(c, "abc");
    ASSERT_TRUE(plxtest::connectAndSend(c));
    std::string text;
    EXPECT_EQ(c.readResponse(text), PLX::TransportFailed);
    c.close();
}

TEST(HTTPURLConnectionTest, SignalsDoNotFailWaitsOrReads) {
    const std::string response = plxtest::httpOk("late");
    Script late;
    late.readRequest().sleep(300ms).send(response).close();
    Script silent;
    silent.readRequest().sleep(3s);
    long long results[2];
    std::chrono::steady_clock::duration silentTime{};
    {
        // At a 20 ms interval the 300 ms pause is interrupted about 15 times and the 1 s limit
        // about 50 times.
        plxtest::IntervalSignals signals(std::chrono::milliseconds(20));
        ASSERT_TRUE(signals.armed());
        for (int i = 0; i < 2; ++i) {
            LoopbackServer server(i == 0 ? late : silent);
            URL url(server.url());
            HTTPURLConnection c(url);
            prepare(c, "abc", 1);
            EXPECT_EQ(c.connect(), 0);
            EXPECT_GT(c.sendRequest(), 0);
            std::string text;
            auto start = std::chrono::steady_clock::now();
            results[i] = c.readResponse(text);
            // Overwritten in each round, so after the loop it holds the time of the silent read,
            // the second one.
            silentTime = std::chrono::steady_clock::now() - start;
            c.close();
        }
    }
    EXPECT_EQ(results[0], static_cast<long long>(response.size()));
    EXPECT_EQ(results[1], PLX::TransportTimedOut);
    // The 100 ms below the limit is slack for timing. A wait that began its full second anew at
    // each signal would never time out, so the result above rules that out.
    EXPECT_GE(silentTime, 900ms);  // interrupted waits kept waiting for the rest of the limit
}

TEST(HTTPURLConnectionTest, WorksWithDescriptorsAbove1024) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    rlimit old = lim;
    // Only the soft limit is raised, which needs no privilege up to the hard one. 1200 leaves room
    // above the 1030 descriptors filled below for the sockets of the exchange.
    if (lim.rlim_cur < 1200) {
        if (lim.rlim_max < 1200) {
            GTEST_SKIP() << "the descriptor limit is below 1200";
        }
        lim.rlim_cur = 1200;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    LoopbackServer server(plxtest::reply(plxtest::httpOk("high")));
    // Take every free descriptor up to 1030, so the connection's socket lands above 1024.
    std::vector<int> filler;
    int fd;
    // open returns the lowest free number, so once it gives 1030 or more, all lower ones are in
    // use. select cannot watch descriptors from 1024 up, so a wait built on it would fail here.
    while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fd < 1030) {
        filler.push_back(fd);
    }
    ASSERT_GE(fd, 1030);
    // The descriptor that ended the loop was not stored there; it is added so that the cleanup
    // closes it too.
    filler.push_back(fd);
    {
        URL url(server.url());
        HTTPURLConnection c(url);
        prepare(c, "abc", 2);
        ASSERT_TRUE(plxtest::connectAndSend(c));
        std::string text;
        EXPECT_EQ(c.readResponse(text), static_cast<long long>(plxtest::httpOk("high").size()));
        int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_GT(probe, 1025);  // the socket itself took a descriptor above 1024
        ::close(probe);
        c.close();
    }
    for (int f : filler) {
        ::close(f);
    }
    // Puts the soft limit back for the tests that run later in this process.
    setrlimit(RLIMIT_NOFILE, &old);
}

TEST(HTTPURLConnectionTest, ConnectAgainOpensANewConnection) {
    LoopbackServer server(plxtest::reply(plxtest::httpOk("")));
    URL url(server.url());
    HTTPURLConnection c(url);
    prepare(c, "");
    ASSERT_EQ(c.connect(), 0);
    ASSERT_EQ(c.connect(), 0);  // the first socket is released
    EXPECT_GT(c.sendRequest(), 0);
    std::string text;
    EXPECT_GT(c.readResponse(text), 0);
    c.close();
    // After close the object has no connection, and sending reports that instead of reconnecting.
    EXPECT_EQ(c.sendRequest(), PLX::TransportNotConnected);
    // Both connects must reach the server, which shows that the second did not reuse the first
    // socket.
    EXPECT_TRUE(server.waitForConnections(2, 5s));
}

// A request that says "Transfer-Encoding: chunked" frames a reply that says nothing of its
// own by chunks, on every exchange of a kept stream: the first, the one whose kept head is
// made, and the one that sends that head again.
TEST(HTTPURLConnectionTest, RequestChunkedFramesTheRepliesOfAKeptStream) {
    // 27 bytes of head and 14 of chunks make 41, which readResponse counts in full, while
    // getContent gives only the 4 bytes "Wiki".
    const std::string response = "HTTP/1.1 200 OK\r\nX-A: b\r\n\r\n4\r\nWiki\r\n0\r\n\r\n";
    Script script;
    // After the first two replies the script waits for another request instead of closing, so a
    // read that looked for the close as the end would run into the 5 s limit.
    script.readRequest().send(response).readRequest().send(response).readRequest().send(response);
    script.close();
    LoopbackServer server(script);
    URL url(server.url());
    HTTPURLConnection c(url);
    using Access = PLX::detail::ConnectionAccess;
    std::unique_ptr<PLX::ByteStream> stream;
    for (int i = 0; i < 3; ++i) {
        if (i != 0) {
            // The order matters: the old exchange is cleared, then the stream is handed back
            // together with the route it was opened for. The method, version and headers set in
            // round 0 are not set again and must outlast the reset.
            c.resetExchange();
            ASSERT_TRUE(c.resumeOn(std::move(stream), c.routeTaken())) << i;
        } else {
            c.setMethod("POST");
            c.setVersion("1.1");
            c.setHeader("Host", "127.0.0.1");
            c.setHeader("Transfer-Encoding", "chunked");
            c.setTimeoutSeconds(5);
        }
        // The body is written anew in each round, straight into the connection's own buffer, and
        // the length, given as text, must match the 3 bytes copied.
        std::memcpy(Access::roomForBody(c, 3), "abc", 3);
        Access::setContentLength(c, "3");
        if (i == 0) {
            ASSERT_EQ(c.connect(), 0);
        }
        ASSERT_GT(c.sendRequest(), 0) << i;
        std::string text;
        ASSERT_EQ(c.readResponse(text), static_cast<long long>(response.size())) << i;
        ASSERT_EQ(c.parseResponseInPlace(text), 0) << i;
        EXPECT_EQ(c.getContent(), "Wiki") << i;
        // Takes the stream out of the connection still open, so the next round can resume on it.
        stream = c.releaseStream();
        ASSERT_TRUE(stream) << i;
    }
    // One connection for three exchanges proves that the later rounds ran on the kept stream.
    EXPECT_EQ(server.connectionCount(), 1u);
}
