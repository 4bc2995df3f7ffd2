/*
 * Tests the parsing of envelopes and the mock service in process, without a socket. The parser is
 * called directly, while the other cases pass an envelope and a list of cookie lines to handle and
 * examine the reply: its body, cookie, log summary, delivery and delay. The service remembers
 * sessions between calls, so a test that needs one logs on first and passes the returned cookie
 * with its later requests.
 */
#include "tools/mock/MockService.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using plxmock::Delivery;
using plxmock::MockConfig;
using plxmock::MockService;
using plxmock::parseEnvelope;

namespace {

const std::string kPrefix = "<?xml version='1.0'?>";

std::string envelope(const std::string& inside) {
    return kPrefix + "<TALVEX_PLX VERSION='1.0'>" + inside + "</TALVEX_PLX>";
}

// Both texts are inserted as they are, so the caller has to escape them for an XML attribute
// first.
std::string logonMessage(const std::string& user, const std::string& password) {
    return kPrefix + "<TALVEX_PLX VERSION=\"1.0\"><Request Object=\"System\" Action=\"Logon\" " +
           "UserName=\"" + user + "\" Password=\"" + password +
           "\" LOCALIZED=\"TRUE\"></Request></TALVEX_PLX>";
}

// The cookie pair "PLXSESSION=..." of a Set-Cookie value.
std::string cookiePair(const std::string& setCookie) {
    // "PLXSESSION=ab; Path=/" gives "PLXSESSION=ab". Without a semicolon find returns npos and the
    // whole text is kept.
    return setCookie.substr(0, setCookie.find(';'));
}

MockService service() {
    // The password contains a quote, an ampersand and angle brackets, so a logon succeeds only
    // when the service undoes the XML escapes before comparing. The 35 is the delay in seconds of
    // a SLOW request that names no valid one of its own.
    return MockService(MockConfig{"plx", "pa\"ss&<word>", 35});
}

}  // namespace

TEST(MockServiceTest, EnvelopeCutAtEveryBytePositionIsNeverAccepted) {
    const std::string whole =
        envelope("<REQUEST OBJECT='Customer' ACTION='Read'/><Request Object=\"FAIL\"/>");
    // The complete text has to parse with both requests, or the failures in the loop would prove
    // nothing about the cuts.
    ASSERT_TRUE(parseEnvelope(whole).wellFormed);
    ASSERT_EQ(parseEnvelope(whole).requests.size(), 2u);
    // Runs from the empty text to the one that lacks just the final ">".
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        plxmock::Envelope e = parseEnvelope(whole.substr(0, cut));
        EXPECT_FALSE(e.wellFormed) << "cut " << cut;
        // Requests that were complete before the cut are withheld too, so a truncated envelope is
        // never carried out in part.
        EXPECT_TRUE(e.requests.empty()) << "cut " << cut;
        EXPECT_FALSE(e.problem.empty()) << "cut " << cut;
    }
}

TEST(MockServiceTest, ReadsRequestsInEitherLetterCaseOnlyDirectlyBelowTheRoot) {
    plxmock::Envelope e = parseEnvelope(
        "<talvex_plx><REQUEST OBJECT='A' ACTION='x'/><Request Object='B' Action='y'>"
        "<Request Object='Nested'/></Request><Other Object='C'/></talvex_plx>");
    ASSERT_TRUE(e.wellFormed) << e.problem;
    // Two, because the Request nested in B and the element named Other do not count. The root is
    // in lower case here and is accepted as well.
    ASSERT_EQ(e.requests.size(), 2u);
    EXPECT_EQ(e.requests[0].object, "A");
    EXPECT_EQ(e.requests[0].action, "x");
    EXPECT_EQ(e.requests[1].object, "B");
}

TEST(MockServiceTest, RefusesDocumentTypesAndOtherRoots) {
    // The first body has the right root and a matching end tag, so its document type is what gets
    // it refused. The last two hold no element at all.
    const std::vector<std::string> bodies = {
        "<!DOCTYPE TALVEX_PLX [<!ENTITY a 'aaaa'>]><TALVEX_PLX><Request Object='&a;'/>"
        "</TALVEX_PLX>",
        "<HTML><Request Object='A'/></HTML>",
        "",
        "   ",
    };
    for (size_t i = 0; i < bodies.size(); ++i) {
        plxmock::Envelope e = parseEnvelope(bodies[i]);
        EXPECT_FALSE(e.wellFormed) << "case " << i;
        EXPECT_TRUE(e.requests.empty()) << "case " << i;
    }
}

TEST(MockServiceTest, LogonHandsOutADifferentRandomSessionEachTime) {
    MockService s = service();
    // The client sends the password escaped for an XML attribute.
    const std::string logon = logonMessage("plx", "pa&quot;ss&amp;&lt;word&gt;");
    plxmock::Reply first = s.handle(logon, {}, false);
    // The third argument is what differs between the two calls; with true the cookie carries the
    // Secure attribute.
    plxmock::Reply second = s.handle(logon, {}, true);
    EXPECT_NE(first.body.find("<Response Status=\"Success\" Object=\"System\" Action=\"Logon\""),
              std::string::npos)
        << first.body;
    ASSERT_EQ(first.setCookie.rfind("PLXSESSION=", 0), 0u);
    // The name and "=" are followed by an identifier of 32 characters.
    EXPECT_EQ(cookiePair(first.setCookie).size(), std::string("PLXSESSION=").size() + 32);
    EXPECT_NE(cookiePair(first.setCookie), cookiePair(second.setCookie));
    EXPECT_EQ(first.setCookie.find("Secure"), std::string::npos);
    EXPECT_NE(second.setCookie.find("; Secure"), std::string::npos);
    // This part of the password reads the same escaped and unescaped, so the check would find
    // either form in the summary.
    EXPECT_EQ(first.summary.find("word"), std::string::npos) << "the log line holds no password";
}

TEST(MockServiceTest, WrongCredentialsAreRefusedWith1314OnTheResponseElement) {
    // A wrong password, an empty one, the right one with a character added, the right one for
    // another user, and the user name in other letter case: both texts have to match exactly.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plx", "wrong"},
        {"plx", ""},
        {"plx", "pa&quot;ss&amp;&lt;word&gt;x"},
        {"other", "pa&quot;ss&amp;&lt;word&gt;"},
        {"PLX", "pa&quot;ss&amp;&lt;word&gt;"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // A new service for each case, so that no earlier attempt can influence the result.
        MockService s = service();
        plxmock::Reply r = s.handle(logonMessage(cases[i].first, cases[i].second), {}, false);
        EXPECT_TRUE(r.setCookie.empty()) << "case " << i;
        EXPECT_NE(r.body.find("<Response Status=\"Failure\" ErrorCode=\"1314\" "
                              "Message=\"Invalid user name or password\""),
                  std::string::npos)
            << "case " << i << ": " << r.body;
    }
}

TEST(MockServiceTest, RequestsNeedALiveSessionCookie) {
    MockService s = service();
    plxmock::Reply logon = s.handle(logonMessage("plx", "pa&quot;ss&amp;&lt;word&gt;"), {}, false);
    const std::string pair = cookiePair(logon.setCookie);
    const std::string request = envelope("<Request Object='Customer' Action='Read'/>");

    // The client sends whole Set-Cookie values back, attributes included, one line each.
    const std::vector<std::vector<std::string>> accepted = {
        {logon.setCookie},
        {pair},
        {"OTHER=1", "x=y; " + pair + "; Path=/"},
    };
    for (size_t i = 0; i < accepted.size(); ++i) {
        plxmock::Reply r = s.handle(request, accepted[i], false);
        EXPECT_NE(r.body.find("<Response Status=\"Success\" Object=\"Customer\" Action=\"Read\"/>"),
                  std::string::npos)
            << "case " << i << ": " << r.body;
    }
    // No cookie, an identifier that was not handed out, the live one with a character added, a
    // longer cookie name that ends in the right one, and an empty value. A search for the pair as
    // mere text would wrongly accept the third and fourth.
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"PLXSESSION=00000000000000000000000000000000"},
        {pair + "0"},
        {"X" + pair},
        {"PLXSESSION="},
    };
    for (size_t i = 0; i < refused.size(); ++i) {
        plxmock::Reply r = s.handle(request, refused[i], false);
        EXPECT_NE(r.body.find("<Response Status=\"Failure\" ErrorCode=\"1201\""), std::string::npos)
            << "case " << i << ": " << r.body;
    }
}

TEST(MockServiceTest, LogoffEndsTheSession) {
    MockService s = service();
    plxmock::Reply logon = s.handle(logonMessage("plx", "pa&quot;ss&amp;&lt;word&gt;"), {}, false);
    std::vector<std::string> cookies = {logon.setCookie};
    // The requests of an envelope are handled in order and the logoff takes effect at once, so the
    // second request already finds no session.
    plxmock::Reply logoff =
        s.handle(envelope("<REQUEST OBJECT='SYSTEM' ACTION='LOGOFF'/><Request Object='After'/>"),
                 cookies, false);
    EXPECT_NE(logoff.body.find("Status=\"Success\" Object=\"SYSTEM\" Action=\"LOGOFF\""),
              std::string::npos)
        << logoff.body;
    EXPECT_NE(logoff.body.find("ErrorCode=\"1201\""), std::string::npos)
        << "a request after the logoff in the same envelope is refused: " << logoff.body;
    plxmock::Reply later = s.handle(envelope("<Request Object='A'/>"), cookies, false);
    EXPECT_NE(later.body.find("ErrorCode=\"1201\""), std::string::npos) << later.body;
}

TEST(MockServiceTest, EchoedTextsAreEscaped) {
    MockService s = service();
    plxmock::Reply logon = s.handle(logonMessage("plx", "pa&quot;ss&amp;&lt;word&gt;"), {}, false);
    plxmock::Reply r =
        s.handle(envelope("<Request Object='a&quot;&lt;b&gt;&amp;&apos;' Action='x&#10;y'/>"),
                 {logon.setCookie}, false);
    // The line feed has to come back as a character reference: an XML reader turns a raw one
    // inside an attribute into a space, and the client would see another text.
    EXPECT_NE(r.body.find("Object=\"a&quot;&lt;b&gt;&amp;&apos;\" Action=\"x&#10;y\""),
              std::string::npos)
        << r.body;
}

TEST(MockServiceTest, FailCarriesItsErrorInAnErrorChild) {
    MockService s = service();
    plxmock::Reply logon = s.handle(logonMessage("plx", "pa&quot;ss&amp;&lt;word&gt;"), {}, false);
    struct Case {
        std::string request;
        std::string expected;
    };
    // Without attributes of its own the failure gets code 4001 and a message built from object and
    // action. The second request supplies both, and its message is unescaped on reading and
    // escaped again in the reply.
    const std::vector<Case> cases = {
        {"<Request Object='FAIL' Action='Save'/>",
         "<Error ErrorCode=\"4001\" Message=\"The request failed on purpose (object FAIL, "
         "action Save)\"/>"},
        {"<Request Object='fail' Action='Save' ErrorCode='29004' Message='No &lt;such&gt; row'/>",
         "<Error ErrorCode=\"29004\" Message=\"No &lt;such&gt; row\"/>"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        plxmock::Reply r = s.handle(envelope(cases[i].request), {logon.setCookie}, false);
        // Object follows Status directly, so the error code is not on the Response element, unlike
        // in a refused logon.
        EXPECT_NE(r.body.find("<Response Status=\"Failure\" Object="), std::string::npos)
            << "case " << i << ": " << r.body;
        EXPECT_NE(r.body.find(cases[i].expected), std::string::npos)
            << "case " << i << ": " << r.body;
        EXPECT_EQ(r.delivery, Delivery::Normal) << "case " << i;
    }
}

TEST(MockServiceTest, MisbehavingObjectsChooseTheDelivery) {
    MockService s = service();
    struct Case {
        std::string inside;
        Delivery delivery;
        int delay;
    };
    // Seconds is limited to the range 0 to 3600: -5 gives 0 and 99999 gives 3600. A text that is
    // not wholly a number, such as "3x", falls back to the configured 35. Requests in one envelope
    // combine, so SLOW with 1 second and CHUNKED give a chunked reply with a delay of 1.
    const std::vector<Case> cases = {
        {"<Request Object='Customer'/>", Delivery::Normal, 0},
        {"<Request Object='HTML'/>", Delivery::Html, 0},
        {"<Request Object='CHUNKED'/>", Delivery::Chunked, 0},
        {"<Request Object='CLOSE'/>", Delivery::Close, 0},
        {"<Request Object='SLOW'/>", Delivery::Normal, 35},
        {"<Request Object='SLOW' Seconds='2'/>", Delivery::Normal, 2},
        {"<Request Object='SLOW' Seconds='-5'/>", Delivery::Normal, 0},
        {"<Request Object='SLOW' Seconds='99999'/>", Delivery::Normal, 3600},
        {"<Request Object='SLOW' Seconds='3x'/>", Delivery::Normal, 35},
        {"<Request Object='SLOW' Seconds='1'/><Request Object='CHUNKED'/>", Delivery::Chunked, 1},
        {"<Request Object='CHUNKED'/><Request Object='HTML'/>", Delivery::Html, 0},
        {"<Request Object='HTML'/><Request Object='CLOSE'/>", Delivery::Close, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // No cookies are passed: delivery and delay are chosen even without a session. The test
        // relies on handle reporting the delay and not waiting itself, or the 3600 case would take
        // an hour.
        plxmock::Reply r = s.handle(envelope(cases[i].inside), {}, false);
        EXPECT_EQ(r.delivery, cases[i].delivery) << "case " << i;
        EXPECT_EQ(r.delaySeconds, cases[i].delay) << "case " << i;
    }
    plxmock::Reply html = s.handle(envelope("<Request Object='HTML'/>"), {}, false);
    EXPECT_EQ(html.body, MockService::htmlPage());
    EXPECT_EQ(html.body.rfind("<HTML>", 0), 0u);
    // The client reads a reply only when some Status= is not "Success".
    EXPECT_NE(html.body.find("Status="), std::string::npos);
}

TEST(MockServiceTest, MalformedRequestGetsAFailureNotASessionRefusal) {
    MockService s = service();
    // The text breaks off inside a tag and no cookie is passed, so either error could apply. The
    // expected 1000 shows that the envelope is parsed before the session is checked.
    plxmock::Reply r = s.handle("<TALVEX_PLX><Request", {}, false);
    // The element closes right after Status, with no object or action, since no request could be
    // read from the text.
    EXPECT_NE(r.body.find("<Response Status=\"Failure\">"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<Error ErrorCode=\"1000\""), std::string::npos) << r.body;
}
