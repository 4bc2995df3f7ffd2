// plx-mock-server as a program: start-up, options, signals and what goes over the wire.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/ToolProcess.h"

using tooltest::httpPost;
using tooltest::MockServer;
using tooltest::rawExchange;

namespace {

// The path the mock server serves when no --instance is given.
const std::string kService = "/plx/XmlService";

// Puts the text in unescaped, so the caller passes ready XML, which may be several requests in a
// row.
std::string envelope(const std::string& inside) {
    return "<?xml version='1.0'?><TALVEX_PLX VERSION='1.0'>" + inside + "</TALVEX_PLX>";
}

// The password lands in an attribute without escaping, so it must not contain a quote, an
// ampersand or "<". The user name plx is the one the server accepts when started without --user.
std::string logon(const std::string& password) {
    return envelope("<Request Object=\"System\" Action=\"Logon\" UserName=\"plx\" Password=\"" +
                    password + "\" LOCALIZED=\"TRUE\"></Request>");
}

// The first "Set-Cookie:" value of a raw response.
std::string setCookieOf(const std::string& response) {
    // The result runs to the end of the line and keeps the attributes: "PLXSESSION=x; HttpOnly"
    // comes back whole. The search is case-sensitive, and the result is empty when the header is
    // absent.
    const std::string name = "Set-Cookie: ";
    size_t at = response.find(name);
    if (at == std::string::npos) {
        return "";
    }
    size_t end = response.find("\r\n", at);
    return response.substr(at + name.size(), end - at - name.size());
}

// A TCP connection to 127.0.0.1:port that the test keeps open; -1 when it cannot be made.
int openConnection(int port) {
    // SOCK_CLOEXEC keeps the descriptor out of programs the tests start. An inherited copy would
    // hold the connection open after the test has closed its own.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure the socket is closed before -1 is returned, so the caller has a descriptor to
    // close only when the result is 0 or more.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// A new server is started for each signal, since stop() ends it. A clean stop means exit status 0,
// not death by the signal.
TEST(MockServerTest, PrintsItsAddressAndStopsCleanlyOnEachSignal) {
    const int signals[] = {SIGTERM, SIGINT};
    for (size_t i = 0; i < 2; ++i) {
        MockServer server;
        ASSERT_TRUE(server.started()) << "case " << i << ": " << server.errorOutput();
        EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()) + kService)
            << "case " << i;
        EXPECT_GT(server.port(), 0) << "case " << i;
        EXPECT_EQ(server.stop(signals[i]), 0) << "case " << i << ": " << server.errorOutput();
    }
}

TEST(MockServerTest, RefusesToStartWithoutAPassword) {
    // No password is handed over at all, in place of the default one. The error has to name the
    // variable that would supply it.
    MockServer server({}, std::nullopt);
    EXPECT_FALSE(server.started());
    EXPECT_EQ(server.startFailureStatus(), 2);
    EXPECT_NE(server.errorOutput().find("PLX_MOCK_PASSWORD"), std::string::npos)
        << server.errorOutput();
}

TEST(MockServerTest, UsageErrorsExitWith2) {
    // Among the cases are a port above 65535, an option without its value, a certificate without
    // its key, a negative time and an empty user name. A password on the command line is refused
    // as well.
    const std::vector<std::vector<std::string>> cases = {
        {"--password", "x"},      {"--port", "70000"}, {"--port"},
        {"--tls-cert", "a.pem"},  {"--bogus"},         {"extra"},
        {"--slow-seconds", "-1"}, {"--user", ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::string> argv = {tooltest::mockServerPath()};
        argv.insert(argv.end(), cases[i].begin(), cases[i].end());
        // The password is supplied so that its absence cannot be the reason for status 2. The time
        // limit ends a server that accepts the arguments and starts.
        tooltest::RunResult r =
            tooltest::run(argv, {{"PLX_MOCK_PASSWORD", "p"}}, "", std::chrono::seconds(10));
        EXPECT_EQ(r.exitStatus, 2) << "case " << i << ": " << r.err;
        EXPECT_NE(r.err.find("plx-mock-server: "), std::string::npos) << "case " << i;
        EXPECT_TRUE(r.out.empty()) << "case " << i;
    }
}

TEST(MockServerTest, UnusableCertificateOrPortFailsWith1) {
    plxtest::TempDir dir;
    // Status 1 stands for a start that fails with well-formed arguments, as against 2 for wrong
    // usage. Giving the same bad file as certificate and key makes the option pair complete, so
    // the content is what fails.
    dir.write("bad.pem", "not a certificate\n");
    MockServer badCert({"--tls-cert", dir.file("bad.pem"), "--tls-key", dir.file("bad.pem")});
    EXPECT_FALSE(badCert.started());
    EXPECT_EQ(badCert.startFailureStatus(), 1) << badCert.errorOutput();

    // Has to keep running while the second server tries to take the same port.
    MockServer first;
    ASSERT_TRUE(first.started());
    tooltest::RunResult second =
        tooltest::run({tooltest::mockServerPath(), "--port", std::to_string(first.port())},
                      {{"PLX_MOCK_PASSWORD", "p"}}, "", std::chrono::seconds(10));
    EXPECT_EQ(second.exitStatus, 1) << second.err;
    EXPECT_NE(second.err.find("cannot listen"), std::string::npos) << second.err;
}

TEST(MockServerTest, PasswordFileTakesTheFirstLine) {
    plxtest::TempDir dir;
    // The line ends in CR LF, and the logon below sends "from-file" without a CR, so both
    // characters have to be removed when the file is read.
    dir.write("password", "from-file\r\nsecond line\n");
    // The password given as the last argument must lose against the one in the file.
    MockServer server({"--password-file", dir.file("password"), "--user", "alice"}, "ignored");
    ASSERT_TRUE(server.started()) << server.errorOutput();
    std::string ok = rawExchange(
        server.port(),
        httpPost(kService, envelope("<Request Object='System' Action='Logon' UserName='alice' "
                                    "Password='from-file'/>")));
    EXPECT_NE(ok.find("Set-Cookie: PLXSESSION="), std::string::npos) << ok;
    std::string refused = rawExchange(server.port(), httpPost(kService, logon("ignored")));
    EXPECT_NE(refused.find("ErrorCode=\"1314\""), std::string::npos) << refused;
}

TEST(MockServerTest, SessionCookieOpensAndLogoffClosesTheSession) {
    MockServer server;
    ASSERT_TRUE(server.started());
    std::string logonReply = rawExchange(server.port(), httpPost(kService, logon("s3cret!")));
    // rfind with position 0 is a test for a prefix. The status line has to come first in the
    // reply.
    ASSERT_EQ(logonReply.rfind("HTTP/1.1 200", 0), 0u) << logonReply;
    // Kept with its attributes, because it is sent back below in exactly that form.
    std::string cookie = setCookieOf(logonReply);
    ASSERT_EQ(cookie.rfind("PLXSESSION=", 0), 0u) << logonReply;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);

    // The client sends the whole Set-Cookie value back on a lower-case "cookie:" line.
    const std::string cookieLine = "cookie: " + cookie + "\r\n";
    std::string reply = rawExchange(
        server.port(),
        httpPost(kService, envelope("<Request Object='Customer' Action='Read'/>"), cookieLine));
    EXPECT_NE(reply.find("<Response Status=\"Success\" Object=\"Customer\" Action=\"Read\"/>"),
              std::string::npos)
        << reply;

    // The same request without the cookie is refused, which shows that the session hangs on the
    // cookie and not on the client's address.
    std::string without = rawExchange(
        server.port(), httpPost(kService, envelope("<Request Object='Customer' Action='Read'/>")));
    EXPECT_NE(without.find("ErrorCode=\"1201\""), std::string::npos) << without;

    // The names are in upper case here and in mixed case elsewhere, so the server has to match
    // them regardless of case. The reply is not looked at: the refused read that follows proves
    // the logoff.
    rawExchange(
        server.port(),
        httpPost(kService, envelope("<REQUEST OBJECT='SYSTEM' ACTION='LOGOFF'/>"), cookieLine));
    std::string after = rawExchange(
        server.port(),
        httpPost(kService, envelope("<Request Object='Customer' Action='Read'/>"), cookieLine));
    EXPECT_NE(after.find("ErrorCode=\"1201\""), std::string::npos) << after;
}

TEST(MockServerTest, CloseDropsTheConnectionWithoutAByte) {
    MockServer server;
    ASSERT_TRUE(server.started());
    // Some object names make the mock server misbehave on purpose. CLOSE ends the connection with
    // nothing sent, and it works without a logon.
    std::string reply =
        rawExchange(server.port(), httpPost(kService, envelope("<Request Object='CLOSE'/>")));
    EXPECT_EQ(reply, "");
    // The server goes on serving.
    std::string next =
        rawExchange(server.port(), httpPost(kService, envelope("<Request Object='A'/>")));
    // The request has no session, yet the HTTP status is 200: a refusal is reported inside the
    // XML.
    EXPECT_EQ(next.rfind("HTTP/1.1 200", 0), 0u) << next;
}

TEST(MockServerTest, ChunkedAndHtmlReplies) {
    MockServer server;
    ASSERT_TRUE(server.started());
    std::string chunked =
        rawExchange(server.port(), httpPost(kService, envelope("<Request Object='CHUNKED'/>")));
    // A chunked reply must not state a length as well. Its end is the chunk of size 0, searched
    // for together with the line break that closes the chunk before it.
    EXPECT_NE(chunked.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << chunked;
    EXPECT_EQ(chunked.find("Content-Length"), std::string::npos) << chunked;
    EXPECT_NE(chunked.find("\r\n0\r\n\r\n"), std::string::npos) << chunked;

    std::string html =
        rawExchange(server.port(), httpPost(kService, envelope("<Request Object='HTML'/>")));
    // The HTML page comes with status 200, so a client has to recognise it by its content and not
    // by the status.
    EXPECT_EQ(html.rfind("HTTP/1.1 200", 0), 0u) << html;
    EXPECT_NE(html.find("Content-Type: text/html"), std::string::npos) << html;
    EXPECT_NE(html.find("\r\n\r\n<HTML>"), std::string::npos) << html;
}

TEST(MockServerTest, ServesTheInstancePathAndNothingElse) {
    // The trailing slash must not be doubled in the URL, which is expected as "/prod/XmlService".
    MockServer server({"--instance", "prod/"});
    ASSERT_TRUE(server.started());
    ASSERT_EQ(server.urls().size(), 2u);
    EXPECT_EQ(server.urls()[1], "http://" + server.hostPort() + "/prod/XmlService");
    const std::string body = envelope("<Request Object='A'/>");
    // Error 1201 in the answer is the sign that the path is served: the request got as far as the
    // session check.
    EXPECT_NE(rawExchange(server.port(), httpPost("/prod/XmlService", body)).find("1201"),
              std::string::npos);
    EXPECT_EQ(
        rawExchange(server.port(), httpPost("/other/XmlService", body)).rfind("HTTP/1.1 404", 0),
        0u);
    // A served path followed by more text is not enough. The whole path has to match.
    EXPECT_EQ(
        rawExchange(server.port(), httpPost("/plx/XmlService/x", body)).rfind("HTTP/1.1 404", 0),
        0u);
}

TEST(MockServerTest, StopsPromptlyWhileASlowReplyWaits) {
    MockServer server;
    ASSERT_TRUE(server.started());
    // The request runs in its own thread because the server must be stopped while it waits. The
    // future is declared after the server, so on an early return its destructor, which waits for
    // the thread, runs while the server the thread refers to still exists.
    auto pending = std::async(std::launch::async, [&] {
        return rawExchange(server.port(),
                           httpPost(kService, envelope("<Request Object='SLOW' Seconds='60'/>")),
                           std::chrono::seconds(30));
    });
    // Gives the request time to reach the server, so that the signal arrives while the reply is
    // being held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.errorOutput();
    // Far below the 60 seconds asked for, so the stop cannot have waited for the slow reply.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    // get() also waits for the thread to end. A reply cut off by the stop must not look like a
    // success.
    EXPECT_EQ(pending.get().find("Success"), std::string::npos);
}

TEST(MockServerTest, ExchangeLogLinesHoldNoPassword) {
    MockServer server;
    ASSERT_TRUE(server.started());
    rawExchange(server.port(), httpPost(kService, logon("s3cret!")));
    // A refused logon is logged too, so a mistyped password has to be kept out just like the right
    // one.
    rawExchange(server.port(), httpPost(kService, logon("wrong-one")));
    // Stopped before the log is read, so that the lines of both exchanges have been written.
    server.stop(SIGTERM);
    std::string log = server.errorOutput();
    EXPECT_NE(log.find("System/Logon user plx accepted"), std::string::npos) << log;
    EXPECT_NE(log.find("refused (1314)"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret!"), std::string::npos) << log;
    EXPECT_EQ(log.find("wrong-one"), std::string::npos) << log;
}

// Idle connections and clients that send their request a byte at a time are dropped by the
// time-outs: a logon behind hundreds of them is still answered promptly.
TEST(MockServerTest, IdleAndSlowClientsDoNotStarveOthers) {
    MockServer server({"--idle-timeout", "2", "--read-timeout", "3"});
    ASSERT_TRUE(server.started());
    // These connections never send a byte, so they fall under the idle time-out of 2 seconds.
    std::vector<int> idle;
    for (int i = 0; i < 400; ++i) {
        const int fd = openConnection(server.port());
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    // Tells the slow threads to stop once the logon has been answered, so that the joins below do
    // not wait for whole requests.
    std::atomic<bool> done{false};
    std::atomic<int> connected{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < 40; ++i) {
        slow.emplace_back([&] {
            const int fd = openConnection(server.port());
            // Counted even when the connection failed, otherwise one failure would keep the loop
            // below waiting for its full 60 seconds.
            ++connected;
            const std::string request = httpPost(kService, logon("s3cret!"));
            // At one byte per half second about six bytes fit into the read time-out of 3 seconds,
            // far from a whole request.
            for (std::size_t k = 0; fd >= 0 && k < request.size() && !done; ++k) {
                // MSG_NOSIGNAL turns a write to a dropped connection into an error result. Without
                // it SIGPIPE would end the whole test program.
                if (::send(fd, request.data() + k, 1, MSG_NOSIGNAL) != 1) {
                    break;  // dropped by the server
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            if (fd >= 0) {
                ::close(fd);
            }
        });
    }
    // The logon goes out once all of them hold a connection (connects can wait while the
    // listen queue is full, which is not what is measured here).
    const auto connecting = std::chrono::steady_clock::now();
    while (connected < 40 &&
           std::chrono::steady_clock::now() - connecting < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Started after the wait, so that the time taken by the connects does not count towards the
    // bound.
    const auto start = std::chrono::steady_clock::now();
    const std::string reply =
        rawExchange(server.port(), httpPost(kService, logon("s3cret!")), std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - start;
    // Set before the joins. From the first thread on, the test must not return early: the threads
    // use its local variables, and destroying a thread that was not joined ends the program.
    done = true;
    for (std::thread& t : slow) {
        t.join();
    }
    for (int fd : idle) {
        ::close(fd);
    }
    EXPECT_NE(reply.find("Status=\"Success\""), std::string::npos)
        << reply << " after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms";
    // Without the time-outs this took minutes; the bound is generous for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(30))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A byte every 300 ms keeps clear of the idle time-out of 2 seconds, so it has to be the read
// time-out of 3 seconds that ends the connection. That limit covers the request as a whole and
// does not start again with each byte.
TEST(MockServerTest, ConnectionThatTricklesIsDroppedAtTheReadTimeOut) {
    MockServer server({"--idle-timeout", "2", "--read-timeout", "3"});
    ASSERT_TRUE(server.started());
    const int fd = openConnection(server.port());
    ASSERT_GE(fd, 0);
    const std::string request = httpPost(kService, logon("s3cret!"));
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    // The body alone has about 160 characters, some 48 seconds at this pace, so the request cannot
    // be complete within the 30 seconds the loop allows. The loop normally ends when send fails. A
    // byte or so may still be accepted after the server has closed, which is why the bounds below
    // are loose.
    while (sent < request.size() &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(30) &&
           ::send(fd, request.data() + sent, 1, MSG_NOSIGNAL) == 1) {
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_LT(sent, request.size());
    EXPECT_LT(took, std::chrono::seconds(15));
}

TEST(MockServerTest, RequestSizeAndRequestCountAreCapped) {
    MockServer server({"--max-request-bytes", "100000", "--max-requests", "50"});
    ASSERT_TRUE(server.started());
    // Twice the permitted 100000 bytes. The padding is an attribute value, so the XML remains well
    // formed and size is the only objection.
    const std::string large =
        envelope("<Request Object='X' Pad='" + std::string(200000, 'p') + "'/>");
    EXPECT_EQ(rawExchange(server.port(), httpPost(kService, large)).rfind("HTTP/1.1 413", 0), 0u);

    // A chunked body is held to the same bound, however it is cut into chunks.
    auto chunked = [](const std::string& body, std::size_t piece) {
        // There is no Content-Length here, so the server cannot refuse by a stated total and has
        // to count as it reads.
        std::string text =
            "POST " + std::string(kService) +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: text/xml\r\n"
            "Transfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < body.size(); at += piece) {
            const std::string part = body.substr(at, piece);
            char size[32];
            // Chunk sizes are written in hexadecimal without a prefix: 1000 bytes give "3e8". The
            // buffer has room for the longest size_t with its line break.
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            text += size + part + "\r\n";
        }
        // The chunk of size 0 ends the body. Without it the server would go on waiting for more.
        return text + "0\r\n\r\n";
    };
    // With pieces of 1000 no chunk is too large and just the sum passes the limit. With 300000 the
    // body goes out as one chunk whose size is already over it.
    for (std::size_t piece : {std::size_t(1000), std::size_t(300000)}) {
        const std::string answer = rawExchange(server.port(), chunked(large, piece));
        EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << piece << ": " << answer.substr(0, 200);
    }
    const std::string small = envelope("<Request Object='Customer' Action='Read'/>");
    // Pieces of seven bytes cut through the middle of tags and names, so the server has to join
    // the chunks before it parses them.
    const std::string served = rawExchange(server.port(), chunked(small, 7));
    EXPECT_EQ(served.rfind("HTTP/1.1 200", 0), 0u) << served;
    EXPECT_NE(served.find("Customer"), std::string::npos) << served;

    std::string many;
    // One request more than --max-requests allows.
    for (int i = 0; i < 51; ++i) {
        many += "<Request Object='Customer' Action='Read'/>";
    }
    const std::string reply = rawExchange(server.port(), httpPost(kService, envelope(many)));
    EXPECT_NE(reply.find("more than 50 requests"), std::string::npos) << reply;
    // An envelope over the cap is refused as a whole: the first 50 requests are not answered
    // either.
    EXPECT_EQ(reply.find("Customer"), std::string::npos) << reply;
    // Up to the cap the envelope is served.
    many.resize(many.size() / 51 * 50);
    // The cut removes exactly one request, because all have the same length: 51 times 42
    // characters are 2142, and 2142 / 51 * 50 leaves 2100. The XML is therefore still well formed,
    // with 50 requests.
    EXPECT_NE(rawExchange(server.port(), httpPost(kService, envelope(many))).find("Customer"),
              std::string::npos);
}
