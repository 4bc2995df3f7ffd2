#include "transport/URLConnection.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/FedConnection.h"
#include "tests/support/StubConnection.h"
#include "transport/URL.h"

namespace {

using PLX::CookieJar;
using PLX::URL;
using PLX::URLConnection;
using plxtest::StubConnection;
using namespace std::string_literals;

// Ends the status line but not the head: a test appends header lines, if any, and then the blank
// line. Adding "\r\nbody" directly gives a reply without headers.
const std::string kStatus200 = "HTTP/1.1 200 OK\r\n";

// Holds only the target URL. Each test, and each row of a table, builds its own connection,
// because a parse leaves status, headers and cookies behind that would leak into the next case.
class URLConnectionTest : public ::testing::Test {
  protected:
    // Each raw response fails to parse and leaves the content as it was.
    void expectFailures(const std::vector<std::string>& raws) {
        for (std::size_t i = 0; i < raws.size(); ++i) {
            StubConnection c(url);
            // The seeded content makes a refusal visible: if a failing parse cleared or partly
            // filled the content, it would no longer read "request".
            c.setContent("request");
            EXPECT_EQ(c.parseResponse(raws[i]), 1) << "case " << i;
            EXPECT_EQ(c.getContent(), "request") << "case " << i;
        }
    }

    // The path of this URL is what buildRequestHead() puts on the request line when it is called
    // without a target.
    URL url{"http://srv/a/XmlService"};
};

// ---------------------------------------------------------------- state and request head

TEST_F(URLConnectionTest, StartsEmpty) {
    StubConnection c(url);
    EXPECT_EQ(c.getMethod(), "");
    EXPECT_EQ(c.getVersion(), "");
    EXPECT_EQ(c.getContent(), "");
    EXPECT_TRUE(c.getCookies().empty());
    EXPECT_EQ(c.getStatusCode(), 0u);
    EXPECT_EQ(c.getReason(), "");
    EXPECT_EQ(c.getTimeoutSeconds(), 0);
    // An unset method and version leave only the fixed parts: an empty method, a space, the path,
    // " HTTP/" with nothing after it, and the blank line. Nothing is refused or filled in with a
    // default.
    EXPECT_EQ(c.buildRequestHead(), " /a/XmlService HTTP/\r\n\r\n");
    c.setTimeoutSeconds(30);
    EXPECT_EQ(c.getTimeoutSeconds(), 30);
}

// Headers are kept sorted by the bytes of their names, whatever the order of the setHeader()
// calls: 'C' is 67, 'H' 72, 'U' 85 and 'a' 97. Cookies follow after the last header, one line
// each, in the order they were first added.
TEST_F(URLConnectionTest, RequestHeadListsHeadersInByteOrderAndCookiesInListOrder) {
    StubConnection c(url);
    c.setMethod("POST");
    c.setVersion("1.1");
    c.setHeader("User-Agent", "plx");
    c.setHeader("Host", "srv");
    c.setHeader("Content-Type", "text/xml");
    c.setHeader("accept", "*/*");  // lower case sorts after every upper-case name
    c.setHeader("Host", "srv2");   // replaces, listed once
    EXPECT_EQ(c.getHeader("Host"), "srv2");
    EXPECT_EQ(c.getHeader("host"), "") << "names are case-sensitive";
    // An absent header reads as an empty string, so a caller of getHeader() can't tell it from a
    // header without a value.
    EXPECT_EQ(c.getHeader("Missing"), "");
    // addCookie() keeps only the text before the first semicolon, so "a=1; Path=/" is held as
    // "a=1". Adding "b=2" again neither makes a second entry nor moves the first one behind "a=1".
    c.addCookie("b=2");
    c.addCookie("a=1; Path=/");
    c.addCookie("b=2");
    EXPECT_EQ(c.getCookies(), (std::vector<std::string>{"b=2", "a=1"}));

    const std::string expected =
        "POST /a/XmlService HTTP/1.1\r\n"
        "Content-Type: text/xml\r\n"
        "Host: srv2\r\n"
        "User-Agent: plx\r\n"
        "accept: */*\r\n"
        "cookie: b=2\r\n"
        "cookie: a=1\r\n"
        "\r\n";
    EXPECT_EQ(c.buildRequestHead(), expected);
    EXPECT_EQ(c.buildRequestHead(), expected) << "looking up a missing header inserts nothing";

    // The target form used by sendRequestTo replaces the URL's path.
    EXPECT_EQ(c.buildRequestHead("other/Service?x=1"),
              "POST /other/Service?x=1 HTTP/1.1\r\n"
              "Content-Type: text/xml\r\n"
              "Host: srv2\r\n"
              "User-Agent: plx\r\n"
              "accept: */*\r\n"
              "cookie: b=2\r\n"
              "cookie: a=1\r\n"
              "\r\n");

    c.clearCookies();
    EXPECT_TRUE(c.getCookies().empty());
    // A target is given without its leading slash, which the head adds itself: "other/Service?x=1"
    // becomes "/other/Service?x=1", and an empty target becomes "/". With the cookies cleared, no
    // cookie line is written at all.
    EXPECT_EQ(c.buildRequestHead(""),
              "POST / HTTP/1.1\r\nContent-Type: text/xml\r\nHost: srv2\r\nUser-Agent: plx\r\n"
              "accept: */*\r\n\r\n");
}

// The headers are set in a different order from the one expected, so the order can only come from
// sorting. "Connection" precedes "Content-Length" because 'n' is less than 't' in the fourth
// letter, and "Content-Length" precedes "Content-Type" because 'L' is less than 'T'.
TEST_F(URLConnectionTest, ProtocolSessionHeadersComeInTheirFixedOrder) {
    StubConnection c(url);
    c.setMethod("POST");
    c.setVersion("1.1");
    c.setHeader("Host", "srv");
    c.setHeader("User-Agent", "plx");
    c.setHeader("Content-Type", "text/xml");
    c.setHeader("Content-Length", "12");
    c.setHeader("Connection", "close");
    EXPECT_EQ(c.buildRequestHead(),
              "POST /a/XmlService HTTP/1.1\r\nConnection: close\r\nContent-Length: 12\r\n"
              "Content-Type: text/xml\r\nHost: srv\r\nUser-Agent: plx\r\n\r\n");
}

// ---------------------------------------------------------------- status line

TEST_F(URLConnectionTest, EmptyOrUnframedTextFails) {
    const std::vector<std::string> raws = {
        "",
        "HTTP/1.1 200 OK\n\nbody",            // bare line feeds
        "HTTP/1.1 200 OK\r\nX-A: b\r\nbody",  // no blank line
        "\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",    // blank line at position 0
    };
    // The last row shows that a leading blank line is not skipped in search of a status line: the
    // head before it is empty, and that alone refuses the reply.
    expectFailures(raws);
}

TEST_F(URLConnectionTest, Status200WithoutBodyGivesEmptyContent) {
    StubConnection c(url);
    c.setVersion("1.1");
    // Seeding the content separates two outcomes that would otherwise look alike: a body taken as
    // empty, and a content that was not touched.
    c.setContent("request");
    EXPECT_EQ(c.parseResponse("HTTP/1.1 200 OK\r\n\r\n"), 0);
    EXPECT_EQ(c.getContent(), "");
    // The parse stores the first word of the status line whole, so the "1.1" set for the request
    // turns into "HTTP/1.1". A caller that builds another request head on the same connection gets
    // this longer text after the slash unless it sets the version again.
    EXPECT_EQ(c.getVersion(), "HTTP/1.1");
    EXPECT_EQ(c.getStatusCode(), 200u);
    EXPECT_EQ(c.getReason(), "OK");
}

TEST_F(URLConnectionTest, StatusLineWords) {
    struct Case {
        std::string raw;
        int result;
        std::string version;
        std::uint32_t code;
        std::string reason;
        std::string header;  // value of X-A
    };
    const std::vector<Case> cases = {
        {"HTTP/1.0 200 Fine Thanks\r\nX-A: b\r\n\r\nz", 0, "HTTP/1.0", 200, "Fine", "b"},
        {"  HTTP/1.1 200  OK\r\nX-A: b\r\n\r\nz", 0, "HTTP/1.1", 200, "OK", "b"},
        // Without a reason phrase the first header line is still read as a header.
        {"HTTP/1.1 200\r\nX-A: b\r\n\r\nz", 0, "HTTP/1.1", 200, "", "b"},
        {"HTTP/1.1 200 \r\nX-A: b\r\n\r\nz", 0, "HTTP/1.1", 200, "", "b"},
        {"HTTP/1.1 201 Created\r\nX-A: b\r\n\r\nz", 1, "HTTP/1.1", 201, "Created", ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        StubConnection c(url);
        c.setContent("request");
        EXPECT_EQ(c.parseResponse(k.raw), k.result) << "case " << i;
        EXPECT_EQ(c.getVersion(), k.version) << "case " << i;
        EXPECT_EQ(c.getStatusCode(), k.code) << "case " << i;
        EXPECT_EQ(c.getReason(), k.reason) << "case " << i;
        EXPECT_EQ(c.getHeader("X-A"), k.header) << "case " << i;
        EXPECT_EQ(c.getContent(), k.result == 0 ? "z" : "request") << "case " << i;
    }
}

// A status line is "HTTP/1.x", one space and exactly three digits, then a space or its end;
// anything else is no HTTP reply, and nothing of it is taken.
TEST_F(URLConnectionTest, StatusLinesThatAreNotHttpFail) {
    const std::vector<std::string> lines = {
        "SSH-2.0 200 OK",        "XYZ 200",          "HTTP/1.1 +200",   "HTTP/1.1 200.0",
        "HTTP/1.1 200OK",        "HTTP/1.1 0200 OK", "HTTP/1.1 20 OK",  "HTTP/1.1\t200 OK",
        "HTTP/1.1  200 OK",      "HTTP/2 200",       "HTTP/1.x 200 OK", "HTTP/1.1 OK 200",
        "HTTP/1.1 99999999 Big", "http/1.1 200 OK",  "HTTP/1.1",        "HTTP/1.1 2OO OK",
    };
    for (const std::string& line : lines) {
        StubConnection c(url);
        c.setVersion("1.1");
        c.setContent("request");
        EXPECT_EQ(c.parseResponse(line + "\r\nX-A: b\r\nContent-Length: 1\r\n\r\nz"), 1) << line;
        std::string shown = line;
        std::replace(shown.begin(), shown.end(), '\t', '?');
        EXPECT_NE(c.getFailureDetail().find("the status line is not HTTP: " + shown),
                  std::string::npos)
            << line << ": " << c.getFailureDetail();
        EXPECT_EQ(c.getStatusCode(), 0u) << line;
        EXPECT_EQ(c.getHeader("X-A"), "") << line;
        EXPECT_EQ(c.getContent(), "request") << line;
    }
}

// Replies with a 1xx status other than 101 are passed over whole until a final status arrives.
// Status, headers and cookies must then come from the final head alone.
TEST_F(URLConnectionTest, InterimResponsesBeforeTheFinal200AreSkipped) {
    const std::vector<std::string> interims = {
        "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n",
        "HTTP/1.1 102 Processing\r\n\r\n",
        "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\nX-Interim: 1\r\n\r\n",
        "HTTP/1.1 199 Whatever\r\n\r\n",
        // Several in a row.
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
        "HTTP/1.1 102 Processing\r\n\r\n",
    };
    for (std::size_t i = 0; i < interims.size(); ++i) {
        StubConnection c(url);
        c.setVersion("1.1");
        // The final head carries X-A and a cookie, the interims carry X-Interim and Link. A parser
        // that merged the heads would show one of the latter two names.
        const std::string raw =
            interims[i] + "HTTP/1.1 200 OK\r\nX-A: b\r\nSet-Cookie: s=1\r\n\r\nhello";
        EXPECT_EQ(c.parseResponse(raw), 0) << "case " << i;
        EXPECT_EQ(c.getStatusCode(), 200u) << "case " << i;
        EXPECT_EQ(c.getReason(), "OK") << "case " << i;
        EXPECT_EQ(c.getContent(), "hello") << "case " << i;
        EXPECT_EQ(c.getHeader("X-A"), "b") << "case " << i;
        EXPECT_EQ(c.getHeader("X-Interim"), "") << "case " << i << ": interim headers not taken";
        EXPECT_EQ(c.getHeader("Link"), "") << "case " << i;
        EXPECT_EQ(c.getCookies(), std::vector<std::string>{"s=1"}) << "case " << i;
    }
}

// An interim reply without a final one is a failure, not an empty success, so a text that ends
// after "100 Continue" is refused. The final head must also repeat the version text of the interim
// before it, and its status must still be 200.
TEST_F(URLConnectionTest, InterimResponseFailures) {
    const std::vector<std::string> raws = {
        "HTTP/1.1 100 Continue\r\n\r\n",
        "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\n\r\nbody",  // other version text
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\n\r\nbody",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n",
        // 101 switches protocols: never an API reply, neither alone nor before a 200.
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n",
        "HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\n\r\nbody",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n"
        "HTTP/1.1 200 OK\r\n\r\nbody",
    };
    expectFailures(raws);
}

// Each interim is 25 bytes, so the text holds about 5 million bytes in 200,000 heads. Skipping
// them by recursion would need a stack frame for each one. The text as a whole is far above 256
// KiB and still passes, because the limit on a head applies to each head separately.
TEST_F(URLConnectionTest, ManyInterimResponsesDoNotExhaustTheStack) {
    std::string raw;
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    raw.reserve(interim.size() * 200000 + 64);
    for (int i = 0; i < 200000; ++i) {
        raw += interim;
    }
    raw += "HTTP/1.1 200 OK\r\n\r\nlast";
    StubConnection c(url);
    EXPECT_EQ(c.parseResponse(raw), 0);
    EXPECT_EQ(c.getContent(), "last");
}

// The refused reply offers a new value for everything a success would take: a changed Host, a new
// header, a cookie and a body. Version, code and the first word of the reason are stored, so the
// caller can report the failure, and the request's data stays ready to be used again.
TEST_F(URLConnectionTest, Status404ChangesNothingButTheStatus) {
    StubConnection c(url);
    c.setVersion("1.1");
    c.setContent("request body");
    c.setHeader("Host", "srv");
    c.addCookie("a=1");
    const std::string raw =
        "HTTP/1.1 404 Not Found\r\nHost: other\r\nX-A: b\r\nSet-Cookie: s=2\r\n\r\nmissing";
    EXPECT_EQ(c.parseResponse(raw), 1);
    EXPECT_EQ(c.getStatusCode(), 404u);
    EXPECT_EQ(c.getReason(), "Not");
    EXPECT_EQ(c.getVersion(), "HTTP/1.1");
    EXPECT_EQ(c.getContent(), "request body");
    EXPECT_EQ(c.getHeader("Host"), "srv");
    EXPECT_EQ(c.getHeader("X-A"), "");
    EXPECT_EQ(c.getCookies(), std::vector<std::string>{"a=1"});
}

// ---------------------------------------------------------------- header lines

TEST_F(URLConnectionTest, HeaderLineTable) {
    struct Case {
        std::string line;
        std::string name;  // empty: the line is skipped
        std::string value;
    };
    // The name ends at the first colon or blank; then the whole run of colons and blanks is
    // skipped, and the rest, trimmed at its end, is the value. So "X-A:: b" gives "b", "Two words
    // here" splits at its first blank, and "X-A:\t b:c" keeps the later colon. A line that has no
    // value left is dropped instead of being stored as empty.
    const std::vector<Case> cases = {
        {"X-A: b", "X-A", "b"},       {"X-A:b", "X-A", "b"},
        {"X-A : b", "X-A", "b"},      {"X-A:", "", ""},
        {"X-A:: b", "X-A", "b"},      {"Two words here", "Two", "words here"},
        {"\tX-A: b", "X-A", "b"},     {" \t X-A: b c \t\r", "X-A", "b c"},
        {"X-A:\t b:c", "X-A", "b:c"}, {"X-A:   ", "", ""},
        {"NoSeparator", "", ""},      {"X-A: b\r", "X-A", "b"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        StubConnection c(url);
        // X-After follows the line under test in each row, which shows that an unusable line is
        // stepped over and doesn't end the reading of headers.
        ASSERT_EQ(c.parseResponse(kStatus200 + k.line + "\r\nX-After: y\r\n\r\nbody"), 0)
            << "case " << i;
        if (k.name.empty()) {
            // There is no name to look up for a dropped line, so the whole request head is
            // compared: it lists every stored header, and a stray entry would show. It starts with
            // a space because no method is set, and the stored version word follows "HTTP/".
            EXPECT_EQ(c.buildRequestHead("t"), " /t HTTP/HTTP/1.1\r\nX-After: y\r\n\r\n")
                << "case " << i << ": only the next line is taken";
        } else {
            EXPECT_EQ(c.getHeader(k.name), k.value) << "case " << i;
            EXPECT_EQ(c.getHeader("X-After"), "y") << "case " << i;
        }
    }
}

// Two different searches are at work. A line of blanks stops the header lines, so X-B is not
// stored, but the body still starts after the first CR LF CR LF, so X-B doesn't end up in the
// content either.
TEST_F(URLConnectionTest, HeaderReadingEndsAtABlankLookingLine) {
    StubConnection c(url);
    ASSERT_EQ(c.parseResponse(kStatus200 + "X-A: 1\r\n \t\r\nX-B: 2\r\n\r\nbody"), 0);
    EXPECT_EQ(c.getHeader("X-A"), "1");
    EXPECT_EQ(c.getHeader("X-B"), "");
    EXPECT_EQ(c.getContent(), "body");
}

// A line that starts with a space or tab continues the field before it (obs-fold): it is
// joined with one space before the field is read, for headers, framing and cookies alike.
TEST_F(URLConnectionTest, ContinuationLinesJoinTheFieldBefore) {
    StubConnection c(url);
    ASSERT_EQ(c.parseResponse(kStatus200 + "X-A: 1\r\n  more text  \r\n\tand more\r\nX-B:\r\n b\r\n"
                                           "Set-Cookie: s=1;\r\n Path=/\r\n\r\n"),
              0);
    EXPECT_EQ(c.getHeader("X-A"), "1 more text and more");
    EXPECT_EQ(c.getHeader("X-B"), "b");
    EXPECT_EQ(c.getHeader("more"), "");
    EXPECT_EQ(c.getCookies(), std::vector<std::string>{"s=1"});

    // Folded framing is the framing: the chunks are decoded.
    StubConnection chunked(url);
    ASSERT_EQ(chunked.parseResponse(kStatus200 + "Transfer-Encoding: identity\r\n chunked\r\n\r\n"
                                                 "4\r\nWiki\r\n3\r\npe!\r\n0\r\n\r\n"),
              0);
    EXPECT_EQ(chunked.getHeader("Transfer-Encoding"), "identity chunked");
    EXPECT_EQ(chunked.getContent(), "Wikipe!");

    // The first line after the status line has no field before it: it is read on its own.
    StubConnection first(url);
    ASSERT_EQ(first.parseResponse(kStatus200 + "\tX-A: b\r\n\r\n"), 0);
    EXPECT_EQ(first.getHeader("X-A"), "b");
}

// Reply headers go into the same set as the request's. A repeated name keeps its last value, while
// Host, which the reply doesn't mention, keeps the value from the request.
TEST_F(URLConnectionTest, ResponseHeadersReplaceRequestHeadersAndEarlierOnes) {
    StubConnection c(url);
    c.setHeader("Host", "srv");
    c.setHeader("Content-Type", "text/xml");
    ASSERT_EQ(c.parseResponse(kStatus200 + "Content-Type: a\r\nContent-Type: b\r\n\r\n"), 0);
    EXPECT_EQ(c.getHeader("Content-Type"), "b");
    EXPECT_EQ(c.getHeader("Host"), "srv");
}

// The headers held after parses are one set, whatever order headers are set and responses
// parsed in: a later value replaces an earlier one of the same name, cookies are not headers,
// and the request head names them all in byte order.
TEST_F(URLConnectionTest, HeadersSetAndParsedMergeIntoOneSet) {
    StubConnection c(url);
    c.setHeader("X-B", "request");
    c.setHeader("Host", "srv");
    ASSERT_EQ(c.parseResponse(kStatus200 + "X-B: first\r\nX-C: 1\r\nSet-Cookie: s=1\r\n\r\n"), 0);
    EXPECT_EQ(c.getHeader("X-B"), "first");
    EXPECT_EQ(c.getHeader("Set-Cookie"), "");
    ASSERT_EQ(c.parseResponse(kStatus200 + "X-A: 2\r\nX-B: second\r\n\r\n"), 0);
    EXPECT_EQ(c.getHeader("X-B"), "second");
    EXPECT_EQ(c.getHeader("X-C"), "1") << "an earlier response's header stays";
    c.setHeader("X-A", "set");
    EXPECT_EQ(c.getHeader("X-A"), "set");
    EXPECT_EQ(c.parseResponse(kStatus200 + "X-A: refused\r\nContent-Length: 9\r\n\r\nshort"), 1);
    EXPECT_EQ(c.getHeader("X-A"), "set");
    EXPECT_EQ(c.buildRequestHead("t"),
              " /t HTTP/HTTP/1.1\r\nHost: srv\r\nX-A: set\r\nX-B: second\r\nX-C: "
              "1\r\ncookie: s=1\r\n\r\n");
}

TEST_F(URLConnectionTest, LongHeaderLinesAreReadWhole) {
    // Length before the line feed, carriage return included; the headers after the line are
    // still read.
    for (std::size_t length : {1022u, 1023u, 1024u, 1025u, 8000u, 100000u}) {
        // "X-Long: " takes 8 characters and the carriage return one, hence the 9 taken off: a
        // length of 1024 holds 1015 letters. The lengths lie on both sides of 1024 and then far
        // above it, so a line cut at a fixed buffer size would be noticed.
        const std::string line = "X-Long: " + std::string(length - 9, 'v') + "\r";
        ASSERT_EQ(line.size(), length);
        StubConnection c(url);
        ASSERT_EQ(c.parseResponse(kStatus200 + line +
                                  "\nTransfer-Encoding: chunked\r\nSet-Cookie: s=1\r\n\r\n"
                                  "4\r\nWiki\r\n0\r\n\r\n"),
                  0)
            << length;
        EXPECT_EQ(c.getHeader("X-Long").size(), length - 9) << length;
        EXPECT_EQ(c.getHeader("Transfer-Encoding"), "chunked") << length;
        EXPECT_EQ(c.getCookies(), std::vector<std::string>{"s=1"}) << length;
        // The decoded "Wiki" proves that Transfer-Encoding, which stands after the long line, was
        // read. Without it the content would be the raw text with its chunk sizes.
        EXPECT_EQ(c.getContent(), "Wiki") << length;
    }
    // A Set-Cookie carrying a long token is taken whole.
    const std::string token(3000, 't');
    StubConnection c(url);
    ASSERT_EQ(c.parseResponse(kStatus200 + "Set-Cookie: SID=" + token + "\r\nX-B: 2\r\n\r\n"), 0);
    EXPECT_EQ(c.getCookies(), std::vector<std::string>{"SID=" + token});
    EXPECT_EQ(c.getHeader("X-B"), "2");
}

TEST_F(URLConnectionTest, HeadOver256KiBFails) {
    constexpr std::size_t kCap = 256 * 1024;
    // The head is the text before the blank line: status line and header lines.
    auto headOf = [](std::size_t size) {
        // The status line and "X-Pad: " make up 24 bytes, and the padding fills the head to
        // exactly the size asked for.
        std::string head = kStatus200 + "X-Pad: ";
        head += std::string(size - head.size(), 'p');
        return head;
    };
    // The limit is inclusive and leaves out the four bytes of the blank line: a head of 262144
    // bytes passes, one of 262145 is refused and leaves the content alone.
    for (std::size_t size : {kCap - 1, kCap, kCap + 1}) {
        const std::string head = headOf(size);
        ASSERT_EQ(head.size(), size);
        StubConnection c(url);
        c.setContent("request");
        EXPECT_EQ(c.parseResponse(head + "\r\n\r\nbody"), size <= kCap ? 0 : 1) << size;
        EXPECT_EQ(c.getContent(), size <= kCap ? "body" : "request") << size;
    }
    // The cap holds for an interim head as well.
    StubConnection c(url);
    // The Link value alone is as long as the limit, so this head exceeds it by the length of the
    // text before the value. The small final head behind it doesn't rescue the reply.
    EXPECT_EQ(c.parseResponse("HTTP/1.1 103 Early Hints\r\nLink: " + std::string(kCap, 'l') +
                              "\r\n\r\n" + kStatus200 + "\r\nbody"),
              1);
}

// ---------------------------------------------------------------- cookies

TEST_F(URLConnectionTest, SetCookieRules) {
    // Two cookies are held before the reply comes: "old=0" is sent again unchanged and keeps the
    // first place, and "gone" is removed by the line with Max-Age=0. The oversized SID line is
    // ignored, so SID keeps "abc" instead of being replaced or dropped.
    StubConnection c(url);
    c.setMethod("POST");
    c.setVersion("1.1");
    c.addCookie("old=0");
    c.addCookie("gone=1");
    const std::string raw = kStatus200 +
                            "Set-Cookie: SID=abc; Path=/\r\n"
                            "Set-Cookie: other=1\r\n"
                            "Set-cookie: SID=abc; Path=/\r\n"
                            "set-cookie: lower=1\r\n"
                            "SET-COOKIE: upper=1; HttpOnly\r\n"
                            "Set-Cookie: other=2\r\n"
                            "Set-Cookie: gone=; Max-Age=0\r\n"
                            "Set-Cookie: SID=" +
                            std::string(CookieJar::kMaxLine, 'x') +
                            "\r\n"
                            "Set-Cookie: old=0\r\n\r\n";
    ASSERT_EQ(c.parseResponse(raw), 0);
    EXPECT_EQ(c.getCookies(),
              (std::vector<std::string>{"old=0", "SID=abc", "other=2", "lower=1", "upper=1"}));
    // Cookie lines go to the cookie list and not to the headers, whatever the case of their name.
    // Stored as headers, they would be sent back to the server with the next request.
    EXPECT_EQ(c.getHeader("Set-Cookie"), "");
    EXPECT_EQ(c.getHeader("set-cookie"), "");
    EXPECT_EQ(c.buildRequestHead("t"),
              "POST /t HTTP/HTTP/1.1\r\n"
              "cookie: old=0\r\n"
              "cookie: SID=abc\r\n"
              "cookie: other=2\r\n"
              "cookie: lower=1\r\n"
              "cookie: upper=1\r\n\r\n");
}

TEST_F(URLConnectionTest, SetCookieLinesUpTo8KiBAreTaken) {
    // The header line counts: name, separator and value.
    for (std::size_t length :
         {CookieJar::kMaxLine - 1, CookieJar::kMaxLine, CookieJar::kMaxLine + 1}) {
        const std::string prefix = "Set-Cookie: T=";
        // The prefix is 14 characters, so the value is filled up to make the whole line, without
        // its line end, exactly the length under test.
        const std::string line = prefix + std::string(length - prefix.size(), 't');
        StubConnection c(url);
        ASSERT_EQ(c.parseResponse(kStatus200 + line + "\r\nSet-Cookie: after=1\r\n\r\n"), 0);
        const std::vector<std::string> cookies = c.getCookies();
        // A line one character over the limit is dropped alone: the next cookie is still taken and
        // stands last, and only the count falls from 2 to 1.
        EXPECT_EQ(cookies.back(), "after=1") << length;
        EXPECT_EQ(cookies.size(), length <= CookieJar::kMaxLine ? 2u : 1u) << length;
    }
}

TEST_F(URLConnectionTest, ManyCookiesInOneReply) {
    // 4,000 distinct cookies (as many as fit the head) with one rotating cookie between them:
    // the newest thousand are held, the rotating one once, with its last value.
    std::string raw = kStatus200;
    // The lines add up to roughly 233,000 bytes, under the 262,144 allowed for a head, so the
    // reply isn't refused for its size. Adding many more cookies here would make it fail for that
    // reason instead.
    for (int i = 0; i < 4000; ++i) {
        raw += "Set-Cookie: c" + std::to_string(i) + "=" + std::to_string(i) + "; Path=/\r\n";
        raw += "Set-Cookie: rotating=" + std::to_string(i) + "\r\n";
    }
    raw += "\r\n";
    StubConnection c(url);
    ASSERT_EQ(c.parseResponse(raw), 0);
    const std::vector<std::string> cookies = c.getCookies();
    ASSERT_EQ(cookies.size(), CookieJar::kMaxCookies);
    std::vector<std::string> distinct;
    std::vector<std::string> rotating;
    // The rotating cookie is sorted out first, so the check on the others doesn't depend on the
    // place it has in the list.
    for (const std::string& cookie : cookies) {
        (cookie.compare(0, 9, "rotating=") == 0 ? rotating : distinct).push_back(cookie);
    }
    EXPECT_EQ(rotating, std::vector<std::string>{"rotating=3999"});
    ASSERT_EQ(distinct.size(), CookieJar::kMaxCookies - 1);
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        // The rotating cookie takes one of the thousand places, which leaves 999 for the others:
        // c3001 at index 0 up to c3999 at index 998. The oldest cookies are the ones given up.
        const std::string n = std::to_string(3001 + i);
        ASSERT_EQ(distinct[i], "c" + n + "=" + n) << i;
    }
}

// ---------------------------------------------------------------- body

TEST_F(URLConnectionTest, BodyIsTakenWholeWithoutChunking) {
    // The s suffix makes a std::string of the full length; a plain literal would be cut at the
    // nul. The body also holds a blank line of its own, so it must begin after the first one in
    // the reply and run to the end of the text.
    const std::string body = "some\r\n\r\nbytes\0with nul"s;
    StubConnection c(url);
    c.setContent("request");
    ASSERT_EQ(c.parseResponse(kStatus200 + "X-A: b\r\n\r\n" + body), 0);
    EXPECT_EQ(c.getContent(), body);
    EXPECT_EQ(c.takeContent(), body);
}

TEST_F(URLConnectionTest, FramingHeaderNamesAndChunkedInAnyCase) {
    struct Case {
        std::string headers;
        std::string body;
        int result;
        std::string content;
    };
    const std::string framed = "4\r\nWiki\r\n0\r\n\r\n";
    const std::vector<Case> cases = {
        {"Transfer-Encoding: chunked\r\n", framed, 0, "Wiki"},
        {"transfer-encoding: chunked\r\n", framed, 0, "Wiki"},
        {"TRANSFER-ENCODING: CHUNKED\r\n", framed, 0, "Wiki"},
        {"Transfer-encoding: gzip, Chunked\r\n", framed, 0, "Wiki"},
        {"transfer-encoding: chunked\r\n", "4\r\nWiki\r\n", 1, ""},
        // More than the length says: it undercounts, and the body is all of it.
        {"Content-Length: 5\r\n", "hello!", 0, "hello!"},
        {"content-length: 5\r\n", "hello", 0, "hello"},
        {"CONTENT-LENGTH: 5\r\n", "hell", 1, ""},
        {"content-length: 5\r\ntransfer-encoding: chunked\r\n", framed, 0, "Wiki"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        StubConnection c(url);
        c.setContent("request");
        EXPECT_EQ(c.parseResponse(kStatus200 + k.headers + "\r\n" + k.body), k.result)
            << "case " << i;
        EXPECT_EQ(c.getContent(), k.result == 0 ? k.content : "request") << "case " << i;
    }
    // The header keeps the spelling it came with.
    StubConnection c(url);
    ASSERT_EQ(c.parseResponse(kStatus200 + "transfer-encoding: chunked\r\n\r\n" + framed), 0);
    EXPECT_EQ(c.getHeader("transfer-encoding"), "chunked");
}

TEST_F(URLConnectionTest, ChunkedBodies) {
    struct Case {
        std::string te;
        std::string body;
        int result;
        std::string content;  // checked on success only
    };
    const std::vector<Case> cases = {
        // Two chunks, an extension on the second size line, a trailer.
        {"chunked", "4\r\nWiki\r\n3;ext=1\r\npe!\r\n0\r\nTrailer: x\r\n\r\n", 0, "Wikipe!"},
        {"chunked", "4\r\nWiki\r\n3\r\npe!\r\n0\r\n\r\n", 0, "Wikipe!"},
        {"chunked", "0\r\n\r\n", 0, ""},
        {"gzip, chunked", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n", 0,
         "0123456789abcdefghijk"},
        // Data holding CR LF; the two characters after the data are not examined.
        {"chunked", "4\r\n\r\n\r\nXY3\r\nabcZZ0\r\n\r\n", 0, "\r\n\r\nabc"},
        // A size line that is not hex digits (then blanks and an extension) fails.
        {"chunked", "4\r\nWiki\r\nzz\r\nmore\r\n", 1, ""},
        {"chunked", "4\r\nWiki\r\n-3\r\npe!\r\n0\r\n\r\n", 1, ""},
        {"chunked", "4\r\nWiki\r\n 3\r\npe!\r\n0\r\n\r\n", 1, ""},
        {"chunked", "4\r\nWiki\r\n;ext\r\npe!\r\n0\r\n\r\n", 1, ""},
        {"chunked", "4\r\nWiki\r\n\r\n0\r\n\r\n", 1, ""},
        {"chunked", "\r\n", 1, ""},
        {"chunked", "x0\r\n\r\n", 1, ""},
        {"chunked", "4zz\r\nWiki\r\n0\r\n\r\n", 1, ""},
        {"chunked", "4\r\nWiki\r\n0x10\r\n\r\n", 1, ""},
        {"chunked", "4 \t;a=b\r\nWiki\r\n0 \r\n\r\n", 0, "Wiki"},
        // Leading zeros: a long run of digits of a size that fits.
        {"chunked", std::string(40, '0') + "4\r\nWiki\r\n0\r\n\r\n", 0, "Wiki"},
        // A size beyond 64 bits is unreadable; a large one that fits cuts the body short.
        {"chunked", "FFFFFFFFFFFFFFFFFFFFFFFF\r\nWiki\r\n0\r\n\r\n", 1, ""},
        {"chunked", "10000000000000000\r\nWiki\r\n0\r\n\r\n", 1, ""},
        {"chunked", "FFFFFFFFFFFFFFFF\r\nWiki\r\n0\r\n\r\n", 1, ""},
        {"chunked", "100000004\r\nWiki\r\n0\r\n\r\n", 1, ""},
        {"chunked", "80000000\r\nWiki\r\n0\r\n\r\n", 1, ""},
        {"chunked", "7fffffff\r\nWiki\r\n0\r\n\r\n", 1, ""},
        // Cut short: in the middle of data, right after data, before a size line, in one.
        {"chunked", "4\r\nWiki\r\n3\r\npe", 1, ""},
        {"chunked", "4\r\nWiki", 1, ""},
        {"chunked", "4\r\nWiki\r\n", 1, ""},
        {"chunked", "4\r\nWiki\r\n0", 1, ""},
        {"chunked", "", 1, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        StubConnection c(url);
        c.setContent("request");
        c.addCookie("a=1");
        const std::string raw = kStatus200 + "Transfer-Encoding: " + k.te +
                                "\r\nSet-Cookie: s=1\r\nX-A: b\r\n\r\n" + k.body;
        EXPECT_EQ(c.parseResponse(raw), k.result) << "case " << i;
        StubConnection d(url);
        d.setContent("request");
        std::string taken = raw;
        EXPECT_EQ(d.parseResponseInPlace(taken), k.result) << "case " << i;
        EXPECT_EQ(d.getContent(), c.getContent()) << "case " << i;
        if (k.result == 0) {
            EXPECT_EQ(c.getContent(), k.content) << "case " << i;
            EXPECT_EQ(c.getHeader("X-A"), "b") << "case " << i;
            EXPECT_EQ(c.getCookies(), (std::vector<std::string>{"a=1", "s=1"})) << "case " << i;
        } else {
            // A reply cut short takes nothing.
            EXPECT_EQ(c.getContent(), "request") << "case " << i;
            EXPECT_EQ(c.getHeader("X-A"), "") << "case " << i;
            EXPECT_EQ(c.getCookies(), std::vector<std::string>{"a=1"}) << "case " << i;
        }
        EXPECT_EQ(c.getStatusCode(), 200u) << "case " << i;
    }
}

// The cause says what is wrong with a chunked body: a size that cannot be read (beyond 64
// bits, not hex) or a body that ends early.
TEST_F(URLConnectionTest, ChunkedBodyCausesSayWhatHappened) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"10000000000000000\r\nWiki\r\n", "unreadable chunk size '10000000000000000'"},
        {"4\r\nWiki\r\nzz\r\n", "unreadable chunk size 'zz'"},
        {"4\r\nWiki\r\n0x1\r\n\r\n", "unreadable chunk size '0x1'"},
        {"4\r\nWi", "reply cut short: the chunked body ends before its last chunk"},
    };
    for (const auto& [body, detail] : cases) {
        StubConnection c(url);
        ASSERT_EQ(c.parseResponse(kStatus200 + "Transfer-Encoding: chunked\r\n\r\n" + body), 1);
        EXPECT_NE(c.getFailureDetail().find(detail), std::string::npos) << c.getFailureDetail();
    }
}

// The encoding is looked up in the set that request and reply share, so a value set for the
// request still applies when the reply names none. Content-Length is treated differently: only one
// that came with the reply counts.
TEST_F(URLConnectionTest, RequestTransferEncodingCountsWhenTheResponseHasNone) {
    StubConnection c(url);
    c.setHeader("Transfer-Encoding", "chunked");
    ASSERT_EQ(c.parseResponse(kStatus200 + "X-A: b\r\n\r\n4\r\nWiki\r\n0\r\n\r\n"), 0);
    EXPECT_EQ(c.getContent(), "Wiki");
}

TEST_F(URLConnectionTest, ContentLength) {
    struct Case {
        std::string headers;
        std::string body;
        int result;
        std::string detail;  // in the failure detail
    };
    const std::string notNumber = "is not a decimal number";
    const std::vector<Case> cases = {
        {"Content-Length: 5\r\n", "hell", 1, "reply cut short: 4 of 5 body bytes received"},
        {"Content-Length: 5\r\n", "hello", 0, ""},
        // More bytes than declared: the length undercounts, the body is all of them.
        {"Content-Length: 5\r\n", "hello, world", 0, ""},
        {"Content-Length: 0\r\n", "", 0, ""},
        {"Content-Length: 1\r\n", "", 1, "reply cut short"},
        {"", "hello", 0, ""},
        {"Content-Length: 99999999999999999999999999\r\n", "hello", 1, "reply cut short"},
        {"content-length: 12\r\n", "hello", 1, "reply cut short"},
        // Values that are not plain digits, or that differ, make the framing unusable.
        {"Content-Length: abc\r\n", "hello", 1, "Content-Length 'abc' " + notNumber},
        {"Content-Length: 12abc\r\n", "hello", 1, notNumber},
        {"Content-Length: -1\r\n", "hello", 1, "Content-Length '-1' " + notNumber},
        {"Content-Length: +5\r\n", "hello", 1, "Content-Length '+5' " + notNumber},
        {"Content-Length: 0x5\r\n", "hello", 1, notNumber},
        {"Content-Length: 5.0\r\n", "hello", 1, notNumber},
        {"Content-Length:\r\n", "hello", 1, "Content-Length '' " + notNumber},
        {"Content-Length: 5,\r\n", "hello", 1, notNumber},
        {"Content-Length: 3\r\nContent-Length: 6\r\n", "hello", 1,
         "Content-Length values differ: 3 and 6"},
        {"Content-Length: 5, 6\r\n", "hello", 1, "Content-Length values differ: 5 and 6"},
        // Several equal values are one.
        {"Content-Length: 5\r\ncontent-length: 5\r\n", "hello", 0, ""},
        {"Content-Length: 5, 5\r\n", "hello", 0, ""},
        // With chunking the chunks frame the body, whatever the length says.
        {"Transfer-Encoding: chunked\r\nContent-Length: 99\r\n", "5\r\nhello\r\n0\r\n\r\n", 0, ""},
        {"Transfer-Encoding: chunked\r\nContent-Length: +1\r\n", "5\r\nhello\r\n0\r\n\r\n", 0, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        StubConnection c(url);
        c.setContent("request");
        c.setHeader("Content-Length", "7");
        ASSERT_EQ(c.parseResponse(kStatus200 + k.headers + "X-A: b\r\n\r\n" + k.body), k.result)
            << "case " << i;
        if (k.result == 0) {
            EXPECT_EQ(c.getHeader("X-A"), "b") << "case " << i;
            EXPECT_EQ(c.getContent(),
                      k.headers.find("chunked") != std::string::npos ? "hello" : k.body)
                << "case " << i;
        } else {
            EXPECT_EQ(c.getContent(), "request") << "case " << i;
            EXPECT_EQ(c.getHeader("Content-Length"), "7") << "case " << i;
            EXPECT_NE(c.getFailureDetail().find(k.detail), std::string::npos)
                << "case " << i << ": " << c.getFailureDetail();
        }
    }
    // The request's own Content-Length says nothing about the response body.
    StubConnection c(url);
    c.setHeader("Content-Length", "1000");
    ASSERT_EQ(c.parseResponse(kStatus200 + "\r\nhello"), 0);
}

// ---------------------------------------------------------------- every cut of a reply

// Each full reply is parsed again cut at every length. A prefix succeeds exactly when it
// reaches completeAt (the end of the final head for unframed bodies, the end of the
// declared length, or the end of the last chunk's size line); a success gives the prefix's
// rest after the final head (unframed) or the fully decoded body (framed); a failure
// changes neither content nor cookies.
TEST_F(URLConnectionTest, EveryCutOfAReplyIsConsistent) {
    struct Case {
        std::string raw;
        std::string completeAfter;  // the prefix must end at or after the end of this text
        bool restIsContent;
        std::string content;  // framed bodies: the decoded content
    };
    const std::string head200 = kStatus200 + "X-A: b\r\nSet-Cookie: s=1\r\n";
    const std::vector<Case> cases = {
        {head200 + "\r\nbody text", head200 + "\r\n", true, ""},
        {kStatus200 + "Set-Cookie: s=1\r\n\r\n", kStatus200 + "Set-Cookie: s=1\r\n\r\n", true, ""},
        {"HTTP/1.1 100 Continue\r\n\r\n" + head200 + "\r\nhello",
         "HTTP/1.1 100 Continue\r\n\r\n" + head200 + "\r\n", true, ""},
        {head200 + "Content-Length: 5\r\n\r\nhello", head200 + "Content-Length: 5\r\n\r\nhello",
         false, "hello"},
        {head200 + "Transfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n3;ext=1\r\npe!\r\n0\r\n"
                   "Trailer: x\r\n\r\n",
         head200 + "Transfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n3;ext=1\r\npe!\r\n0\r\n", false,
         "Wikipe!"},
        {head200 + "Transfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\nzz\r\n", "", false, ""},
        {head200 + "transfer-encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n",
         head200 + "transfer-encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\n", false, "Wiki"},
        // Past its length the body is all there is: the length undercounts.
        {head200 + "Content-Length: 5\r\n\r\nhello, world",
         head200 + "Content-Length: 5\r\n\r\nhello", true, ""},
        {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + head200 + "\r\nhello",
         "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + head200 + "\r\n", true, ""},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\n" + head200 + "\r\nhello", "", true, ""},
        {"HTTP/1.1 404 Not Found\r\nSet-Cookie: s=1\r\n\r\nnope", "", true, ""},
        {"HTTP/1.1 100 Continue\r\n\r\n", "", true, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        const bool canSucceed = !k.completeAfter.empty();
        ASSERT_TRUE(!canSucceed || k.raw.compare(0, k.completeAfter.size(), k.completeAfter) == 0)
            << "case " << i;
        const std::size_t bodyStart = k.raw.rfind("\r\n\r\n", k.completeAfter.size()) + 4;
        for (std::size_t length = 0; length <= k.raw.size(); ++length) {
            const std::string prefix = k.raw.substr(0, length);
            StubConnection c(url);
            c.setVersion("1.1");
            c.setContent("request");
            c.addCookie("a=1");
            const int result = c.parseResponse(prefix);
            const bool complete = canSucceed && length >= k.completeAfter.size();
            ASSERT_EQ(result, complete ? 0 : 1) << "case " << i << " cut at " << length;
            if (prefix.find("\r\n\r\n") == std::string::npos) {
                ASSERT_EQ(result, 1) << "case " << i << " cut at " << length;
            }
            if (result == 0) {
                ASSERT_EQ(c.getContent(), k.restIsContent ? prefix.substr(bodyStart) : k.content)
                    << "case " << i << " cut at " << length;
                ASSERT_EQ(c.getCookies(), (std::vector<std::string>{"a=1", "s=1"}))
                    << "case " << i << " cut at " << length;
                ASSERT_EQ(c.getStatusCode(), 200u) << "case " << i << " cut at " << length;
            } else {
                ASSERT_EQ(c.getContent(), "request") << "case " << i << " cut at " << length;
                ASSERT_EQ(c.getCookies(), std::vector<std::string>{"a=1"})
                    << "case " << i << " cut at " << length;
            }
            // Taking the body out of the raw text gives the same; the raw text is left empty
            // on success and unchanged on failure.
            StubConnection d(url);
            d.setVersion("1.1");
            d.setContent("request");
            d.addCookie("a=1");
            std::string raw = prefix;
            ASSERT_EQ(d.parseResponseInPlace(raw), result) << "case " << i << " cut at " << length;
            ASSERT_EQ(d.getContent(), c.getContent()) << "case " << i << " cut at " << length;
            ASSERT_EQ(d.getCookies(), c.getCookies()) << "case " << i << " cut at " << length;
            ASSERT_EQ(raw, result == 0 ? "" : prefix) << "case " << i << " cut at " << length;
        }
    }
}

TEST_F(URLConnectionTest, LargeChunkedBodyDecodes) {
    // A thousand chunks of varied sizes, about 2 MB in all.
    std::string body;
    std::string expected;
    const std::string piece(4096, 'x');
    for (int i = 0; i < 1024; ++i) {
        // Chunk i holds i + 1 letters and then the digits of i, so its length changes all the time
        // and its end is unlike that of any other chunk. For i = 255 that is 259 bytes, written as
        // "103". A chunk lost or put in the wrong place would change the result.
        const std::string data = piece.substr(0, 1 + (i % 4095)) + std::to_string(i);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", data.size());
        body.append(size).append("\r\n").append(data).append("\r\n");
        expected += data;
    }
    body += "0\r\n\r\n";
    StubConnection c(url);
    ASSERT_EQ(c.parseResponse(kStatus200 + "Transfer-Encoding: chunked\r\n\r\n" + body), 0);
    EXPECT_EQ(c.getContent(), expected);
    std::string raw = kStatus200 + "Transfer-Encoding: chunked\r\n\r\n" + body;
    ASSERT_EQ(c.parseResponseInPlace(raw), 0);
    EXPECT_EQ(c.getContent(), expected);
    // An accepted in-place parse leaves the caller's text empty, so whoever needs the raw reply
    // afterwards has to copy it first.
    EXPECT_TRUE(raw.empty());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reads that join chunks

namespace {

// Collects what the connection reports while it reads. A string_view owns nothing, so each body is
// copied, to be compared once the parse is done. Each report is held to be the body from its
// start, not just the part added since the last one.
struct Watched : PLX::BodyWatcher {
    void bodyGrew(std::string_view body) override { seen.emplace_back(body); }
    std::vector<std::string> seen;
};

// A read of raw in the given pieces that joins chunks, then the in-place parse, against the
// parse of the raw text the read took: the same verdict, status, content and cookies; the raw
// text kept on a refusal; what the watcher saw, the start of a content taken. With apart, the
// head of a reply of declared length may be held apart as well, as the protocol session reads.
void expectJoinedReadParsesAsRaw(const std::string& raw, const std::vector<std::string>& pieces,
                                 const std::string& where, bool apart) {
    const URL url("http://srv/x");
    plxtest::FedConnection fed(url, pieces);
    fed.setJoinChunksWhileReading(true);
    PLX::detail::ConnectionAccess::setBodyApart(fed, apart);
    Watched watched;
    fed.setBodyWatcher(&watched);
    std::string text;
    const long long read = fed.readResponse(text, nullptr);
    std::string taken;
    for (std::size_t i = 0; i < fed.piecesRead(); ++i) {
        taken += pieces[i];
    }
    ASSERT_EQ(read, static_cast<long long>(taken.size())) << where;
    ASSERT_EQ(raw.compare(0, taken.size(), taken), 0) << where;
    EXPECT_EQ(fed.responseStart(text).substr(0, 12), std::string_view(taken).substr(0, 12))
        << where;

    StubConnection plain(url);
    const int result = plain.parseResponse(taken);
    EXPECT_EQ(fed.parseResponseInPlace(text), result) << where;
    EXPECT_EQ(fed.getStatusCode(), plain.getStatusCode()) << where;
    EXPECT_EQ(fed.getContent(), plain.getContent()) << where;
    EXPECT_EQ(fed.getCookies(), plain.getCookies()) << where;
    EXPECT_EQ(text, result == 0 ? "" : taken) << where;
    for (const std::string& body : watched.seen) {
        if (result == 0) {
            EXPECT_EQ(plain.getContent().compare(0, body.size(), body), 0) << where;
        }
    }
}

}  // namespace

TEST_F(URLConnectionTest, AReadThatJoinsChunksLeavesWhatTheRawParseTakes) {
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nSet-Cookie: J=1\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string tiny;
    for (int i = 0; i < 3000; ++i) {
        tiny += "1\r\n" + std::string(1, static_cast<char>('a' + i % 26)) + "\r\n";
    }
    const std::vector<std::string> raws = {
        chunked + "4\r\nWiki\r\n3;ext=1\r\npe!\r\n0\r\nTrailer: x\r\n\r\n",
        chunked + "4\r\nWiki\r\n3\r\npe",     // cut in a chunk
        chunked + "4\r\nWiki\r\nzz\r\nmore",  // unreadable size line
        "HTTP/1.1 100 Continue\r\n\r\n" + chunked + "2\r\nok\r\n0\r\n\r\n",
        "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nno\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nSet-Cookie: L=2\r\nContent-Length: 11\r\n\r\nhello world and more",
        "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello",  // cut short
        "HTTP/1.1 200 OK\r\nSet-Cookie: M=3\r\nContent-Length: 5\r\n\r\nhello",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
        "HTTP/1.1 200 OK\r\n\r\nunframed, to the close",
        chunked + tiny + "0\r\n\r\n",  // joining gives up
        chunked + tiny,
    };
    for (std::size_t i = 0; i < raws.size(); ++i) {
        const std::string& raw = raws[i];
        const std::size_t step = raw.size() > 1000 ? 97 : 1;
        for (const bool apart : {false, true}) {
            const std::string kind = apart ? " (head apart)" : "";
            for (std::size_t cut = 0; cut <= raw.size(); cut += step) {
                expectJoinedReadParsesAsRaw(
                    raw, {raw.substr(0, cut), raw.substr(cut)},
                    "case " + std::to_string(i) + ", cut at " + std::to_string(cut) + kind, apart);
            }
            std::vector<std::string> bytes;
            for (const char c : raw) {
                bytes.emplace_back(1, c);
            }
            expectJoinedReadParsesAsRaw(
                raw, bytes, "case " + std::to_string(i) + ", byte by byte" + kind, apart);
        }
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

namespace {

// Room held by a read of a reply without a declared length against a max-reply-size that
// doubling from the first room would overshoot: it stays within 1.25 times the bound, whether
// the reply stops at the bound or ends (closes) just before it.
TEST(URLConnectionRoomTest, AReplyWithoutALengthHoldsRoomWithinTheBound) {
    const PLX::URL url("http://127.0.0.1:1/x");
    constexpr std::uint64_t kBound = (std::uint64_t{9} << 20) + 12345;
    const std::string unframed = "HTTP/1.1 200 OK\r\n\r\n";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string data(64 * 1024, 'x');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    const std::string chunk = size + data + "\r\n";
    struct Case {
        std::string head;
        std::string piece;    // repeated
        std::uint64_t bytes;  // sent in all, then the close
        bool join;
    };
    const std::vector<Case> cases = {
        {unframed, data, 2 * kBound, false},
        {unframed, data, kBound - 1000, false},
        {chunked, chunk, 2 * kBound, true},
        {chunked, chunk, 2 * kBound, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        std::vector<std::string> pieces = {k.head};
        std::uint64_t sent = k.head.size();
        while (sent < k.bytes) {
            pieces.push_back(k.piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                   k.piece.size(), k.bytes - sent))));
            sent += pieces.back().size();
        }
        plxtest::FedConnection fed(url, pieces);
        PLX::ConnectionSettings settings;
        settings.maxReplySize = kBound;
        fed.setSettings(settings);
        fed.setJoinChunksWhileReading(k.join);
        std::string text;
        text.reserve(16 * 1024);  // as the protocol session does
        const long long read = fed.readResponse(text, nullptr);
        if (k.bytes > kBound) {
            EXPECT_EQ(read, PLX::TransportFailed) << "case " << i;
            EXPECT_EQ(fed.getFailureDetail().rfind("reply larger than max-reply-size", 0), 0u)
                << "case " << i << ": " << fed.getFailureDetail();
        } else {
            EXPECT_EQ(read, static_cast<long long>(k.bytes)) << "case " << i;
        }
        EXPECT_LE(text.capacity(), kBound + kBound / 4) << "case " << i;
        EXPECT_GE(text.size(), kBound - 256 * 1024) << "case " << i;
        EXPECT_EQ(text.compare(0, k.head.size(), k.head), 0) << "case " << i;
    }
}

}  // namespace

namespace {

struct Steps : PLX::ExchangeTrace {
    void step(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
};

// A body that runs past its Content-Length in the reads that reach it: the read goes on to the
// close and the trace says so; when the read then fails, the cause says so too. A length met
// exactly ends the read at once, with the rest still unread.
TEST(URLConnectionOverrunTest, ALengthThatUndercountsIsReadOnToTheClose) {
    const PLX::URL url("http://127.0.0.1:1/x");
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    const std::string note =
        "more body bytes arrived than the Content-Length of 5 says: the reply was read on to the "
        "close";
    // The reply's head, as the trace shows it, comes first.
    const std::vector<std::string> headLines = {"< HTTP/1.1 200 OK", "< Content-Length: 5"};
    {
        plxtest::FedConnection fed(url, {head + "hel", "lo, w", "orld"});
        Steps steps;
        fed.setTrace(&steps);
        std::string text;
        EXPECT_EQ(fed.readResponse(text, nullptr), static_cast<long long>(head.size() + 12));
        EXPECT_EQ(fed.piecesRead(), 3u);
        EXPECT_EQ(steps.lines, (std::vector<std::string>{headLines[0], headLines[1], note}));
        ASSERT_EQ(fed.parseResponseInPlace(text), 0);
        EXPECT_EQ(fed.getContent(), "hello, world");
    }
    {
        plxtest::FedConnection fed(url, {head + "hel", "lo", ", world"});
        Steps steps;
        fed.setTrace(&steps);
        std::string text;
        EXPECT_EQ(fed.readResponse(text, nullptr), static_cast<long long>(head.size() + 5));
        EXPECT_EQ(fed.piecesRead(), 2u);
        EXPECT_EQ(steps.lines, headLines) << "no note";
        ASSERT_EQ(fed.parseResponseInPlace(text), 0);
        EXPECT_EQ(fed.getContent(), "hello");
    }
    {
        plxtest::FedConnection fed(url, {head + "hello, w", std::string(100, 'x')});
        PLX::ConnectionSettings settings;
        settings.maxReplySize = head.size() + 50;
        fed.setSettings(settings);
        std::string text;
        EXPECT_EQ(fed.readResponse(text, nullptr), PLX::TransportFailed);
        EXPECT_EQ(fed.getFailureDetail().rfind("reply larger than max-reply-size", 0), 0u)
            << fed.getFailureDetail();
        EXPECT_NE(fed.getFailureDetail().find(note), std::string::npos) << fed.getFailureDetail();
    }
}

}  // namespace

namespace {

// The next exchange on the same object: nothing of the reply before it is seen or sent.
TEST(URLConnectionReset, NextExchangeStartsFromTheHeadersSetOnly) {
    struct Case {
        const char* name;
        bool setAfterParse;  // a header set after the parse merges the reply's fields
    };
    const Case cases[] = {{"reply fields not merged", false}, {"reply fields merged", true}};
    const URL url("http://127.0.0.1:1/path");
    for (const Case& k : cases) {
        StubConnection c(url);
        c.setMethod("POST");
        c.setVersion("1.1");
        c.setHeader("Host", "127.0.0.1:1");
        c.setContent("request");
        ASSERT_EQ(c.parseResponse(kStatus200 +
                                  "X-Reply: 1\r\nHost: reply\r\nContent-Length: 4\r\n\r\nbody"),
                  0)
            << k.name;
        if (k.setAfterParse) {
            c.setHeader("Content-Length", "7");
        }
        EXPECT_EQ(c.getHeader("X-Reply"), "1") << k.name;

        c.resetExchange();
        EXPECT_EQ(c.getStatusCode(), 0u) << k.name;
        EXPECT_EQ(c.getReason(), "") << k.name;
        EXPECT_EQ(c.getContent(), "") << k.name;
        EXPECT_EQ(c.getHeader("X-Reply"), "") << k.name;
        EXPECT_EQ(c.getFailureKind(), PLX::FailureKind::None) << k.name;
        c.setVersion("1.1");
        c.setHeader("User-Agent", "PLX Client");
        const std::string head = c.buildRequestHead();
        EXPECT_EQ(head.find("X-Reply"), std::string::npos) << k.name;
        EXPECT_EQ(head.find("reply"), std::string::npos) << k.name;
        EXPECT_NE(head.find("User-Agent: PLX Client\r\n"), std::string::npos) << k.name;
        // Headers set before stay unless a merge mixed the reply's into them.
        EXPECT_EQ(head.find("Host: 127.0.0.1:1\r\n") != std::string::npos, !k.setAfterParse)
            << k.name;
    }
}

}  // namespace
