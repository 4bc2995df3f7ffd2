// Reply heads, framing and cookies end to end: HTTPSession against the loopback server, plain
// and TLS. Heads that are not HTTP or frame nothing usable fail with a cause that says so; a
// Content-Length that undercounts is read on to the close; folded framing is the framing;
// cookies survive a server clock that is behind, go when the server deletes them, and never
// carry a control character into the next request.

#include <gtest/gtest.h>

#include <unistd.h>
#include <ctime>
#include <string>
#include <vector>

#include "protocol/PLXSession.h"
#include "session/HTTPSession.h"
#include "tests/fault/FaultSupport.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestPki.h"
#include "transport/ConnectionSettings.h"

namespace {

using plxfault::apiOk;
using plxtest::httpOk;
using plxtest::LoopbackServer;
using plxtest::reply;
using plxtest::Script;

constexpr const char* kRequest = "<Request Object=\"Item\" Action=\"Read\"/>";
const auto kModes = {LoopbackServer::Mode::Plain, LoopbackServer::Mode::Tls};

const char* modeName(LoopbackServer::Mode mode) {
    return mode == LoopbackServer::Mode::Tls ? "TLS" : "plain";
}

std::string sessionAddress(const LoopbackServer& server) {
    return server.url("plx");
}

// A cookie date (RFC 1123 form) seconds from now.
std::string cookieDate(long long seconds) {
    const std::time_t when = std::time(nullptr) + seconds;
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// The request head as the server received it.
std::string headOf(const std::string& request) {
    return request.substr(0, request.find("\r\n\r\n") + 4);
}

std::string chunkedBody(const std::vector<std::string>& chunks) {
    std::string out;
    char size[32];
    for (const std::string& c : chunks) {
        std::snprintf(size, sizeof size, "%zx\r\n", c.size());
        out += size + c + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// What the next request carries after a reply sets cookies: the skewed Expires keeps the
// session, Max-Age=0 and an Expires days past delete, a control character is not taken.
TEST(HTTPSessionReplyHeadTest, CookiesAcrossRequests) {
    plxtest::useTestCa();
    struct Case {
        const char* name;
        std::vector<std::string> setCookies;  // one Set-Cookie header per reply, in order
        std::string sentLast;                 // the cookie lines of the last request
    };
    const std::vector<Case> cases = {
        {"ExpiresTwoMinutesBehind",
         {"SID=abc; Path=/; Expires=" + cookieDate(-120) + "; HttpOnly"},
         "cookie: SID=abc\r\n"},
        {"MaxAgeCountsOnThisClock",
         {"SID=abc; Max-Age=3600; Expires=" + cookieDate(-7200)},
         "cookie: SID=abc\r\n"},
        {"MaxAgeZeroDeletes", {"SID=abc; Path=/", "SID=; Max-Age=0"}, ""},
        {"ExpiresDaysPastDeletes",
         {"SID=abc; Path=/", "SID=gone; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
         ""},
        {"ReplacedByName", {"SID=abc; Path=/", "SID=def; Path=/"}, "cookie: SID=def\r\n"},
        {"CarriageReturnNotStored", {"a=1\rX-Injected: yes"}, ""},
        {"NulNotStored", {std::string("a=1\0b", 5)}, ""},
        {"ControlBesideAGoodCookie", {"SID=abc", "b=\x1b[2J"}, "cookie: SID=abc\r\n"},
    };
    for (const auto mode : kModes) {
        for (const Case& c : cases) {
            std::vector<Script> scripts;
            for (const std::string& setCookie : c.setCookies) {
                scripts.push_back(reply(httpOk(apiOk("set"), "Set-Cookie: " + setCookie + "\r\n")));
            }
            scripts.push_back(reply(httpOk(apiOk("last"))));
            LoopbackServer server(scripts, mode);
            HTTPSession session(sessionAddress(server).c_str(), "user", "pw",
                                mode == LoopbackServer::Mode::Tls, false);
            for (std::size_t i = 0; i < scripts.size(); ++i) {
                ASSERT_TRUE(session.executeRequest(std::string(kRequest)))
                    << c.name << " " << modeName(mode) << ": " << session.getErrorText();
            }
            const std::vector<std::string> received = server.received();
            ASSERT_EQ(received.size(), scripts.size()) << c.name;
            const std::string head = headOf(received.back());
            const std::size_t cookieAt = head.find("cookie: ");
            const std::string cookieLines = cookieAt == std::string::npos
                                                ? ""
                                                : head.substr(cookieAt, head.size() - 2 - cookieAt);
            EXPECT_EQ(cookieLines, c.sentLast) << c.name << " " << modeName(mode);
            // No bare CR or LF, nothing injected: every line of the head ends in CR LF.
            EXPECT_EQ(head.find("X-Injected"), std::string::npos) << c.name;
            for (std::size_t at = 0; at < head.size(); ++at) {
                if (head[at] == '\r') {
                    ASSERT_EQ(head[at + 1], '\n') << c.name << " " << modeName(mode);
                } else if (head[at] == '\n') {
                    ASSERT_EQ(head[at - 1], '\r') << c.name << " " << modeName(mode);
                }
            }
        }
    }
}

// Max-Age=1 runs out on this clock: a request two clock seconds after the reply no longer
// carries the cookie, while one without Max-Age stays.
TEST(HTTPSessionReplyHeadTest, MaxAgeRunsOutOnThisClock) {
    LoopbackServer server({reply(httpOk(apiOk("set"),
                                        "Set-Cookie: SID=abc; Max-Age=1\r\n"
                                        "Set-Cookie: keep=1\r\n")),
                           reply(httpOk(apiOk("last")))});
    HTTPSession session(sessionAddress(server).c_str(), "user", "pw", false, false);
    ASSERT_TRUE(session.executeRequest(std::string(kRequest))) << session.getErrorText();
    // Taken within this second or before; gone once the clock is two seconds on (under 2 s).
    const std::time_t took = std::time(nullptr);
    while (std::time(nullptr) < took + 2) {
        ::usleep(50 * 1000);
    }
    ASSERT_TRUE(session.executeRequest(std::string(kRequest))) << session.getErrorText();
    const std::vector<std::string> received = server.received();
    ASSERT_EQ(received.size(), 2u);
    const std::string head = headOf(received.back());
    EXPECT_EQ(head.find("SID="), std::string::npos) << head;
    EXPECT_NE(head.find("cookie: keep=1\r\n"), std::string::npos) << head;
}

enum class Seen { Accepted, Failed, Refused1201 };

struct HeadCase {
    const char* name;
    std::string response;  // sent after the request is read; then the close
    Seen seen;
    std::string expected;  // Accepted: the reply text; Failed: part of the cause
};

std::vector<HeadCase> headCases() {
    const std::string ok = apiOk("whole");
    const std::string length = std::to_string(ok.size());
    const std::string refusal =
        "<Talvex_PLX VERSION=\"1.0\"><Response Object=\"Item\" Action=\"Read\" "
        "Status=\"Failure\" ErrorCode=\"1201\" Message=\"Access denied\"/></Talvex_PLX>";
    const std::size_t split = refusal.find("Failure") + 3;
    auto withHead = [&](const std::string& statusLine, const std::string& headers) {
        return statusLine + "\r\n" + headers + "\r\n" + ok;
    };
    const std::string notHttp = "the status line is not HTTP: ";
    const std::string notNumber = "is not a decimal number";
    return {
        // A 105-byte body sent with a length of 101 (a count of characters, say), then the close.
        {"ContentLengthUndercounts",
         withHead("HTTP/1.1 200 OK", "Content-Length: " + std::to_string(ok.size() - 4) + "\r\n"),
         Seen::Accepted, ok},
        {"ContentLengthExact", withHead("HTTP/1.1 200 OK", "Content-Length: " + length + "\r\n"),
         Seen::Accepted, ok},
        {"EqualContentLengths",
         withHead("HTTP/1.1 200 OK",
                  "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n"),
         Seen::Accepted, ok},
        // Folded framing is the framing: the chunks are decoded, the refusal in them is seen.
        {"FoldedChunkedRefusal",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n chunked\r\n\r\n" +
             chunkedBody({refusal.substr(0, split), refusal.substr(split)}),
         Seen::Refused1201, refusal},
        {"SshStatusLine", withHead("SSH-2.0 200 OK", ""), Seen::Failed, notHttp + "SSH-2.0 200 OK"},
        {"XyzStatusLine", withHead("XYZ 200", ""), Seen::Failed, notHttp + "XYZ 200"},
        {"SignedStatusCode", withHead("HTTP/1.1 +200", ""), Seen::Failed,
         notHttp + "HTTP/1.1 +200"},
        {"FractionalStatusCode", withHead("HTTP/1.1 200.0", ""), Seen::Failed,
         notHttp + "HTTP/1.1 200.0"},
        {"SignedContentLength", withHead("HTTP/1.1 200 OK", "Content-Length: +175\r\n"),
         Seen::Failed, "Content-Length '+175' " + notNumber},
        {"HexContentLength", withHead("HTTP/1.1 200 OK", "Content-Length: 0xaf\r\n"), Seen::Failed,
         "Content-Length '0xaf' " + notNumber},
        {"NegativeContentLength", withHead("HTTP/1.1 200 OK", "Content-Length: -1\r\n"),
         Seen::Failed, "Content-Length '-1' " + notNumber},
        {"EmptyContentLength", withHead("HTTP/1.1 200 OK", "Content-Length:\r\n"), Seen::Failed,
         "Content-Length '' " + notNumber},
        {"ContentLengthsDiffer",
         withHead("HTTP/1.1 200 OK", "Content-Length: 40\r\nContent-Length: " + length + "\r\n"),
         Seen::Failed, "Content-Length values differ: 40 and " + length},
        {"ChunkSizeBeyond64Bits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n" + ok +
             "\r\n0\r\n\r\n",
         Seen::Failed, "unreadable chunk size '10000000000000000'"},
        {"ChunkSizeNotHex",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\nxyz\r\n", Seen::Failed,
         "unreadable chunk size 'xyz'"},
    };
}

TEST(HTTPSessionReplyHeadTest, HeadsAndFramingThroughTheSession) {
    plxtest::useTestCa();
    for (const auto mode : kModes) {
        for (const HeadCase& c : headCases()) {
            LoopbackServer server({Script().readRequest().send(c.response).closeNotify(),
                                   reply(httpOk(apiOk("next")))},
                                  mode);
            HTTPSession session(sessionAddress(server).c_str(), "user", "pw",
                                mode == LoopbackServer::Mode::Tls, false);
            const bool result = session.executeRequest(std::string(kRequest));
            const std::string where = std::string(c.name) + " " + modeName(mode);
            switch (c.seen) {
                case Seen::Accepted:
                    EXPECT_TRUE(result) << where << ": " << session.getErrorText() << " / "
                                        << session.getFailureDetail();
                    EXPECT_EQ(session.getResponseText(), c.expected) << where;
                    break;
                case Seen::Refused1201:
                    EXPECT_FALSE(result) << where;
                    EXPECT_EQ(session.getServerErrorCode(), "1201") << where;
                    EXPECT_EQ(session.getResponseText(), c.expected) << where;
                    break;
                case Seen::Failed:
                    EXPECT_FALSE(result) << where;
                    EXPECT_EQ(session.getResponseText(), PLX::kExchangeFailedText) << where;
                    EXPECT_NE(session.getFailureDetail().find(c.expected), std::string::npos)
                        << where << ": " << session.getFailureDetail();
                    break;
            }
            ASSERT_TRUE(session.executeRequest(std::string(kRequest)))
                << where << ": the session goes on: " << session.getErrorText();
        }
    }
}

// max-reply-size ends a chunked reply and an unframed one, and the cause says so first.
TEST(HTTPSessionReplyHeadTest, MaxReplySizeIsTheCauseItSaysFirst) {
    plxtest::useTestCa();
    std::string body = "<Talvex_PLX VERSION=\"1.0\"><Response Status=\"Success\"><Data>";
    body.append(64 * 1024, 'x');
    body += "</Data></Response></Talvex_PLX>";
    const std::vector<std::string> responses = {
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
            chunkedBody({body.substr(0, 30000), body.substr(30000)}),
        "HTTP/1.1 200 OK\r\n\r\n" + body,
    };
    PLX::ConnectionSettings settings;
    settings.maxReplySize = 40000;
    for (const auto mode : kModes) {
        for (const std::string& response : responses) {
            LoopbackServer server({Script().readRequest().send(response).closeNotify()}, mode);
            HTTPSession session(sessionAddress(server).c_str(), "user", "pw",
                                mode == LoopbackServer::Mode::Tls, false, settings);
            EXPECT_FALSE(session.executeRequest(std::string(kRequest))) << modeName(mode);
            EXPECT_EQ(session.getFailureDetail().rfind("reply larger than max-reply-size of 40000 "
                                                       "bytes",
                                                       0),
                      0u)
                << modeName(mode) << ": " << session.getFailureDetail();
            EXPECT_EQ(session.getFailureDetail().find("cut short"), std::string::npos)
                << session.getFailureDetail();
        }
    }
}

}  // namespace
