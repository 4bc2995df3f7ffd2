// End-to-end fault matrix of HTTPSession over plain HTTP against scripted loopback servers:
// for every way a server can fail, what the host sees (the result, the failure text, the
// exchange log), that the next request on the same session works, that the call returns
// within its time-out, and that no descriptor is left open.

#include "session/HTTPSession.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/PLXSession.h"
#include "tests/fault/FaultSupport.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPki.h"
#include "text/MessageText.h"

namespace {

using namespace std::chrono_literals;
using plxfault::apiOk;
using plxfault::isMessage;
using plxfault::openDescriptorCount;
using plxtest::httpOk;
using plxtest::LoopbackServer;
using plxtest::reply;
using plxtest::Script;

constexpr const char* kRequest = "<Request Object=\"Item\" Action=\"Read\"/>";
constexpr const char* kTimedOut = "PLX API call response timed out";

enum class Outcome {
    Succeeds,         // the reply is accepted; responseText is `expectedReply`
    Fails,            // "10001": message 376, the log records 10001
    TimesOut,         // "10002": message 376 after the 30-second time-out, the log says so
    FailsWithStatus,  // "10001" for an HTTP status other than 200: message 387
    FailsUnreadable,  // "10001" for a reply that is no readable HTTP response: message 389
    NotApi,  // a reply, but no whole API reply: message 378; responseText is `expectedReply`
};

struct FaultCase {
    const char* name;
    std::function<Script()> script;  // what the server does on the faulty connection
    Outcome outcome;
    std::string expectedReply;  // Succeeds and NotApi only
    LoopbackServer::Mode mode = LoopbackServer::Mode::Plain;
    double minSeconds = 0;   // the case is only what it claims when the call lasts this long
    double maxSeconds = 60;  // and when it ends before this
};

// Test names and failure messages show the case by its name.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

std::string responseRecord(const std::string& text) {
    return "<ZEB_Response>\n" + text + "\n</ZEB_Response>\n";
}

bool isTls(const LoopbackServer& server) {
    return server.mode() == LoopbackServer::Mode::Tls;
}

// Plain sessions name the server by address, TLS sessions by the name in its certificate.
std::string sessionAddress(const LoopbackServer& server) {
    return (isTls(server) ? "https://localhost:" : "http://127.0.0.1:") +
           std::to_string(server.port()) + "/plx";
}

std::string hostOf(const LoopbackServer& server) {
    return isTls(server) ? "localhost" : "127.0.0.1";
}

// One good exchange (plain and TLS) before descriptors are counted, so that what the process
// sets up once (the message texts, the reader, the trusted roots) is not counted as a leak.
void warmUp() {
    plxtest::useTestCa();
    for (auto mode : {LoopbackServer::Mode::Plain, LoopbackServer::Mode::Tls}) {
        LoopbackServer server(reply(httpOk(apiOk("warm-up"))), mode);
        HTTPSession session(sessionAddress(server).c_str(), "user", "pw", isTls(server), false);
        ASSERT_TRUE(session.executeRequest(std::string(kRequest))) << session.getErrorText();
    }
}

std::string chunked(const std::vector<std::string>& chunks, bool lastChunk) {
    std::string out;
    char size[32];
    for (const auto& c : chunks) {
        std::snprintf(size, sizeof size, "%zx\r\n", c.size());
        out += size + c + "\r\n";
    }
    if (lastChunk) {
        out += "0\r\n\r\n";
    }
    return out;
}

const std::string kChunkHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kUnframedHead = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n";

std::vector<FaultCase> faultCases() {
    const std::string ok = apiOk("faulty");
    const std::string garbage = std::string("SSH-2.0-OpenSSH_9.2\r\n\x00\x01\xfe\xff", 25) +
                                std::string(200, '\x17') + "\r\n\r\n\x80\x81";
    const std::string longLine = "X-Padding: " + std::string(1100, 'p') + "\r\n";
    std::string trickleBody = apiOk("trickle");
    // About 40 pieces one second apart: longer than the time-out in total, each wait short.
    const std::string trickle = httpOk(trickleBody);
    const std::size_t piece = std::max<std::size_t>(1, trickle.size() / 40);
    static const std::string big = [] {
        std::string body = "<Talvex_PLX VERSION=\"1.0\"><Response Status=\"Success\"><Data>";
        body.append(50u << 20, 'x');
        body += "</Data></Response></Talvex_PLX>";
        return body;
    }();

    return {
        {"CloseBeforeAnyByte", [] { return Script().readRequest().close(); }, Outcome::Fails, ""},
        {"ResetBeforeAnyByte", [] { return Script().readRequest().reset(); }, Outcome::Fails, ""},
        {"CloseInStatusLine", [] { return Script().readRequest().send("HTTP/1.1 20").close(); },
         Outcome::Fails, ""},
        {"CloseInHeaders",
         [] {
             return Script()
                 .readRequest()
                 .send("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nCont")
                 .close();
         },
         Outcome::Fails, ""},
        {"CloseInChunk",
         [ok] {
             return Script()
                 .readRequest()
                 .send(kChunkHead + chunked({ok}, true).substr(0, 40))
                 .close();
         },
         Outcome::Fails, ""},
        {"CloseBeforeLastChunk",
         [ok] {
             return Script()
                 .readRequest()
                 .send(kChunkHead + chunked({ok.substr(0, 30), ok.substr(30)}, false))
                 .close();
         },
         Outcome::Fails, ""},
        {"CloseBeforeContentLength",
         [ok] {
             const std::string full = httpOk(ok);
             return Script().readRequest().send(full.substr(0, full.size() - 1)).close();
         },
         Outcome::Fails, ""},
        {"ResetInBody",
         [ok] {
             const std::string full = httpOk(ok);
             return Script().readRequest().send(full.substr(0, full.size() - 10)).reset();
         },
         Outcome::Fails, ""},
        {"InterimWithoutFinalStatus",
         [] { return Script().readRequest().send("HTTP/1.1 100 Continue\r\n\r\n").close(); },
         Outcome::Fails, ""},
        {"InterimThenFinalStatus",
         [ok] { return reply("HTTP/1.1 100 Continue\r\n\r\n" + httpOk(ok)); }, Outcome::Succeeds,
         ok},
        {"Status404",
         [] {
             return reply(
                 "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n"
                 "not found");
         },
         Outcome::FailsWithStatus, ""},
        {"Status500",
         [ok] {
             return reply("HTTP/1.1 500 Internal Server Error\r\nContent-Length: " +
                          std::to_string(ok.size()) + "\r\n\r\n" + ok);
         },
         Outcome::FailsWithStatus, ""},
        {"GarbageInsteadOfHttp", [garbage] { return reply(garbage); }, Outcome::FailsUnreadable,
         ""},
        {"HeaderLineOver1023Bytes", [ok, longLine] { return reply(httpOk(ok, longLine)); },
         Outcome::Succeeds, ok},
        {"ChunkedReply",
         [ok] {
             return reply(kChunkHead + chunked({ok.substr(0, 7), ok.substr(7)}, true));
         },
         Outcome::Succeeds, ok},
        {"Reply50MB", [] { return reply(httpOk(big)); }, Outcome::Succeeds, big},
        {"TrickleSlowerThanTimeoutInTotal",
         [trickle, piece] {
             return Script().readRequest().sendSlowly(trickle, piece, 1000ms).close();
         },
         Outcome::Succeeds, trickleBody, LoopbackServer::Mode::Plain, 31.0},
        {"SilencePastTimeout", [] { return Script().readRequest().sleep(35s).close(); },
         Outcome::TimesOut, ""},
        {"SilenceInTheMiddleOfTheReply",
         [] { return Script().readRequest().send("HTTP/1.1 200 OK\r\n").sleep(35s).close(); },
         Outcome::TimesOut, ""},
        // A reply complete by its framing ends the read at once, whether the server closes or
        // not; one byte short it waits for the rest until the time-out. (Kept open for 10 s:
        // the call must end long before; the next request waits for the server to be done.)
        {"ReplyCompleteButConnectionKeptOpen",
         [ok] { return Script().readRequest().send(httpOk(ok)).sleep(10s).close(); },
         Outcome::Succeeds, ok, LoopbackServer::Mode::Plain, 0, 5},
        {"ChunkedReplyCompleteButConnectionKeptOpen",
         [ok] {
             return Script()
                 .readRequest()
                 .send(kChunkHead + chunked({ok}, true))
                 .sleep(10s)
                 .close();
         },
         Outcome::Succeeds, ok, LoopbackServer::Mode::Plain, 0, 5},
        {"ReplyOneByteShortKeptOpen",
         [ok] {
             const std::string full = httpOk(ok);
             return Script().readRequest().send(full.substr(0, full.size() - 1)).sleep(35s).close();
         },
         Outcome::TimesOut, ""},
        // Front ends that speak HTTP/2 inward send lower-case names.
        {"LowerCaseChunkedReply",
         [ok] {
             return reply("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" +
                          chunked({ok.substr(0, 5), ok.substr(5)}, true));
         },
         Outcome::Succeeds, ok},
        {"EarlyHintsThenFinalStatus",
         [ok] {
             return reply(
                 "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                 "HTTP/1.1 102 Processing\r\n\r\n" +
                 httpOk(ok));
         },
         Outcome::Succeeds, ok},
        {"SwitchingProtocolsKeptOpen",
         [] {
             return Script()
                 .readRequest()
                 .send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n")
                 .sleep(10s)
                 .close();
         },
         Outcome::FailsWithStatus, "", LoopbackServer::Mode::Plain, 0, 5},
        {"UnreadableChunkSize",
         [ok] { return reply(kChunkHead + chunked({ok}, false) + "zz\r\n\r\n"); },
         Outcome::FailsUnreadable, ""},
        {"LongSetCookieBeforeChunking",
         [ok] {
             return reply("HTTP/1.1 200 OK\r\nSet-Cookie: SID=" + std::string(3000, 't') +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({ok}, true));
         },
         Outcome::Succeeds, ok},
        // A length that undercounts: the bytes beyond it came with the body, so the reply is
        // read on to the close and taken whole.
        {"ContentLengthUndercountsThenClose",
         [ok] {
             return reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(ok.size() - 4) +
                          "\r\n\r\n" + ok);
         },
         Outcome::Succeeds, ok},
        {"FoldedTransferEncoding",
         [ok] {
             return reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\tchunked\r\n\r\n" +
                          chunked({ok.substr(0, 9), ok.substr(9)}, true));
         },
         Outcome::Succeeds, ok},
        {"StatusLineNotHttp", [ok] { return reply("HTTP/1.1 200.0 OK\r\n\r\n" + ok); },
         Outcome::FailsUnreadable, ""},
        {"ContentLengthsDiffer",
         [ok] {
             return reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: " +
                          std::to_string(ok.size()) + "\r\n\r\n" + ok);
         },
         Outcome::FailsUnreadable, ""},
        // Replies that arrive whole by their framing but are no whole API reply.
        {"ReplyWithoutTheRootEnd", [ok] { return reply(httpOk(ok.substr(0, ok.size() - 13))); },
         Outcome::NotApi, ok.substr(0, ok.size() - 13)},
        {"UnframedReplyCutInTheRoot",
         [ok] { return Script().readRequest().send(kUnframedHead + ok.substr(0, 60)).close(); },
         Outcome::NotApi, ok.substr(0, 60)},
        {"ResponseWithoutTheRoot",
         [] { return reply(httpOk("<Response Status=\"Failure\" ErrorCode=\"1201\"/>")); },
         Outcome::NotApi, "<Response Status=\"Failure\" ErrorCode=\"1201\"/>"},
        {"GatewayErrorPageWithStatus200", [] { return reply(httpOk("<h1>502 Bad Gateway</h1>")); },
         Outcome::NotApi, "<h1>502 Bad Gateway</h1>"},
        {"HeadOver256KiB",
         [ok] { return reply(httpOk(ok, "X-Padding: " + std::string(256 * 1024, 'p') + "\r\n")); },
         Outcome::FailsUnreadable, ""},
    };
}

class HTTPSessionFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(HTTPSessionFaultTest, HostSeesTheOutcomeAndTheSessionGoesOn) {
    const FaultCase& c = GetParam();
    warmUp();
    const int descriptorsBefore = openDescriptorCount();
    {
        plxtest::TempDir dir;
        const std::string first = apiOk("first");
        const std::string next = apiOk("next");
        LoopbackServer server({reply(httpOk(first)), c.script(), reply(httpOk(next))}, c.mode);
        HTTPSession session(sessionAddress(server).c_str(), "user", "pw", isTls(server), false);
        ASSERT_TRUE(session.startExchangeLog(dir.file("exchange.log"), false));

        ASSERT_TRUE(session.executeRequest(std::string(kRequest))) << session.getErrorText();
        EXPECT_EQ(session.getResponseText(), first);

        const auto start = std::chrono::steady_clock::now();
        const bool result = session.executeRequest(std::string(kRequest));
        const double seconds = plxfault::secondsSince(start);
        EXPECT_GE(seconds, c.minSeconds);
        EXPECT_LT(seconds, c.maxSeconds);
        const std::string log = plxfault::readWholeFile(dir.file("exchange.log"));

        switch (c.outcome) {
            case Outcome::Succeeds:
                EXPECT_TRUE(result) << session.getErrorText();
                EXPECT_TRUE(session.getErrorText().empty());
                EXPECT_TRUE(session.getResponseText() == c.expectedReply)
                    << "reply of " << session.getResponseText().size() << " bytes, expected "
                    << c.expectedReply.size();
                EXPECT_NE(log.find(responseRecord(c.expectedReply)), std::string::npos);
                break;
            case Outcome::NotApi:
                EXPECT_FALSE(result);
                EXPECT_TRUE(isMessage(session.getErrorText(), kMsgNotApiReply))
                    << session.getErrorText();
                EXPECT_NE(session.getErrorText().find(hostOf(server)), std::string::npos);
                EXPECT_EQ(session.getResponseText(), c.expectedReply);
                EXPECT_NE(log.find(responseRecord(c.expectedReply)), std::string::npos);
                break;
            case Outcome::Fails:
            case Outcome::TimesOut:
            case Outcome::FailsWithStatus:
            case Outcome::FailsUnreadable: {
                const bool timedOut = c.outcome == Outcome::TimesOut;
                const MessageNumber message = c.outcome == Outcome::FailsWithStatus ? kMsgHttpStatus
                                              : c.outcome == Outcome::FailsUnreadable
                                                  ? kMsgHttpUnreadable
                                                  : kMsgNoReply;
                EXPECT_FALSE(result);
                EXPECT_TRUE(isMessage(session.getErrorText(), message)) << session.getErrorText();
                EXPECT_NE(session.getErrorText().find(hostOf(server)), std::string::npos);
                // The protocol session's code is the reply the session now holds.
                EXPECT_EQ(session.getResponseText(),
                          timedOut ? PLX::kExchangeTimedOutText : PLX::kExchangeFailedText);
                EXPECT_NE(log.find(responseRecord(timedOut ? kTimedOut : PLX::kExchangeFailedText)),
                          std::string::npos)
                    << log.substr(0, 2000);
                if (timedOut) {
                    EXPECT_GE(seconds, 29.0);
                    EXPECT_LT(seconds, 60.0);
                } else {
                    // Immediate failures come at once; a stalled handshake ends at the time-out.
                    EXPECT_LT(seconds, 60.0);
                }
                break;
            }
        }
        EXPECT_EQ(plxfault::countOf(log, "<ZEB_Request>"), 2u);

        // The session works for the next request.
        ASSERT_TRUE(session.executeRequest(std::string(kRequest))) << session.getErrorText();
        EXPECT_EQ(session.getResponseText(), next);
        EXPECT_TRUE(session.getErrorText().empty());
        EXPECT_GE(server.connectionCount(), 3u);
    }
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore) << "descriptors leaked";
}

std::vector<FaultCase> tlsFaultCases() {
    const std::string ok = apiOk("faulty");
    const auto tls = LoopbackServer::Mode::Tls;
    return {
        {"CompleteReplyThenCloseWithoutCloseNotify",
         [ok] { return Script().readRequest().send(httpOk(ok)).close(); }, Outcome::Succeeds, ok,
         tls},
        {"CompleteReplyThenCloseNotify",
         [ok] { return Script().readRequest().send(httpOk(ok)).closeNotify(); }, Outcome::Succeeds,
         ok, tls},
        {"ChunkedReply",
         [ok] {
             return Script().readRequest().send(kChunkHead + chunked({ok}, true)).closeNotify();
         },
         Outcome::Succeeds, ok, tls},
        // Without close_notify the end of the stream proves nothing: only the framing tells a
        // complete reply from one cut short.
        {"CutShortOfContentLengthWithoutCloseNotify",
         [ok] {
             const std::string full = httpOk(ok);
             return Script().readRequest().send(full.substr(0, full.size() - 5)).close();
         },
         Outcome::Fails, "", tls},
        {"CutInChunkWithoutCloseNotify",
         [ok] {
             return Script()
                 .readRequest()
                 .send(kChunkHead + chunked({ok}, true).substr(0, 30))
                 .close();
         },
         Outcome::Fails, "", tls},
        {"CutInChunkWithCloseNotify",
         [ok] {
             return Script().readRequest().send(kChunkHead + chunked({ok}, false)).closeNotify();
         },
         Outcome::Fails, "", tls},
        {"ResetAfterHandshake", [] { return Script().readRequest().reset(); }, Outcome::Fails, "",
         tls},
        {"ContentLengthUndercountsThenCloseNotify",
         [ok] {
             return Script()
                 .readRequest()
                 .send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(ok.size() - 4) +
                       "\r\n\r\n" + ok)
                 .closeNotify();
         },
         Outcome::Succeeds, ok, tls},
        // Without framing only a clean close (with or without close_notify) ends the reply; a
        // reset cuts it.
        {"UnframedReplyThenReset",
         [ok] { return Script().readRequest().send(kUnframedHead + ok).reset(); }, Outcome::Fails,
         "", tls},
        {"UnframedReplyThenCloseWithoutCloseNotify",
         [ok] { return Script().readRequest().send(kUnframedHead + ok).close(); },
         Outcome::Succeeds, ok, tls},
        {"UnframedReplyThenCloseNotify",
         [ok] { return Script().readRequest().send(kUnframedHead + ok).closeNotify(); },
         Outcome::Succeeds, ok, tls},
        // An unframed reply cut by a close, with close_notify or without it, is taken as far
        // as it came, and only a whole API reply is accepted.
        {"UnframedReplyCutInTheRootWithoutCloseNotify",
         [ok] { return Script().readRequest().send(kUnframedHead + ok.substr(0, 60)).close(); },
         Outcome::NotApi, ok.substr(0, 60), tls},
        {"UnframedReplyCutBeforeTheRootEndWithoutCloseNotify",
         [ok] {
             return Script()
                 .readRequest()
                 .send(kUnframedHead + ok.substr(0, ok.size() - 1))
                 .close();
         },
         Outcome::NotApi, ok.substr(0, ok.size() - 1), tls},
        {"UnframedReplyCutInTheRootWithCloseNotify",
         [ok] {
             return Script().readRequest().send(kUnframedHead + ok.substr(0, 60)).closeNotify();
         },
         Outcome::NotApi, ok.substr(0, 60), tls},
        {"ReplyCompleteButConnectionKeptOpen",
         [ok] { return Script().readRequest().send(httpOk(ok)).sleep(10s).close(); },
         Outcome::Succeeds, ok, tls, 0, 5},
        {"Status404", [] { return reply("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); },
         Outcome::FailsWithStatus, "", tls},
        {"GarbageInsteadOfHttp", [] { return reply("\x16\x03\x01 this is no HTTP\r\n\r\n"); },
         Outcome::FailsUnreadable, "", tls},
        // The handshake waits are bounded by the time-out like every other wait: a server that
        // accepts TCP but never answers the ClientHello does not hold the host for longer.
        // (The stall outlasts the time-out by a little only: the server serves one connection
        // after another, and the next request waits for it.)
        {"HandshakeNeverAnswered", [] { return Script().stallHandshake(35s); }, Outcome::Fails, "",
         tls},
        {"SilencePastTimeout", [] { return Script().readRequest().sleep(35s).close(); },
         Outcome::TimesOut, "", tls},
    };
}

std::string caseName(const ::testing::TestParamInfo<FaultCase>& info) {
    return std::string(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Plain, HTTPSessionFaultTest, ::testing::ValuesIn(faultCases()), caseName);
INSTANTIATE_TEST_SUITE_P(Tls, HTTPSessionFaultTest, ::testing::ValuesIn(tlsFaultCases()), caseName);

// Kept connections (keep-alive 1, timeout 2): the first request is answered on a connection
// the session keeps; the second meets the fault on it, or after it; the third works. Each
// request reaches the server exactly once.
struct KeptFaultCase {
    const char* name;
    std::function<Script(const std::string& first)> script;  // the first connection
    Outcome outcome;    // of the second request: Succeeds (on a new connection), Fails, TimesOut
    const char* cause;  // part of the second request's failure detail
    bool idleClose = false;  // the server closes the kept connection before the second request
    LoopbackServer::Mode mode = LoopbackServer::Mode::Plain;
};

void PrintTo(const KeptFaultCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<KeptFaultCase> keptFaultCases() {
    const std::string again = apiOk("again");
    std::vector<KeptFaultCase> cases;
    for (const auto mode : {LoopbackServer::Mode::Plain, LoopbackServer::Mode::Tls}) {
        const std::vector<KeptFaultCase> each = {
            // Closed while unused: replaced before anything is written, silently.
            {"ClosedWhileIdle",
             [](const std::string& first) {
                 return Script().readRequest().send(httpOk(first)).close();
             },
             Outcome::Succeeds, "", true, mode},
            {"ResetAfterReadingTheRequest",
             [](const std::string& first) {
                 return Script().readRequest().send(httpOk(first)).readRequest().reset();
             },
             Outcome::Fails, "the request was not sent again", false, mode},
            {"ClosedAfterReadingTheRequest",
             [](const std::string& first) {
                 return Script().readRequest().send(httpOk(first)).readRequest().close();
             },
             Outcome::Fails, "the request was not sent again", false, mode},
            // "Connection: close": the next request goes on a new connection, the old one is
            // closed (the server waits for that before it serves the next).
            {"AnswersConnectionClose",
             [](const std::string& first) {
                 return Script()
                     .readRequest()
                     .send(httpOk(first, "Connection: close\r\n"))
                     .readRequest()
                     .close();
             },
             Outcome::Succeeds, "", false, mode},
            // Bytes after a whole reply: that exchange fails at once, without waiting for a
            // close, and the connection is closed.
            {"BytesAfterTheReply",
             [again](const std::string& first) {
                 return Script()
                     .readRequest()
                     .send(httpOk(first))
                     .readRequest()
                     .send(httpOk(again) + "HTTP/1.1 200 OK\r\n")
                     .readRequest()
                     .close();
             },
             Outcome::Fails, "bytes arrived after the reply on a kept connection", false, mode},
            // The server keeps the connection but stops answering: the per-wait time-out holds.
            {"KeptButSilent",
             [](const std::string& first) {
                 return Script()
                     .readRequest()
                     .send(httpOk(first))
                     .readRequest()
                     .sleep(2500ms)
                     .close();
             },
             Outcome::TimesOut, "timed out after 2 s", false, mode},
        };
        cases.insert(cases.end(), each.begin(), each.end());
    }
    return cases;
}

class KeptConnectionFaultTest : public ::testing::TestWithParam<KeptFaultCase> {};

TEST_P(KeptConnectionFaultTest, NothingIsSentTwiceAndTheSessionGoesOn) {
    const KeptFaultCase& c = GetParam();
    warmUp();
    const int descriptorsBefore = openDescriptorCount();
    {
        const std::string first = apiOk("first");
        const std::string next = apiOk("next");
        Script after;
        after.readRequest()
            .send(httpOk(next))
            .readRequest()
            .send(httpOk(next))
            .readRequest()
            .close();
        LoopbackServer server({c.script(first), after}, c.mode);
        PLX::ConnectionSettings settings;
        ASSERT_TRUE(settings.set("keep-alive", "1"));
        ASSERT_TRUE(settings.set("timeout", "2"));
        HTTPSession session(sessionAddress(server).c_str(), "user", "pw", isTls(server), false,
                            settings);

        ASSERT_TRUE(session.executeRequest(std::string(kRequest))) << session.getErrorText();
        EXPECT_EQ(session.getResponseText(), first);
        if (c.idleClose) {
            ASSERT_TRUE(server.waitIdle(5s));
        }
        const auto start = std::chrono::steady_clock::now();
        const bool result = session.executeRequest(std::string(kRequest));
        const double seconds = plxfault::secondsSince(start);
        switch (c.outcome) {
            case Outcome::Succeeds:
                EXPECT_TRUE(result)
                    << session.getErrorText() << " / " << session.getFailureDetail();
                EXPECT_EQ(session.getResponseText(), next);
                break;
            case Outcome::Fails:
            case Outcome::TimesOut:
                EXPECT_FALSE(result);
                EXPECT_EQ(session.getResponseText(), c.outcome == Outcome::TimesOut
                                                         ? PLX::kExchangeTimedOutText
                                                         : PLX::kExchangeFailedText);
                EXPECT_NE(session.getFailureDetail().find(c.cause), std::string::npos)
                    << session.getFailureDetail();
                break;
            case Outcome::NotApi:
            case Outcome::FailsWithStatus:
            case Outcome::FailsUnreadable:
                ADD_FAILURE() << "not a case here";
                break;
        }
        EXPECT_LT(seconds, c.outcome == Outcome::TimesOut ? 10.0 : 1.5);

        ASSERT_TRUE(session.executeRequest(std::string(kRequest))) << session.getErrorText();
        EXPECT_EQ(session.getResponseText(), next);
        EXPECT_EQ(server.connectionCount(), 2u);
        std::size_t posts = 0;
        for (const auto& r : server.received()) {
            posts += plxfault::countOf(r, "POST ");
        }
        EXPECT_EQ(posts, 3u) << "a request was sent twice, or one not at all";
    }
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore) << "descriptors leaked";
}

std::string keptCaseName(const ::testing::TestParamInfo<KeptFaultCase>& info) {
    return std::string(info.param.mode == LoopbackServer::Mode::Tls ? "Tls" : "Plain") +
           info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Kept, KeptConnectionFaultTest, ::testing::ValuesIn(keptFaultCases()),
                         keptCaseName);

// Nothing listens on the port: the exchange fails at once; once a server listens there, the
// same session gets its reply.
TEST(HTTPSessionFaultTest, RefusedConnectionThenServerComesUp) {
    warmUp();
    const int descriptorsBefore = openDescriptorCount();
    {
        plxtest::TempDir dir;
        const std::uint16_t port = plxtest::refusedPort();
        const std::string address = "127.0.0.1:" + std::to_string(port);
        HTTPSession session(address.c_str(), "user", "pw", false, false);
        ASSERT_TRUE(session.startExchangeLog(dir.file("exchange.log"), false));

        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(session.executeRequest(std::string(kRequest))) << "attempt " << attempt;
            EXPECT_LT(plxfault::secondsSince(start), 10.0);
            EXPECT_TRUE(isMessage(session.getErrorText(), kMsgNoReply)) << session.getErrorText();
            EXPECT_NE(session.getErrorText().find(address), std::string::npos);
            EXPECT_EQ(session.getResponseText(), PLX::kExchangeFailedText);
        }
        EXPECT_EQ(plxfault::countOf(plxfault::readWholeFile(dir.file("exchange.log")),
                                    responseRecord(PLX::kExchangeFailedText)),
                  3u);

        const std::string body = apiOk("after refusal");
        plxfault::RawServer server(port, [&](int fd) {
            plxfault::readHttpRequest(fd);
            plxfault::writeAll(fd, httpOk(body));
        });
        ASSERT_TRUE(session.executeRequest(std::string(kRequest))) << session.getErrorText();
        EXPECT_EQ(session.getResponseText(), body);
        EXPECT_TRUE(session.getErrorText().empty());
    }
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore) << "descriptors leaked";
}

// A NUL byte in a body, framed by Content-Length or by the close: no XML reply holds one
// before its end, so the reply is no API reply; it is kept whole, the session goes on. NUL
// bytes that only end the body are a terminator: dropped, and the reply is accepted.
TEST(HTTPSessionFaultTest, NulByteInTheBody) {
    warmUp();
    const std::string inside = apiOk("nul") + std::string("\0tail", 5);
    const std::string last = apiOk("nul") + std::string("\0\0", 2);
    for (const std::string& body : {inside, last}) {
        for (const std::string& response :
             {httpOk(body), "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + body}) {
            LoopbackServer server({reply(response), reply(httpOk(apiOk("next")))});
            HTTPSession session(sessionAddress(server).c_str(), "user", "pw", false, false);
            if (body == inside) {
                EXPECT_FALSE(session.executeRequest(std::string(kRequest)));
                EXPECT_TRUE(isMessage(session.getErrorText(), kMsgNotApiReply))
                    << session.getErrorText();
                EXPECT_EQ(session.getResponseText(), body);
            } else {
                EXPECT_TRUE(session.executeRequest(std::string(kRequest)))
                    << session.getErrorText();
                EXPECT_EQ(session.getResponseText(), apiOk("nul"));
            }
            ASSERT_TRUE(session.executeRequest(std::string(kRequest))) << session.getErrorText();
        }
    }
}

// A server that is gone while a large request is still being written: the write fails, the
// process is not killed by SIGPIPE (its default action is restored here), the session goes on.
TEST(HTTPSessionFaultTest, PeerGoneDuringLargeWriteRaisesNoSigpipe) {
    struct sigaction previous {};
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &defaultAction, &previous), 0);

    const std::string large =
        "<Request Object=\"Item\" Action=\"Write\" Data=\"" + std::string(8u << 20, 'd') + "\"/>";
    const std::string next = apiOk("next");
    LoopbackServer server({Script().readBytes(16).reset(), Script().readBytes(16).reset(),
                           Script().readBytes(16).close(), reply(httpOk(next))});
    HTTPSession session(sessionAddress(server).c_str(), "user", "pw", false, false);
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_FALSE(session.executeRequest(large, false)) << "attempt " << attempt;
        EXPECT_TRUE(isMessage(session.getErrorText(), kMsgNoReply)) << session.getErrorText();
    }
    ASSERT_TRUE(session.executeRequest(std::string(kRequest))) << session.getErrorText();
    EXPECT_EQ(session.getResponseText(), next);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// A TLS server written beside the scripted one: it completes the handshake, reads the
// request, and then either writes raw bytes that are no TLS record on the socket, or a
// proper reply.
class TlsRawServer {
  public:
    explicit TlsRawServer(std::function<void(SSL*, int fd, int connection)> afterRequest)
        : context(SSL_CTX_new(TLS_server_method())), server(0, [this, afterRequest](int fd) {
              const timeval limit{10, 0};
              ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
              ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
              SSL* ssl = SSL_new(context);
              SSL_set_fd(ssl, fd);
              if (SSL_accept(ssl) == 1) {
                  readRequest(ssl);
                  afterRequest(ssl, fd, ++served);
              }
              SSL_free(ssl);
          }) {
        const auto& id = plxtest::TestPki::instance().server();
        if (SSL_CTX_use_certificate_chain_file(context, id.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, id.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("cannot load the test server identity");
        }
    }
    ~TlsRawServer() = default;

    std::uint16_t port() const { return server.port(); }

    static void writeTls(SSL* ssl, const std::string& bytes) {
        SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    }

  private:
    static void readRequest(SSL* ssl) {
        std::string data;
        char buffer[4096];
        while (true) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            data.append(buffer, static_cast<std::size_t>(n));
            const std::size_t end = data.find("\r\n\r\n");
            const std::size_t cl = data.find("Content-Length: ");
            if (end != std::string::npos && cl != std::string::npos &&
                data.size() >= end + 4 + std::stoul(data.substr(cl + 16))) {
                return;
            }
        }
    }

    struct ContextFree {
        SSL_CTX* ctx;
        ~ContextFree() { SSL_CTX_free(ctx); }
    };
    SSL_CTX* context;
    ContextFree contextOwner{context};
    std::atomic<int> served{0};
    plxfault::RawServer server;  // last: stops before the context goes
};

TEST(HTTPSessionFaultTest, TlsGarbageAfterHandshake) {
    warmUp();
    const int descriptorsBefore = openDescriptorCount();
    {
        const std::string next = apiOk("next");
        TlsRawServer server([&](SSL* ssl, int fd, int connection) {
            if (connection == 1) {
                // Not a TLS record: a TLS reader must fail on it, not pass it on as data.
                plxfault::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" +
                                           std::string(300, '\x00'));
            } else {
                TlsRawServer::writeTls(ssl, httpOk(next));
                SSL_shutdown(ssl);
            }
        });
        const std::string address = "https://localhost:" + std::to_string(server.port()) + "/plx";
        HTTPSession session(address.c_str(), "user", "pw", true, false);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(session.executeRequest(std::string(kRequest)));
        EXPECT_LT(plxfault::secondsSince(start), 60.0);
        EXPECT_TRUE(isMessage(session.getErrorText(), kMsgNoReply)) << session.getErrorText();
        EXPECT_EQ(session.getResponseText(), PLX::kExchangeFailedText);

        ASSERT_TRUE(session.executeRequest(std::string(kRequest))) << session.getErrorText();
        EXPECT_EQ(session.getResponseText(), next);
    }
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore) << "descriptors leaked";
}

// A plain HTTP server where TLS is expected: the handshake fails, nothing is accepted.
TEST(HTTPSessionFaultTest, PlainServerWhereTlsIsExpected) {
    warmUp();
    const int descriptorsBefore = openDescriptorCount();
    {
        plxfault::RawServer server(0, [](int fd) {
            char hello[16];
            ::recv(fd, hello, sizeof hello, 0);
            plxfault::writeAll(fd, httpOk(apiOk("plain")));
        });
        const std::string address = "https://localhost:" + std::to_string(server.port()) + "/plx";
        HTTPSession session(address.c_str(), "user", "pw", true, false);
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_FALSE(session.executeRequest(std::string(kRequest))) << "attempt " << attempt;
            EXPECT_TRUE(isMessage(session.getErrorText(), kMsgTlsFailed)) << session.getErrorText();
            EXPECT_EQ(session.getResponseText(), PLX::kExchangeFailedText);
        }
    }
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore) << "descriptors leaked";
}

}  // namespace
