/*
 * Runs PLXSession through whole exchanges and checks both ends: the exact bytes a server receives,
 * and the text, cookies, raw response and failure kind the session holds afterwards. The first
 * tests talk to a LoopbackServer that plays a Script for each connection; the later ones put a
 * ScriptedConnection in its place, which returns chosen step results and records its own opening,
 * closing and destruction. A session still flagged as logged on sends a logoff when destroyed.
 * Tests that count exchanges therefore end the session in an inner scope, clear the flag, or read
 * the counts while the session lives.
 */
#include "protocol/PLXSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "tests/support/LoopbackServer.h"
#include "tests/support/Seams.h"
#include "tests/support/TestPki.h"
#include "transport/URLConnection.h"

using namespace std::chrono_literals;
using plxtest::httpOk;
using plxtest::LoopbackServer;
using plxtest::reply;
using plxtest::Script;

// Seam: a test hands a session scripted connections instead of real ones through the
// connection factory of the seams its settings carry (plxtest::seamsWith), or of the seams in
// force (plxtest::setConnectionFactory). Without one, the real openConnection is used.

namespace {

const std::string kPrefix = "<?xml version='1.0'?>";  // 21 bytes
// Compared byte for byte, both inside whole requests and alone as the body of a destruction's
// logoff.
const std::string kLogoff =
    "<TALVEX_PLX VERSION=\"1.0\"><Request Object=\"System\" Action=\"Logoff\"></Request>"
    "</TALVEX_PLX>";

// The "Host" value a session sends to the loopback server: its ephemeral port is never the
// scheme's default.
std::string hostOf(const LoopbackServer& server, const std::string& host = "127.0.0.1") {
    return host + ":" + std::to_string(server.port());
}

// The exact request the session must send for a body, given the "Host" value, content type
// and cookie lines.
std::string expectedRequest(const std::string& host, const std::string& body,
                            const std::string& contentType = "text/xml",
                            const std::vector<std::string>& cookies = {}) {
    // The result is compared as one string, so the order of the header lines counts as much as
    // their values. Content-Length is taken from the body as passed, so a caller must already have
    // put the body prefix in front of it.
    std::string text = "POST /plx/XmlService HTTP/1.1\r\n";
    text += "Connection: close\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "Content-Type: " + contentType + "\r\n";
    text += "Host: " + host + "\r\n";
    text += "User-Agent: PLX Client\r\n";
    for (const std::string& cookie : cookies) {
        text += "cookie: " + cookie + "\r\n";
    }
    text += "\r\n";
    return text + body;
}

// The body of a received request (everything after the blank line).
std::string bodyOf(const std::string& request) {
    const std::size_t end = request.find("\r\n\r\n");
    // The blank line is found as four bytes, the end of the last header line plus the empty one,
    // and all four are skipped. Without it there is no body to speak of and the result is empty.
    return end == std::string::npos ? std::string() : request.substr(end + 4);
}

// The cookie lines of a received request, in order.
std::vector<std::string> cookiesOf(const std::string& request) {
    std::vector<std::string> result;
    // The extra 2 keeps the line end of the last header, so the search for a cookie's end succeeds
    // on the last line too. With no blank line, npos + 2 wraps round to 1 and leaves a single
    // character, in which no cookie is found.
    const std::string head = request.substr(0, request.find("\r\n\r\n") + 2);
    std::size_t pos = 0;
    while ((pos = head.find("\r\ncookie: ", pos)) != std::string::npos) {
        // Steps over the 10 bytes of the line break and "cookie: " to the value. The position
        // stays at the value's start, because the line break that ends this cookie may also be the
        // one that begins the next match.
        pos += 10;
        const std::size_t end = head.find("\r\n", pos);
        result.push_back(head.substr(pos, end - pos));
    }
    return result;
}

// Both texts go in unescaped, just as the session must insert them, so callers pass them already
// escaped. The last argument is the literal "TRUE" or "FALSE" that the session derives from its
// bool.
std::string logonMessage(const std::string& user, const std::string& password,
                         const std::string& localized) {
    return "<TALVEX_PLX VERSION=\"1.0\"><Request Object=\"System\" Action=\"Logon\" UserName=\"" +
           user + "\" Password=\"" + password + "\" LOCALIZED=\"" + localized +
           "\"></Request></TALVEX_PLX>";
}

// A session with a short time-out, so that a fault in the framing fails fast instead of
// waiting for the default 30 seconds.
struct QuickSession : PLX::PLXSession {
    explicit QuickSession(const std::string& address) : PLX::PLXSession(address) { setTimeout(5); }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Request framing

TEST(PLXSession, SendsRequestLineHeadersInOrderAndPrefixedBody) {
    LoopbackServer server(reply(httpOk("<ok/>")));
    QuickSession session(server.url());
    session.setBodyPrefix(kPrefix);
    const std::string request(100, 'r');

    EXPECT_EQ(session.post(request), "<ok/>");

    ASSERT_EQ(server.received().size(), 1u);
    const std::string received = server.received()[0];
    EXPECT_EQ(received, expectedRequest(hostOf(server), kPrefix + request));
    // 21 bytes of prefix and 100 of request make 121. The number is written out because
    // expectedRequest computes its length and could not show a wrong idea of what is to be
    // counted.
    EXPECT_NE(received.find("\r\nContent-Length: 121\r\n"), std::string::npos);
    EXPECT_NE(received.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos);
}

TEST(PLXSession, ContentLengthAndContentTypeFollowPrefixAndCharset) {
    struct Case {
        std::string prefix;
        std::vector<std::string> charsets;  // setCharset calls, in order
        std::string request;
        std::string contentLength;
        std::string contentType;
    };
    // An empty charset changes nothing: after "ISO-8859-1" and then "", the first still holds, and
    // with only "" the type stays plain "text/xml". The last case shows that the length counts
    // bytes rather than characters: 38 for the prefix and 2 for the one accented letter give 40.
    const std::vector<Case> cases = {
        {"", {}, "", "0", "text/xml"},
        {kPrefix, {}, std::string(100, 'x'), "121", "text/xml"},
        {"", {}, "<a/>", "4", "text/xml"},
        {"", {""}, "<a/>", "4", "text/xml"},
        {"", {"UTF-8"}, "<a/>", "4", "text/xml; charset=UTF-8"},
        {"", {"ISO-8859-1", ""}, "<a/>", "4", "text/xml; charset=ISO-8859-1"},
        {"", {"ISO-8859-1", "UTF-8"}, "<a/>", "4", "text/xml; charset=UTF-8"},
        {"<?xml version='1.0' encoding='UTF-8'?>",
         {"UTF-8"},
         "\xC3\xA9",
         "40",
         "text/xml; charset=UTF-8"},
    };
    // One script answers the connections of all cases, and each case opens exactly one. The
    // request of case i is therefore at index i.
    LoopbackServer server(reply(httpOk("ok")));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        QuickSession session(server.url());
        session.setBodyPrefix(c.prefix);
        for (const std::string& charset : c.charsets) {
            session.setCharset(charset);
        }
        EXPECT_EQ(session.post(c.request), "ok") << "case " << i;
        ASSERT_EQ(server.received().size(), i + 1) << "case " << i;
        const std::string received = server.received()[i];
        EXPECT_EQ(received, expectedRequest(hostOf(server), c.prefix + c.request, c.contentType))
            << "case " << i;
        EXPECT_NE(received.find("\r\nContent-Length: " + c.contentLength + "\r\n"),
                  std::string::npos)
            << "case " << i;
    }
}

// On one kept connection each request carries the Content-Type of its time: a charset set
// between exchanges holds from the next one on.
TEST(PLXSession, KeptRequestsCarryTheContentTypeOfTheirTime) {
    Script script;
    for (int i = 0; i < 4; ++i) {
        script.readRequest().send(httpOk("ok"));
    }
    // The last readRequest finds no request. It keeps the server's end open until the session
    // closes, so that the server is not the one to end the connection.
    LoopbackServer server(script.readRequest().close());
    QuickSession session(server.url());
    PLX::ConnectionSettings settings = session.getSettings();
    ASSERT_TRUE(settings.set("keep-alive", "1"));
    session.setSettings(settings);
    const std::vector<std::string> charsets = {"", "UTF-8", "", "ISO-8859-1"};
    for (const std::string& charset : charsets) {
        session.setCharset(charset);
        ASSERT_EQ(session.post("<a/>"), "ok");
    }
    session.setSettings(PLX::ConnectionSettings());  // closes the kept connection
    ASSERT_TRUE(server.waitIdle(5s));
    ASSERT_EQ(server.connectionCount(), 1u);
    const std::string received = server.received().at(0);
    // The charsets set are "", "UTF-8", "" and "ISO-8859-1". The second empty one leaves UTF-8 in
    // force, so the second and third requests carry the same type.
    const std::vector<std::string> expected = {"text/xml", "text/xml; charset=UTF-8",
                                               "text/xml; charset=UTF-8",
                                               "text/xml; charset=ISO-8859-1"};
    // All four requests sit in one record, as they came over one connection. The position moves
    // past each header found, 16 bytes for the line break and "Content-Type: ", so every search
    // meets the next request's header. The last search finds nothing, which rules out a fifth
    // request.
    std::size_t at = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        at = received.find("\r\nContent-Type: ", at);
        ASSERT_NE(at, std::string::npos) << "request " << i;
        at += 16;
        EXPECT_EQ(received.substr(at, received.find("\r\n", at) - at), expected[i])
            << "request " << i;
    }
    EXPECT_EQ(received.find("\r\nContent-Type: ", at), std::string::npos);
}

TEST(PLXSession, KeptRequestsGoOutWholeAsTheirHeadsAndBodiesGrowAndShrink) {
    // One kept connection: a long cookie makes the head long and then short again, bodies
    // range from none to more than the room a connection keeps for its requests.
    const std::string longCookie = "L=" + std::string(600, 'c');
    struct Case {
        std::string request;
        std::string setCookie;             // the reply's
        std::vector<std::string> cookies;  // the request's
    };
    // The cookies of a row are those that the replies of earlier rows left behind. The first reply
    // sets L, so the second and third requests carry it; the third reply expires it, so the fourth
    // goes out bare; the fourth sets S=1 for the last two. A new row must keep this chain intact,
    // since all rows share one session.
    const std::vector<Case> cases = {
        {"<a/>", "Set-Cookie: " + longCookie + "\r\n", {}},
        {std::string(3000, 'b'), "", {longCookie}},
        {"", "Set-Cookie: L=; Expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n", {longCookie}},
        {"<c/>", "Set-Cookie: S=1\r\n", {}},
        {std::string(70000, 'd'), "", {"S=1"}},
        {"<e/>", "", {"S=1"}},
    };
    Script script;
    for (const Case& c : cases) {
        script.readRequest().send(httpOk("ok", c.setCookie));
    }
    LoopbackServer server(script.readRequest().close());
    QuickSession session(server.url());
    session.setBodyPrefix(kPrefix);
    PLX::ConnectionSettings settings = session.getSettings();
    ASSERT_TRUE(settings.set("keep-alive", "1"));
    session.setSettings(settings);
    std::string expected;
    for (const Case& c : cases) {
        ASSERT_EQ(session.post(c.request), "ok");
        std::string one =
            expectedRequest(hostOf(server), kPrefix + c.request, "text/xml", c.cookies);
        // Removes the 17 characters of the header and its line break, 19 bytes in all. HTTP/1.1
        // keeps a connection open unless told otherwise, so the session sends no Connection header
        // here.
        one.erase(one.find("Connection: close\r\n"), 19);  // a kept connection's requests
        expected += one;
    }
    session.setSettings(PLX::ConnectionSettings());  // closes the kept connection
    ASSERT_TRUE(server.waitIdle(5s));
    ASSERT_EQ(server.connectionCount(), 1u);
    // The requests were recorded back to back, so comparing them with the joined text also shows
    // that no stray byte of a longer head or body slipped in between two of them.
    EXPECT_EQ(server.received().at(0), expected);
}

TEST(PLXSession, ReturnsTheDechunkedBodyAndKeepsNoRawResponse) {
    // The chunks are 4 bytes, "<ok " with its space, and 2 bytes, "/>". Joined they give "<ok />",
    // so a decoder that trims a chunk would be noticed.
    const std::string response =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n<ok \r\n2\r\n/>\r\n0\r\n\r\n";
    LoopbackServer server(reply(response));
    QuickSession session(server.url());
    EXPECT_EQ(session.post("<a/>"), "<ok />");
    // The body was taken out of the raw response: nothing of it stays in the session.
    EXPECT_EQ(session.getRawResponse(), "");
}

// Replies read into the room of earlier ones a host gave back: each is itself, larger or
// smaller than the room, and one cut short leaves its raw response whole.
TEST(PLXSession, RepliesReadIntoRoomGivenBackAreThemselves) {
    // The replies are 2000 bytes, then 5, then 5000. The room given back is thus first larger than
    // the next reply and then smaller, which covers both reuse and growth.
    const std::string large(5000, 'l');
    const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    LoopbackServer server(std::vector<Script>{
        reply(httpOk(std::string(2000, 's'))), reply(httpOk("<ok/>")), reply(httpOk(large)),
        Script().readRequest().send(cut).close(), reply(httpOk("<last/>"))});
    QuickSession session(server.url());
    std::string got = session.post("<a/>");
    EXPECT_EQ(got, std::string(2000, 's'));
    // Hands the string's storage to the session and leaves the string empty, so the caller must be
    // done with the text by then.
    session.keepReplyRoom(got);
    EXPECT_EQ(got, "");
    got = session.post("<b/>");
    EXPECT_EQ(got, "<ok/>");
    session.keepReplyRoom(got);
    got = session.post("<c/>");
    EXPECT_EQ(got, large);
    session.keepReplyRoom(got);
    // This reply promises 10 bytes, brings 3 and closes. The raw response must then be exactly
    // those bytes, with nothing left over from the 5000-byte reply whose room they were read into.
    // The next good reply empties it again.
    EXPECT_EQ(session.post("<d/>"), PLX::kExchangeFailedText);
    EXPECT_EQ(session.getRawResponse(), cut);
    EXPECT_EQ(session.post("<e/>"), "<last/>");
    EXPECT_EQ(session.getRawResponse(), "");
}

TEST(PLXSession, ReadsAReplyThatArrivesInSmallPieces) {
    // Each wait is bounded anew: pieces 50 ms apart under a 1-second limit all arrive.
    const std::string response = httpOk("<reply>slow</reply>", "Set-Cookie: S=1\r\n");
    LoopbackServer server(Script().readRequest().sendSlowly(response, 7, 50ms).close());
    PLX::PLXSession session(server.url());
    session.setTimeout(1);
    EXPECT_EQ(session.post("<a/>"), "<reply>slow</reply>");
    EXPECT_EQ(session.getCookies(), std::vector<std::string>{"S=1"});
}

// ---------------------------------------------------------------------------------------
// Logon and logoff

TEST(PLXSession, LogonAndLogoffSendTheirExactMessages) {
    LoopbackServer server(reply(httpOk("<ok/>")));
    {
        QuickSession session(server.url());
        session.setBodyPrefix(kPrefix);
        // The owner escapes the user name; the session inserts it as given.
        EXPECT_EQ(session.logon("a&quot;b", "p&amp;w", true), "<ok/>");
        EXPECT_TRUE(session.isLoggedOn());
        EXPECT_EQ(session.logoff(), "<ok/>");
        EXPECT_FALSE(session.isLoggedOn());
        EXPECT_EQ(session.logon("user", "", false), "<ok/>");
        // Clearing the flag stops the destruction from sending a fourth request, so the count of 3
        // below holds.
        session.setLoggedOn(false);
    }
    const std::vector<std::string> received = server.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0], expectedRequest(hostOf(server),
                                           kPrefix + logonMessage("a&quot;b", "p&amp;w", "TRUE")));
    EXPECT_EQ(received[1], expectedRequest(hostOf(server), kPrefix + kLogoff));
    EXPECT_EQ(received[2],
              expectedRequest(hostOf(server), kPrefix + logonMessage("user", "", "FALSE")));
}

TEST(PLXSession, CookiesOfTheLogonReplyComeBackOnEveryLaterPost) {
    // Script i answers exchange i, so what reply i sets is first seen in request i + 1: "SID=abc"
    // comes with the first logon reply and returns with the first post. The third reply writes its
    // header name in lower case, which must count the same.
    const std::vector<Script> scripts = {
        reply(httpOk("<logon/>", "Set-Cookie: SID=abc; Path=/\r\nSet-Cookie: B=2\r\n")),
        reply(httpOk("<one/>", "Set-Cookie: SID=def; Secure\r\nSet-Cookie: B=2\r\n")),
        reply(httpOk("<two/>", "set-cookie: B=; Expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n")),
        reply(httpOk("<three/>")),
        reply(httpOk("<again/>", "Set-Cookie: N=1\r\n")),
        reply(httpOk("<four/>")),
    };
    LoopbackServer server(scripts);
    QuickSession session(server.url());

    EXPECT_EQ(session.logon("u", "p", true), "<logon/>");
    EXPECT_EQ(session.post("<a/>"), "<one/>");
    EXPECT_EQ(session.post("<b/>"), "<two/>");
    EXPECT_EQ(session.post("<c/>"), "<three/>");
    // A new logon starts without cookies and keeps only what its own reply sets.
    EXPECT_EQ(session.logon("u", "p", true), "<again/>");
    EXPECT_EQ(session.post("<d/>"), "<four/>");

    // Taken while the session is alive. It is still logged on, and its destruction will send a
    // seventh request to the server, which was declared first and so outlives it.
    const std::vector<std::string> received = server.received();
    ASSERT_EQ(received.size(), 6u);
    using Cookies = std::vector<std::string>;
    EXPECT_EQ(cookiesOf(received[0]), Cookies{});
    // Only name=value comes back, attributes dropped.
    EXPECT_EQ(cookiesOf(received[1]), (Cookies{"SID=abc", "B=2"}));
    // A new value for a held name replaces it in place; a repeated value is held once.
    EXPECT_EQ(cookiesOf(received[2]), (Cookies{"SID=def", "B=2"}));
    // An Expires in the past removes the cookie.
    EXPECT_EQ(cookiesOf(received[3]), Cookies{"SID=def"});
    EXPECT_EQ(cookiesOf(received[4]), Cookies{});  // logon carries no cookie
    EXPECT_EQ(cookiesOf(received[5]), Cookies{"N=1"});
    EXPECT_EQ(received[1], expectedRequest(hostOf(server), "<a/>", "text/xml", {"SID=abc", "B=2"}));
    EXPECT_EQ(session.getCookies(), Cookies{"N=1"});
}

TEST(PLXSession, AFailedExchangeLeavesTheCookiesAsTheyWere) {
    const std::string late = httpOk("<late/>", "Set-Cookie: Z=1\r\n");
    // The cookies X, Y and Z arrive in replies that fail in different ways: by status, by line
    // ends that are not HTTP's, and by a time-out one byte before the end. In none of them may a
    // cookie be taken over, so SID=abc remains the only one and goes out with every later request.
    const std::vector<Script> scripts = {
        reply(httpOk("<logon/>", "Set-Cookie: SID=abc\r\n")),
        reply("HTTP/1.1 404 Not Found\r\nSet-Cookie: X=1\r\nContent-Length: 0\r\n\r\n"),
        reply("garbage\n\nSet-Cookie: Y=1\n\n"),
        // One byte short of its length, and the connection kept open.
        Script().readRequest().send(late.substr(0, late.size() - 1)).sleep(2s).close(),
        reply(httpOk("<ok/>")),
    };
    LoopbackServer server(scripts);
    PLX::PLXSession session(server.url());
    session.setTimeout(1);

    EXPECT_EQ(session.logon("u", "p", true), "<logon/>");
    EXPECT_EQ(session.post("<a/>"), PLX::kExchangeFailedText);
    EXPECT_EQ(session.getCookies(), std::vector<std::string>{"SID=abc"});
    EXPECT_EQ(session.post("<b/>"), PLX::kExchangeFailedText);
    EXPECT_EQ(session.getCookies(), std::vector<std::string>{"SID=abc"});
    EXPECT_EQ(session.post("<c/>"), PLX::kExchangeTimedOutText);
    EXPECT_EQ(session.getCookies(), std::vector<std::string>{"SID=abc"});
    session.setTimeout(5);  // the server gets to this exchange only when its last one ends
    EXPECT_EQ(session.post("<d/>"), "<ok/>");

    // Waits until the server has finished its scripts, so that the record read next is complete.
    ASSERT_TRUE(server.waitIdle(5s));
    const std::vector<std::string> received = server.received();
    ASSERT_EQ(received.size(), 5u);
    for (std::size_t i = 1; i < received.size(); ++i) {
        EXPECT_EQ(cookiesOf(received[i]), std::vector<std::string>{"SID=abc"}) << "case " << i;
    }
    session.setLoggedOn(false);
}

// ---------------------------------------------------------------------------------------
// Failures

TEST(PLXSession, FailedExchangesGive10001AndTheSessionStaysUsable) {
    struct Case {
        const char* name;
        Script script;
        std::string raw;  // what getRawResponse must hold afterwards
        PLX::FailureKind kind;
    };
    const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope";
    const std::string bareLineFeeds = "HTTP/1.1 200 OK\nContent-Length: 2\n\nok";
    // A reply whose head can be read but whose status is not a success gives HttpStatus. One that
    // cannot be read as HTTP, or ends before a head has come, gives ReplyCut, even when nothing
    // arrived at all. Only the reset is an error of the read itself.
    const std::vector<Case> cases = {
        {"status 404", reply(notFound), notFound, PLX::FailureKind::HttpStatus},
        {"bare line feeds", reply(bareLineFeeds), bareLineFeeds, PLX::FailureKind::ReplyCut},
        {"not HTTP", reply("hello"), "hello", PLX::FailureKind::ReplyCut},
        {"blank line first", reply("\r\n\r\nHTTP/1.1 200 OK\r\n\r\nx"),
         "\r\n\r\nHTTP/1.1 200 OK\r\n\r\nx", PLX::FailureKind::ReplyCut},
        {"closed without a reply", Script().readRequest().close(), "", PLX::FailureKind::ReplyCut},
        {"reset after the request", Script().readRequest().reset(), "",
         PLX::FailureKind::ReadFailed},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The second script answers a post on the same session, which shows that a failure leaves
        // nothing behind that spoils the next exchange or its failure kind.
        LoopbackServer server(std::vector<Script>{cases[i].script, reply(httpOk("<next/>"))});
        QuickSession session(server.url());
        EXPECT_EQ(session.post("<a/>"), PLX::kExchangeFailedText)
            << "case " << i << " (" << cases[i].name << ")";
        EXPECT_EQ(session.getFailureKind(), cases[i].kind)
            << cases[i].name << ": " << PLX::failureKindName(session.getFailureKind()) << ", "
            << session.getFailureDetail();
        // 5 is the position of the reset case in the table, so a case inserted before it shifts
        // this number.
        if (i != 5) {  // after a reset the bytes read so far are not defined
            EXPECT_EQ(session.getRawResponse(), cases[i].raw) << "case " << i;
        }
        EXPECT_EQ(session.post("<b/>"), "<next/>") << "case " << i;
        EXPECT_EQ(session.getFailureKind(), PLX::FailureKind::None) << "case " << i;
        EXPECT_EQ(session.getFailureDetail(), "") << "case " << i;
    }
}

TEST(PLXSession, RefusedConnectionGives10001) {
    PLX::PLXSession session("http://127.0.0.1:" + std::to_string(plxtest::refusedPort()) +
                            "/plx/XmlService");
    EXPECT_EQ(session.post("<a/>"), PLX::kExchangeFailedText);
    EXPECT_EQ(session.getFailureKind(), PLX::FailureKind::Connect);
    EXPECT_EQ(session.logon("u", "p", true), PLX::kExchangeFailedText);
    // The flag follows the call and not its outcome: a failed logon still counts as logged on, and
    // a failed logoff still clears it. The session therefore makes no further attempt when it is
    // destroyed here.
    EXPECT_TRUE(session.isLoggedOn());
    EXPECT_EQ(session.logoff(), PLX::kExchangeFailedText);
    EXPECT_FALSE(session.isLoggedOn());
}

TEST(PLXSession, SilentServerGives10002) {
    LoopbackServer server(Script().readRequest().sleep(2s).close());
    PLX::PLXSession session(server.url());
    session.setTimeout(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session.post("<a/>"), PLX::kExchangeTimedOutText);
    // The server closes after 2 seconds. Staying below 1.9 shows that the session's own limit
    // ended the wait and not that close.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);  // the 1-second limit applied
    EXPECT_EQ(session.getFailureKind(), PLX::FailureKind::WaitTimeout);
    EXPECT_EQ(session.getRawResponse(), "");
}

TEST(PLXSession, ReplyCompleteByItsFramingEndsTheReadWithoutTheClose) {
    // The server keeps the connection open after its reply: a reply complete by its framing is
    // taken at once; one byte short, or without framing, the read waits for the time-out.
    const std::string lengthFramed = httpOk("<ok/>", "Set-Cookie: K=1\r\n");
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nSet-Cookie: K=1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\n<ok\r\n2\r\n/>\r\n0\r\n\r\n";
    struct Case {
        std::string response;
        std::string result;
    };
    // The fourth case drops the last 5 bytes, "0\r\n\r\n", so all data has arrived but the closing
    // chunk has not. The fifth has neither a length nor chunks; only a close could end it, and
    // that comes after 10 seconds. Both must time out although "<ok/>" can already be read in what
    // came, and neither may leave its cookie in the session.
    const std::vector<Case> cases = {
        {lengthFramed, "<ok/>"},
        {chunked, "<ok/>"},
        {lengthFramed.substr(0, lengthFramed.size() - 1), PLX::kExchangeTimedOutText},
        {chunked.substr(0, chunked.size() - 5), PLX::kExchangeTimedOutText},
        {"HTTP/1.1 200 OK\r\nSet-Cookie: K=1\r\n\r\n<ok/>", PLX::kExchangeTimedOutText},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        LoopbackServer server(Script().readRequest().send(cases[i].response).sleep(10s).close());
        PLX::PLXSession session(server.url());
        session.setTimeout(1);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(session.post("<a/>"), cases[i].result) << "case " << i;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A reply that passed is taken out of the raw response; one that did not stays there.
        EXPECT_EQ(session.getRawResponse(), cases[i].result == "<ok/>" ? "" : cases[i].response)
            << "case " << i;
        if (cases[i].result == "<ok/>") {
            // The server holds the connection for 10 seconds, so a quick return can only come from
            // the framing.
            EXPECT_LT(seconds, 0.9) << "case " << i << ": well inside the 1-second time-out";
            EXPECT_EQ(session.getCookies(), std::vector<std::string>{"K=1"}) << "case " << i;
        } else {
            EXPECT_TRUE(session.getCookies().empty()) << "case " << i;
        }
    }
}

// A chunked reply that takes several reads is decoded as it arrives. Whatever stops it short
// of its last chunk, the raw response holds every byte read, as for a reply read whole.
TEST(PLXSession, ALongChunkedReplyIsJoinedWhileReadAndLeftRawWhenItFails) {
    // Needed by the TLS round of the loop below, and done before any session connects.
    plxtest::useTestCa();
    const std::string head =
        "HTTP/1.1 200 OK\r\nSet-Cookie: J=1\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string data;
    std::string chunks;
    for (int i = 0; i < 5; ++i) {
        // Each piece is 0x3000 = 12288 bytes, so the five make 61440. Every piece has its own
        // letter, so one that is lost, doubled or out of order changes the text. The ";n=0" after
        // the size is a chunk extension, which must be skipped.
        const std::string piece(0x3000, static_cast<char>('a' + i));
        chunks += "3000;n=" + std::to_string(i) + "\r\n" + piece + "\r\n";
        data += piece;
    }
    std::string tinyData;
    std::string tinyChunks;
    // Each chunk carries one byte of data in 6 bytes on the wire: 3 for the size line, 1 of data
    // and 2 for the line break. 20000 bytes of data thus arrive as 120000.
    for (int i = 0; i < 20000; ++i) {
        tinyData += static_cast<char>('A' + i % 26);
        tinyChunks += std::string("1\r\n") + tinyData.back() + "\r\n";
    }
    // The trailer line after the last chunk belongs to the framing, so it must be read to the end
    // but must not appear in the result.
    const std::string last = "0\r\nTrailer: t\r\n\r\n";
    struct Case {
        const char* name;
        std::string first;   // sent at once after the request
        std::string second;  // sent 50 ms later
        bool close;          // closed after the second part (else held open past the time-out)
        std::string result;
    };
    // The cuts fall at awkward places. 5000 lies within the first piece; 7 is one tiny chunk of 6
    // bytes plus the size digit of the next; 3 leaves "300" of "3000", which would be a wrong but
    // readable size if taken too early. The unreadable size line must fail at once: its connection
    // stays open, so waiting for more would give the timed-out text instead.
    const std::vector<Case> cases = {
        {"whole", head + chunks.substr(0, 5000), chunks.substr(5000) + last, false, data},
        {"head alone first", head, chunks + last, false, data},
        {"tiny chunks", head + tinyChunks.substr(0, 7), tinyChunks.substr(7) + last, false,
         tinyData},
        {"closed before the last chunk", head + chunks.substr(0, 5000), chunks.substr(5000), true,
         PLX::kExchangeFailedText},
        {"closed inside a size line", head + chunks, "2", true, PLX::kExchangeFailedText},
        {"unreadable size line", head + chunks, "zz\r\nmore", false, PLX::kExchangeFailedText},
        {"tiny chunks, closed early", head + tinyChunks.substr(0, 7), tinyChunks.substr(7), true,
         PLX::kExchangeFailedText},
        {"silent before the last chunk", head + chunks.substr(0, 3), chunks.substr(3), false,
         PLX::kExchangeTimedOutText},
        {"status 500", "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, last,
         false, PLX::kExchangeFailedText},
    };
    for (const LoopbackServer::Mode mode :
         {LoopbackServer::Mode::Plain, LoopbackServer::Mode::Tls}) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& k = cases[i];
            const std::string where = std::string("case ") + std::to_string(i) + " (" + k.name +
                                      (mode == LoopbackServer::Mode::Tls ? ", TLS)" : ")");
            Script script = Script().readRequest().send(k.first).sleep(50ms).send(k.second);
            // The good replies are among those held open for 3 seconds, past the 1-second limit,
            // so they can succeed only by their last chunk and not by a close.
            if (k.close) {
                script.close();
            } else {
                script.sleep(3s).close();
            }
            LoopbackServer server(script, mode);
            PLX::PLXSession session(server.url());
            session.setTimeout(1);
            EXPECT_EQ(session.post("<a/>"), k.result) << where;
            // Success is told by the result being one of the two joined texts. In every other case
            // the raw response must hold both parts as sent, size lines included, although chunks
            // had already been decoded while reading.
            const bool taken = k.result == data || k.result == tinyData;
            EXPECT_EQ(session.getRawResponse(), taken ? "" : k.first + k.second) << where;
            EXPECT_EQ(session.getCookies(),
                      taken ? std::vector<std::string>{"J=1"} : std::vector<std::string>{})
                << where;
        }
    }
}

TEST(PLXSession, TimeoutOutsideTheValidRangeFallsBackToTheDefault) {
    // A server silent for 1.5 s: a limit of 1 s cuts it off, the others wait for the reply.
    struct Case {
        std::int32_t timeout;
        std::string result;
    };
    // 3599 is the highest value that is taken as given, and 0 falls back to the default, which is
    // 30 seconds. Both outlast the 1.5 seconds of silence.
    const Case cases[] = {{1, PLX::kExchangeTimedOutText}, {3599, "<ok/>"}, {0, "<ok/>"}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        LoopbackServer server(Script().readRequest().sleep(1500ms).send(httpOk("<ok/>")).close());
        PLX::PLXSession session(server.url());
        session.setTimeout(cases[i].timeout);
        EXPECT_EQ(session.post("<a/>"), cases[i].result) << "case " << i;
    }
}

TEST(PLXSession, OtherSchemeGivesEmptyTextWithoutTouchingTheNetwork) {
    LoopbackServer server(reply(httpOk("<ok/>")));
    {
        // The address names the port of a server that is really listening, so an attempt to
        // connect in spite of the scheme would be counted. The result is empty text and not one of
        // the failure texts, while the logged-on flag changes just as it does for other addresses.
        PLX::PLXSession session("ftp://127.0.0.1:" + std::to_string(server.port()) +
                                "/plx/XmlService");
        EXPECT_EQ(session.post("<a/>"), "");
        EXPECT_EQ(session.getFailureKind(), PLX::FailureKind::AddressUnusable);
        EXPECT_EQ(session.logon("u", "p", true), "");
        EXPECT_TRUE(session.isLoggedOn());
        EXPECT_EQ(session.logoff(), "");
        EXPECT_FALSE(session.isLoggedOn());
        EXPECT_EQ(session.logon("u", "p", true), "");
        // Destroyed while logged on: the logoff finds no connection class either.
    }
    // Allows 200 ms for a connection that might still arrive, the destruction's logoff included,
    // before the count is taken as final.
    EXPECT_FALSE(server.waitForConnections(1, 200ms));
    EXPECT_EQ(server.connectionCount(), 0u);
}

// ---------------------------------------------------------------------------------------
// Logoff at destruction

TEST(PLXSession, DestructionLogsOffOnlyWhileLoggedOn) {
    struct Case {
        const char* name;
        std::function<void(PLX::PLXSession&)> use;
        std::size_t exchanges;  // exchanges in total, the destruction's included
        bool lastIsLogoff;
    };
    // The flag alone decides. A logon and the destruction's logoff make 2 exchanges; after an
    // explicit logoff there are also 2, as the destruction adds none. In the last case a logoff
    // goes out although no logon was ever sent, because the owner had set the flag.
    const std::vector<Case> cases = {
        {"after logon", [](PLX::PLXSession& s) { s.logon("u", "p", true); }, 2, true},
        {"after logon and post",
         [](PLX::PLXSession& s) {
             s.logon("u", "p", true);
             s.post("<a/>");
         },
         3, true},
        {"after logoff",
         [](PLX::PLXSession& s) {
             s.logon("u", "p", true);
             s.logoff();
         },
         2, true},
        {"after the owner cleared the flag",
         [](PLX::PLXSession& s) {
             s.logon("u", "p", true);
             s.setLoggedOn(false);
         },
         1, false},
        {"never logged on", [](PLX::PLXSession& s) { s.post("<a/>"); }, 1, false},
        {"owner set the flag", [](PLX::PLXSession& s) { s.setLoggedOn(true); }, 1, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        LoopbackServer server(reply(httpOk("<ok/>")));
        {
            QuickSession session(server.url());
            cases[i].use(session);
        }
        // Waits for one connection more than expected, so that a surplus logoff has time to show
        // itself. The wait runs its full 100 ms in every case that passes.
        EXPECT_FALSE(server.waitForConnections(cases[i].exchanges + 1, 100ms))
            << "case " << i << " (" << cases[i].name << ")";
        const std::vector<std::string> received = server.received();
        ASSERT_EQ(received.size(), cases[i].exchanges)
            << "case " << i << " (" << cases[i].name << ")";
        EXPECT_EQ(bodyOf(received.back()) == kLogoff, cases[i].lastIsLogoff) << "case " << i;
    }
}

TEST(PLXSession, DestructionAfterAFailedLogonStillLogsOff) {
    // The one script answers both exchanges, so the logoff fails as well. It is still sent,
    // because the failed logon had set the flag.
    LoopbackServer server(reply("HTTP/1.1 500 Internal Server Error\r\n\r\n"));
    {
        QuickSession session(server.url());
        EXPECT_EQ(session.logon("u", "p", true), PLX::kExchangeFailedText);
        EXPECT_TRUE(session.isLoggedOn());
    }
    const std::vector<std::string> received = server.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(bodyOf(received[1]), kLogoff);
}

// ---------------------------------------------------------------------------------------
// TLS

TEST(PLXSession, FullRoundOverTls) {
    plxtest::useTestCa();
    const std::vector<Script> scripts = {
        reply(httpOk("<logon/>", "Set-Cookie: SID=tls1; Secure\r\n")),
        reply(httpOk("<reply/>")),
        reply(httpOk("<logoff/>")),
    };
    LoopbackServer server(scripts, LoopbackServer::Mode::Tls);
    QuickSession session(server.url());
    ASSERT_EQ(session.getUrl().getKind(), PLX::URL::Https);
    session.setBodyPrefix(kPrefix);

    EXPECT_EQ(session.logon("u", "p", true), "<logon/>");
    EXPECT_EQ(session.post("<a/>"), "<reply/>");
    EXPECT_EQ(session.logoff(), "<logoff/>");
    EXPECT_FALSE(session.isLoggedOn());

    const std::vector<std::string> received = server.received();
    ASSERT_EQ(received.size(), 3u);
    // The host name comes from the session's own address, since the one used for TLS need not be
    // the helper's default of 127.0.0.1.
    const std::string host = hostOf(server, session.getUrl().getHost());
    EXPECT_EQ(received[0], expectedRequest(host, kPrefix + logonMessage("u", "p", "TRUE")));
    EXPECT_EQ(received[1], expectedRequest(host, kPrefix + "<a/>", "text/xml", {"SID=tls1"}));
    EXPECT_EQ(received[2], expectedRequest(host, kPrefix + kLogoff, "text/xml", {"SID=tls1"}));
}

// ---------------------------------------------------------------------------------------
// Scripted connections: the time-out rule, the failure codes of each step, and the closing
// and destruction of the connection on every path.

namespace {

// A constructor rather than an aggregate: GCC 12 at -O2 takes the string of an aggregate
// nested in a braced table for uninitialised (a false maybe-uninitialized warning).
struct Behaviour {
    Behaviour(int connectResult, int sendResult, long long readResult, std::string reply)
        : connect(connectResult), send(sendResult), read(readResult), data(std::move(reply)) {}
    // 0 lets the exchange go on; the tests use both 1 and -1 as failures.
    int connect;
    // A negative value is a failure, and TransportTimedOut among them gives the timed-out text. 0
    // and above let the exchange go on.
    int send;
    long long read;  // when >= 0, the byte count of data is returned
    std::string data;
};

// What the connections of a test did, added up over all of them. They hold a reference to it, so
// it must outlive every session that may still open or destroy one.
struct Record {
    int opened = 0;
    int closed = 0;
    int destroyed = 0;
    int destroyedWithoutClose = 0;
    // A value that no case expects, so a test in which no connection was tried cannot pass by
    // chance.
    std::int32_t timeoutAtConnect = -12345;
    std::string hostAtConnect;
};

// Takes the place of the transport: each step returns the result fixed in the plan, without a
// socket. It notes its opening, its closing and its end in the shared record, which is how the
// tests see whether the session treated it properly.
class ScriptedConnection : public PLX::URLConnection {
  public:
    ScriptedConnection(const PLX::URL& url, Behaviour plan, Record& log)
        : PLX::URLConnection(url), behaviour(std::move(plan)), record(log) {
        ++record.opened;
    }
    ~ScriptedConnection() override {
        ++record.destroyed;
        // Tells a connection that was merely deleted from one that was closed first, which the two
        // plain counts could not show for a single object.
        if (!isClosed) {
            ++record.destroyedWithoutClose;
        }
    }
    int connectWith(bool) override {
        // Read at this moment because the session must have applied its time-out and set the Host
        // header before it connects. A later change would go unnoticed by a real server.
        record.timeoutAtConnect = getTimeoutSeconds();
        record.hostAtConnect = getHeader("Host");
        return behaviour.connect;
    }
    int writeRequest() override { return behaviour.send; }
    int sendRequest() override { return behaviour.send; }
    int sendRequestTo(const std::string&) override { return behaviour.send; }
    std::string readAll() override { return behaviour.data; }
    long long readResponse(std::string& text, PLX::ReadListener*) override {
        // The data is added even when a failure is returned next. A case can thus offer a complete
        // reply together with a time-out, and the session must refuse it. The listener is not
        // called, so the session gets the reply in one piece.
        text += behaviour.data;
        return behaviour.read >= 0 ? static_cast<long long>(behaviour.data.size()) : behaviour.read;
    }
    int close() override {
        ++record.closed;
        isClosed = true;
        return 0;
    }

  protected:
    // Not reached: the scripted results above stand in for the whole write path.
    long long sendSome(const char*, std::size_t) override { return PLX::TransportNotConnected; }
    int waitWritable() override { return PLX::TransportNotConnected; }

  private:
    Behaviour behaviour;
    Record& record;
    bool isClosed = false;
};

class ScriptedConnections : public ::testing::Test {
  protected:
    // Sessions handed to scripted() from now on follow behaviour's script.
    void use(Behaviour behaviour) {
        // The behaviour is copied into the function, so a later use() does not alter sessions
        // already set up. The fixture is held by pointer, so such sessions must end before it
        // does.
        factory = [this, behaviour](const PLX::URL& url) {
            // The session owns the connection from here on and has to close and delete it; the
            // counts in the record check this.
            return new ScriptedConnection(url, behaviour, record);
        };
    }
    // The session takes its connections from the factory, through its settings' seams.
    void scripted(PLX::PLXSession& session) {
        // Starts from the session's own settings, so that only the source of connections changes.
        // The factory is copied at this point, which is why use() has to come before scripted().
        PLX::ConnectionSettings settings = session.getSettings();
        settings.seams =
            plxtest::seamsWith([this](platform::Seams& seams) { seams.openConnection = factory; });
        session.setSettings(settings);
    }

    std::function<PLX::URLConnection*(const PLX::URL&)> factory;

    Record record;
};

}  // namespace

TEST_F(ScriptedConnections, TimeoutRule) {
    struct Case {
        std::int32_t configured;
        std::int32_t used;
    };
    // Values from 1 to 3599 are used as given, and everything outside becomes 30. 3599 and 3600
    // stand on either side of the upper limit, 1 and 0 on either side of the lower.
    const Case cases[] = {
        {0, 30}, {-1, 30},     {3600, 30}, {INT32_MIN, 30}, {INT32_MAX, 30},
        {1, 1},  {3599, 3599}, {30, 30},   {2, 2},
    };
    use(Behaviour{0, 10, 0, httpOk("ok")});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        PLX::PLXSession session("http://127.0.0.1:9/x");
        scripted(session);
        session.setTimeout(cases[i].configured);
        EXPECT_EQ(session.post("<a/>"), "ok") << "case " << i;
        EXPECT_EQ(record.timeoutAtConnect, cases[i].used) << "case " << i;
    }
    PLX::PLXSession fresh("http://127.0.0.1:9/x");  // never set: the default applies
    scripted(fresh);
    fresh.post("<a/>");
    EXPECT_EQ(record.timeoutAtConnect, 30);
}

TEST_F(ScriptedConnections, TheSettingsSeamsServeTheirSessionOnlyAndStayWithSettingsWithout) {
    use(Behaviour{0, 10, 0, httpOk("ok")});
    // Nothing accepts connections at this address. An "ok" can therefore only come from the
    // scripted connection, and a failure to connect only from a real one.
    const std::string refused = "http://127.0.0.1:" + std::to_string(plxtest::refusedPort()) + "/x";
    PLX::PLXSession session(refused);
    scripted(session);
    PLX::PLXSession other(refused);  // made later, without seams of its own: real connections

    EXPECT_EQ(session.post("<a/>"), "ok");
    EXPECT_EQ(other.post("<a/>"), PLX::kExchangeFailedText);
    // rfind with a start position of 0 can match only at the beginning, so this asks whether the
    // detail starts with that text.
    EXPECT_EQ(other.getFailureDetail().rfind("connect to 127.0.0.1:", 0), 0u)
        << other.getFailureDetail();
    EXPECT_EQ(record.opened, 1);

    // New settings without seams change the settings, not where connections come from.
    PLX::ConnectionSettings plain;
    // 7 differs from the default of 30, so seeing it at connect time shows that the new settings
    // took effect although the old seams stayed.
    plain.timeoutSeconds = 7;
    session.setSettings(plain);
    EXPECT_TRUE(session.getSettings().seams);
    EXPECT_EQ(session.post("<a/>"), "ok");
    EXPECT_EQ(record.opened, 2);
    EXPECT_EQ(record.timeoutAtConnect, 7);
}

TEST_F(ScriptedConnections, HostCarriesThePortWhenItIsNotTheSchemesDefault) {
    struct Case {
        std::string address;
        std::string host;
    };
    // Which port is left out depends on the scheme: 80 is dropped for http but kept for https, and
    // 443 the other way round. An IPv6 address keeps its brackets, as its colons could otherwise
    // not be told from the one before the port.
    const std::vector<Case> cases = {
        {"http://srv/plx/XmlService", "srv"},
        {"http://srv:80/plx/XmlService", "srv"},
        {"http://srv:8080/plx/XmlService", "srv:8080"},
        {"http://srv:443/plx/XmlService", "srv:443"},
        {"https://srv/plx/XmlService", "srv"},
        {"https://srv:443/plx/XmlService", "srv"},
        {"https://srv:80/plx/XmlService", "srv:80"},
        {"https://srv:8443/plx/XmlService", "srv:8443"},
        {"http://127.0.0.1:9/x", "127.0.0.1:9"},
        {"http://[::1]:8080/x", "[::1]:8080"},
        {"https://[::1]/x", "[::1]"},
    };
    // Connecting fails with 1, which ends the exchange just after the header was recorded. No
    // reply is needed, and every case returns the failed text.
    use(Behaviour{1, 10, 0, ""});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        PLX::PLXSession session(cases[i].address);
        scripted(session);
        EXPECT_EQ(session.post("<a/>"), PLX::kExchangeFailedText) << "case " << i;
        EXPECT_EQ(record.hostAtConnect, cases[i].host) << "case " << i;
    }
}

TEST_F(ScriptedConnections, EachStepsFailureGivesItsTextAndTheConnectionIsClosedAndDestroyed) {
    const std::string ok = httpOk("<ok/>", "Set-Cookie: NEW=1\r\n");
    using Kind = PLX::FailureKind;
    struct Case {
        Behaviour behaviour;
        std::string result;
        // A connection that says no kind of its own gets the failed step's.
        Kind kind;
    };
    // Each behaviour lists the results of connect, send and read, then the data. The rows whose
    // step fails still offer a good reply, so a result code that was ignored would show up as
    // "<ok/>" and as the cookie NEW=1. A negative send result without a name of its own, such as
    // -7, counts as a failed send.
    const std::vector<Case> cases = {
        {{1, 10, 0, ok}, PLX::kExchangeFailedText, Kind::Connect},   // connect failed
        {{-1, 10, 0, ok}, PLX::kExchangeFailedText, Kind::Connect},  // bind failed
        {{0, PLX::TransportNotConnected, 0, ok},
         PLX::kExchangeFailedText,
         Kind::SendFailed},  // send: not connected
        {{0, PLX::TransportFailed, 0, ok},
         PLX::kExchangeFailedText,
         Kind::SendFailed},  // send: socket error
        {{0, PLX::TransportTimedOut, 0, ok},
         PLX::kExchangeTimedOutText,
         Kind::WaitTimeout},                                           // send: timed out
        {{0, -7, 0, ok}, PLX::kExchangeFailedText, Kind::SendFailed},  // send: a raw TLS value
        {{0, 0, 0, ok}, "<ok/>", Kind::None},  // nothing reported sent is not a failure
        {{0, 10, PLX::TransportNotConnected, ok},
         PLX::kExchangeFailedText,
         Kind::ReadFailed},  // read: not connected
        {{0, 10, PLX::TransportFailed, ok},
         PLX::kExchangeFailedText,
         Kind::ReadFailed},  // read: socket error
        {{0, 10, PLX::TransportTimedOut, ok},
         PLX::kExchangeTimedOutText,
         Kind::WaitTimeout},  // read: timed out after a whole reply
        {{0, 10, 0, ""}, PLX::kExchangeFailedText, Kind::ReplyCut},  // nothing read
        {{0, 10, 0, "HTTP/1.1 404 x\r\n\r\n"}, PLX::kExchangeFailedText, Kind::HttpStatus},
        // Cut short of its Content-Length: the parse fails even though the status was 200.
        {{0, 10, 0, "HTTP/1.1 200 OK\r\nSet-Cookie: NEW=1\r\nContent-Length: 9\r\n\r\nab"},
         PLX::kExchangeFailedText,
         Kind::ReplyCut},
        {{0, 10, 0, ok}, "<ok/>", Kind::None},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Starts the counts afresh. The session of the previous case has ended by now, so nothing
        // of it can add to them later.
        record = Record{};
        use(cases[i].behaviour);
        PLX::PLXSession session("http://127.0.0.1:9/x");
        scripted(session);
        EXPECT_EQ(session.post("<a/>"), cases[i].result) << "case " << i;
        EXPECT_EQ(session.getFailureKind(), cases[i].kind)
            << "case " << i << ": " << PLX::failureKindName(session.getFailureKind());
        // The detail has text exactly when there was a failure.
        EXPECT_EQ(session.getFailureDetail().empty(), cases[i].kind == Kind::None) << "case " << i;
        // Checked while the session is still alive: the connection must be gone when post returns
        // and must not wait for the session's end.
        EXPECT_EQ(record.opened, 1) << "case " << i;
        EXPECT_EQ(record.closed, 1) << "case " << i;
        EXPECT_EQ(record.destroyed, 1) << "case " << i;
        EXPECT_EQ(record.destroyedWithoutClose, 0) << "case " << i;
        const bool success = cases[i].result == "<ok/>";
        EXPECT_EQ(session.getCookies(),
                  success ? std::vector<std::string>{"NEW=1"} : std::vector<std::string>{})
            << "case " << i;
    }
}

TEST_F(ScriptedConnections, LogonAndLogoffCloseTheirConnectionsToo) {
    use(Behaviour{0, 10, 0, httpOk("<ok/>")});
    {
        PLX::PLXSession session("https://localhost/plx/XmlService");
        scripted(session);
        session.logon("u", "p", true);
        session.post("<a/>");
        session.logoff();
        session.logon("u", "p", true);
    }  // the destruction's logoff
    // Logon, post, logoff, the second logon and the logoff of the destruction, each on a
    // connection of its own.
    EXPECT_EQ(record.opened, 5);
    EXPECT_EQ(record.closed, 5);
    EXPECT_EQ(record.destroyed, 5);
    EXPECT_EQ(record.destroyedWithoutClose, 0);
}

TEST_F(ScriptedConnections, AConnectionThatCannotBeMadeIsAFailedExchangeNotAnException) {
    // The factory gives none (an allocation that failed) or throws while making it.
    const std::vector<std::function<PLX::URLConnection*(const PLX::URL&)>> factories = {
        [](const PLX::URL&) -> PLX::URLConnection* { return nullptr; },
        [](const PLX::URL&) -> PLX::URLConnection* { throw std::bad_alloc(); },
    };
    for (std::size_t i = 0; i < factories.size(); ++i) {
        // Set directly and not through use(), since these factories never produce a connection to
        // script.
        factory = factories[i];
        for (const char* address : {"http://127.0.0.1:9/x", "https://localhost/x"}) {
            // Held by pointer so that the destruction can be run inside a check of its own below.
            // The session is still logged on then, so ending it calls the failing factory once
            // more.
            auto session = std::make_unique<PLX::PLXSession>(address);
            scripted(*session);
            // Differs from every text the session could return here, so a logon that threw would
            // also fail the comparison.
            std::string reply = "unset";
            EXPECT_NO_THROW(reply = session->logon("u", "p", true)) << "case " << i;
            EXPECT_EQ(reply, PLX::kExchangeFailedText) << "case " << i << " " << address;
            // A null result and a thrown bad_alloc are reported alike, for plain and TLS
            // addresses, and the logon sets the flag here too.
            EXPECT_EQ(session->getFailureKind(), PLX::FailureKind::OutOfMemory) << "case " << i;
            EXPECT_TRUE(session->isLoggedOn()) << "case " << i;
            EXPECT_NO_THROW(session.reset()) << "case " << i;  // its logoff fails quietly too
        }
    }
}
