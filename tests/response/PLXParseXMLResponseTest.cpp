#include "response/PLXParseXMLResponse.h"

#include <gtest/gtest.h>

#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PLXError.h"
#include "platform/SaxReaderFactory.h"
#include "response/PlxParseXmlResponseCh.h"
#include "tests/support/Seams.h"
#include "zebtext/zebtext.h"

namespace {

const std::string kUntouched = "untouched";

struct Answers {
    int result;
    bool html;
    std::string code;
    std::string message;
    std::string path;  // kUntouched: left as it was
};

Answers ask(PLXParseXMLResponse& parser, const std::string& reply) {
    Answers a;
    a.result = parser.Parse(reply);
    a.html = parser.IsHTMLResponse();
    std::string codePath = kUntouched;
    a.code = parser.GetFirstErrorCode(codePath);
    std::string messagePath = kUntouched;
    a.message = parser.GetFirstErrorMessage(messagePath);
    EXPECT_EQ(codePath, messagePath);
    a.path = codePath;
    return a;
}

void expectAnswers(const Answers& got, const Answers& want, std::size_t i) {
    EXPECT_EQ(got.result, want.result) << "case " << i;
    EXPECT_EQ(got.html, want.html) << "case " << i;
    EXPECT_EQ(got.code, want.code) << "case " << i;
    EXPECT_EQ(got.message, want.message) << "case " << i;
    EXPECT_EQ(got.path, want.path) << "case " << i;
}

TEST(PLXParseXMLResponseTest, HasFailedStatus) {
    const struct {
        std::string text;
        bool failed;
    } cases[] = {
        {"", false},
        {"<HTML><BODY>Not found</BODY></HTML>", false},
        {"<Response Status=\"Success\"/>", false},
        {"Status=\"Success\" Status=\"Success\"Status=\"Success\"", false},
        {"<Response Status=\"Failed\"/>", true},
        {"<Response Status=\"success\"/>", true},
        {"<Response Status='Success'/>", false},
        {"Status=\"Success\" and then Status=\"Failed\"", true},
        {"Status=\"Success", true},  // fewer than nine characters left
        {"Status=", true},
        {"status=\"Failed\"", false},  // case-sensitive
        {"Status =\"Failed\"", true},
        {"Status = \"Failure\"", true},
        {"Status\t=\r\n'Failure'", true},
        {"Status  =  \"Success\"", false},
        {"Status = 'Success'", false},
        {"Status=\"Success'", true},  // the quotes must match
        {"Status='Success\"", true},
        {"Status is fine", false},  // no "=": not an attribute
        {"Status x=\"Failed\"", false},
        {"Status=Failed", true},  // "=" without a quote: the reader decides
        {"Status=\"SuccessX\"", true},
        {"Status=\"Success\"X", false},  // only the quoted value counts
        {"Status=Status=\"Success\"", true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(PLXParseXMLResponse::HasFailedStatus(cases[i].text), cases[i].failed)
            << "case " << i;
    }
}

// The plain search the pre-check must agree with: every "Status" in order; one followed
// by optional white space and "=" is a status, which fails unless optional white space and
// "Success" in matching quotes follow. The position of the first that fails, or npos.
std::size_t firstFailedStatusPlainly(std::string_view text) {
    const auto blanks = [&](std::size_t p) {
        while (p < text.size() &&
               std::string_view(" \t\r\n").find(text[p]) != std::string_view::npos) {
            ++p;
        }
        return p;
    };
    for (std::size_t at = text.find("Status"); at != std::string_view::npos;
         at = text.find("Status", at + 1)) {
        std::size_t p = blanks(at + 6);
        if (p == text.size() || text[p] != '=') {
            continue;
        }
        p = blanks(p + 1);
        const std::string_view value = text.substr(p, 9);
        if (value != "\"Success\"" && value != "'Success'") {
            return at;
        }
    }
    return std::string_view::npos;
}

// Both pre-checks against the plain search: HasFailedStatus on the whole text,
// FindFailedStatus on the text cut at its first zero byte.
void expectPlainAnswers(std::string_view text, const std::string& label) {
    const std::size_t nul = text.find('\0');
    const std::string_view cut = text.substr(0, nul);
    const std::size_t wantCut = firstFailedStatusPlainly(cut);
    EXPECT_EQ(PLXParseXMLResponse::HasFailedStatus(text),
              firstFailedStatusPlainly(text) != std::string_view::npos)
        << label;
    std::size_t length = 12345;
    EXPECT_EQ(PLXParseXMLResponse::FindFailedStatus(text, length), wantCut) << label;
    EXPECT_EQ(length, cut.size()) << label;
}

TEST(PLXParseXMLResponseTest, PreChecksAgreeWithThePlainSearch) {
    // Texts made of pieces that come close to "Status=" and "\"Success\"" in many ways, with
    // zero bytes here and there, of every length around the 16-byte steps of the fast
    // search, at every alignment.
    const std::string_view pieces[] = {
        "Status=",   "\"Success\"",
        "S",         "=",
        "Status",    "tatus=",
        "Success",   "\"",
        "x",         "Status =",
        "SStatus=",  " ",
        "\"Succes",  "\"Failed\"",
        "'Success'", "'",
        "= ",        "\t",
        "Status\n",  "tatus",
        {"\0", 1},   "some seventy bytes of text with no candidate in them at all, as most are"};
    std::mt19937 random(20261222);
    int failedSeen = 0;
    int cutSeen = 0;
    for (int i = 0; i < 30000; ++i) {
        std::string text;
        const int count = static_cast<int>(random() % 40);
        for (int k = 0; k < count; ++k) {
            // Zero bytes are rarer than the other pieces, so that many texts have none.
            std::string_view piece = pieces[random() % std::size(pieces)];
            if (piece == std::string_view("\0", 1) && random() % 3 != 0) {
                piece = "x";
            }
            text.append(piece.data(), piece.size());
        }
        const std::size_t skip =
            text.empty() ? 0 : random() % std::min<std::size_t>(text.size(), 16);
        const std::string_view view = std::string_view(text).substr(skip);
        failedSeen += firstFailedStatusPlainly(view) != std::string_view::npos ? 1 : 0;
        cutSeen += view.find('\0') != std::string_view::npos ? 1 : 0;
        expectPlainAnswers(view, "case " + std::to_string(i));
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    // Every kind of answer came up often enough to mean something.
    EXPECT_GT(failedSeen, 3000);
    EXPECT_LT(failedSeen, 27000);
    EXPECT_GT(cutSeen, 3000);
    EXPECT_LT(cutSeen, 27000);

    // One status at every position of a long text, with and without a zero byte at every
    // position after it.
    const std::string filler(60, 'S');
    for (std::size_t at = 0; at <= filler.size(); ++at) {
        for (const std::string_view status : {"Status=", "Status = "}) {
            for (const std::string_view after :
                 {"\"Success\"", "\"Failure\"", "\"Succ", "'Success'"}) {
                const std::string text =
                    filler.substr(0, at) + std::string(status) + std::string(after) + filler;
                const std::string label = "at " + std::to_string(at) + " " + text;
                expectPlainAnswers(text, label);
                for (std::size_t zero = at; zero < text.size(); ++zero) {
                    std::string withZero = text;
                    withZero[zero] = '\0';
                    expectPlainAnswers(withZero, label + " zero " + std::to_string(zero));
                }
            }
        }
    }
}

TEST(PLXParseXMLResponseTest, RepliesAndTheirAnswers) {
    const std::string R = "Talvex_PLX.Response";
    std::string bomb = "<!DOCTYPE Talvex_PLX [<!ENTITY a \"aaaaaaaaaa\">";
    for (int i = 1; i <= 10; ++i) {
        bomb += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) {
            bomb += i == 1 ? "&a;" : "&a" + std::to_string(i - 1) + ";";
        }
        bomb += "\">";
    }
    bomb +=
        "]><Talvex_PLX><Response Status=\"Failed\" ErrorCode=\"1\" Message=\"&a10;\"/>"
        "</Talvex_PLX>";

    const struct {
        std::string reply;
        Answers want;
    } cases[] = {
        // 0: success only: not parsed.
        {"<Talvex_PLX><Response Status=\"Success\" ErrorCode=\"1\"/></Talvex_PLX>",
         {0, false, "", "", kUntouched}},
        // 1: status then error code on the response element.
        {"<Talvex_PLX><Response Status=\"Failed\" ErrorCode=\"1314\" Message=\"No\"/>"
         "</Talvex_PLX>",
         {1, false, "1314", "No", R}},
        // 2: an error code before the status counts as one after it.
        {"<Talvex_PLX><Response ErrorCode=\"1314\" Message=\"m\" Status=\"Failed\"/>"
         "</Talvex_PLX>",
         {1, false, "1314", "m", R}},
        // 3: first successful, second failed.
        {"<Talvex_PLX><Response Status=\"Success\"/><Response Status=\"Failed\">"
         "<Error ErrorCode=\"22\" Message=\"second\"/></Response></Talvex_PLX>",
         {1, false, "22", "second", R + ".Error"}},
        // 4: an Error child only.
        {"<Talvex_PLX><Response Status=\"Failed\"><Error ErrorCode=\"5\"/></Response>"
         "</Talvex_PLX>",
         {1, false, "5", "", R + ".Error"}},
        // 5: the first failed response has a message but no code; a later one has both.
        {"<Talvex_PLX><Response Status=\"Failed\" Message=\"m\"/><Response Status=\"Failed\" "
         "ErrorCode=\"9\" Message=\"n\"/></Talvex_PLX>",
         {2, false, "", "", kUntouched}},
        // 6: the response's own code comes before its Error child's, which comes before
        // those of DetailErrors.
        {"<Talvex_PLX><Response Status=\"Failed\" ErrorCode=\"r\"><Error><DetailErrors>"
         "<Error ErrorCode=\"d\"/></DetailErrors></Error><Error ErrorCode=\"e\"/></Response>"
         "</Talvex_PLX>",
         {1, false, "r", "", R}},
        {"<Talvex_PLX><Response Status=\"Failed\"><Error ErrorCode=\"e\" Message=\"E\">"
         "<DetailErrors><Error ErrorCode=\"d\"/></DetailErrors></Error></Response></Talvex_PLX>",
         {1, false, "e", "E", R + ".Error"}},
        // 8: lower-case success is a failure.
        {"<Talvex_PLX><Response Status=\"success\" ErrorCode=\"3\"/></Talvex_PLX>",
         {1, false, "3", "", R}},
        // 9: prefixed names.
        {"<x:Talvex_PLX xmlns:x=\"urn:plx\"><x:Response Status=\"Failed\"><x:Error "
         "ErrorCode=\"4\"/></x:Response></x:Talvex_PLX>",
         {1, false, "4", "", R + ".Error"}},
        // 10: single quotes pass the pre-check; the handler reads "Success".
        {"<Talvex_PLX><Response Status='Success' ErrorCode='1'/></Talvex_PLX>",
         {0, false, "", "", kUntouched}},
        // 11: an HTML page with a status is parsed; it is not XML, but the root was seen.
        {"<HTML><BODY Status=\"500\"><P>Internal error<BR></BODY></HTML>",
         {0, true, "", "", kUntouched}},
        // 12: an HTML page without "Status=" is not parsed, yet its root is seen.
        {"<HTML><BODY><P>Not found</P></BODY></HTML>", {0, true, "", "", kUntouched}},
        // 13: lower-case html root.
        {"<html><body Status=\"x\"/></html>", {0, true, "", "", kUntouched}},
        // 14: a document type declaration fails the parse; nothing is expanded or recorded.
        {bomb, {0, false, "", "", kUntouched}},
        // 15: an encoding declaration changes nothing.
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Talvex_PLX><Response "
         "Status=\"Failed\" ErrorCode=\"8\" Message=\"Gr\xC3\xB6\xC3\x9F\x65\"/></Talvex_PLX>",
         {1, false, "8", "Gr\xC3\xB6\xC3\x9F\x65", R}},
        // 16: not well-formed after a recorded error: 0, the error stays readable.
        {"<Talvex_PLX><Response Status=\"Failed\" ErrorCode=\"6\"/><Response></Talvex_PLX>",
         {0, false, "6", "", R}},
        // 17: a nested Talvex_PLX does not empty the record.
        {"<Talvex_PLX><Response Status=\"Failed\" ErrorCode=\"7\"/><Talvex_PLX/></Talvex_PLX>",
         {1, false, "7", "", R}},
    };
    PLXParseXMLResponse parser("https://server.example/XmlService");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        expectAnswers(ask(parser, cases[i].reply), cases[i].want, i);
    }
}

// The look at the start and the end of a reply: the root after the prolog, whether the reply
// ends with it, whether the prolog declares a document type.
TEST(PLXParseXMLResponseTest, ShapeFoundAtTheStartAndTheEnd) {
    using Root = PLXParseXMLResponse::ReplyRoot;
    const std::string success = "<Talvex_PLX><Response Status=\"Success\"/></Talvex_PLX>";
    const struct {
        std::string text;
        Root root;
        bool ended;
        bool declaration;
    } cases[] = {
        {"", Root::None, false, false},
        {" \r\n\t", Root::None, false, false},
        {"OK", Root::None, false, false},
        {"10003", Root::None, false, false},
        {"<?xml version=\"1.0\"?>", Root::None, false, false},
        {"<!-- only a comment -->", Root::None, false, false},
        {"< Talvex_PLX>", Root::None, false, false},
        {"a < b", Root::None, false, false},
        // Text before the first element: no root at the start.
        {"text before <Talvex_PLX/>", Root::None, false, false},
        {"<!-- unclosed <html>", Root::None, false, false},
        // API replies: an empty root, or the root's end tag last; white space may follow.
        {"<Talvex_PLX/>", Root::Api, true, false},
        {"<Talvex_PLX PLXVersion=\"2\" />\r\n", Root::Api, true, false},
        {"\xEF\xBB\xBF<Talvex_PLX/>", Root::Api, true, false},
        {success, Root::Api, true, false},
        {success + " \r\n\t", Root::Api, true, false},
        {"<Talvex_PLX><Response/></Talvex_PLX \n>", Root::Api, true, false},
        {"\xEF\xBB\xBF <?xml version='1.0'?><!-- c --><?pi x?>\n" + success, Root::Api, true,
         false},
        {"<a:Talvex_PLX xmlns:a=\"urn:a\"><a:Response/></a:Talvex_PLX>", Root::Api, true, false},
        {"<Talvex_PLX a=\"/>\" b='>'></Talvex_PLX>", Root::Api, true, false},
        // Not ended by the root.
        {"<Talvex_PLX><Response Status=\"Success\"/>", Root::Api, false, false},
        {"<Talvex_PLX>", Root::Api, false, false},
        {"<Talvex_PLX", Root::Api, false, false},
        {"<Talvex_PLX a=\"x>", Root::Api, false, false},
        {success + "x", Root::Api, false, false},
        {success + "<!-- after -->", Root::Api, false, false},
        {success + "<Talvex_PLX/>", Root::Api, false, false},
        {"<Talvex_PLX/><Talvex_PLX/>", Root::Api, false, false},
        {"<Talvex_PLX/></Talvex_PLX>", Root::Api, false, false},
        {"<Talvex_PLX><Response/></talvex_plx>", Root::Api, false, false},
        {"<a:Talvex_PLX xmlns:a=\"urn:a\"></b:Talvex_PLX>", Root::Api, false, false},
        {"<a:Talvex_PLX xmlns:a=\"urn:a\"></Talvex_PLX>", Root::Api, false, false},
        {"<Talvex_PLX></ Talvex_PLX>", Root::Api, false, false},
        {"<Talvex_PLX>" + std::string(1, '\0'), Root::Api, false, false},
        // Other roots, ended or not.
        {"<talvex_plx/>", Root::Element, true, false},
        {"<Talvex_PLXX/>", Root::Element, true, false},
        {"<Response Status=\"Failure\" ErrorCode=\"1201\"/>", Root::Element, true, false},
        {"<h1>502 Bad Gateway</h1>", Root::Element, true, false},
        {"<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
         "<soap:Fault><faultcode>soap:Server</faultcode></soap:Fault></soap:Body>"
         "</soap:Envelope>",
         Root::Element, true, false},
        {"<HTML>", Root::Html, false, false},
        {"<html lang=\"en\">", Root::Html, false, false},
        {"<Html/>", Root::Html, true, false},
        {"<x:html xmlns:x=\"urn:x\">", Root::Html, false, false},
        {"<HTMLX>", Root::Element, false, false},
        {"<htm>", Root::Element, false, false},
        {"<!DOCTYPE html>\n<html><body>Proxy error</body></html>", Root::Html, true, true},
        {"\xEF\xBB\xBF <?xml version='1.0'?><!-- c --><?pi x?>\n<html/>", Root::Html, true, false},
        {"<Talvex_PLX><html/></Talvex_PLX>", Root::Api, true, false},
        // Declarations in the prolog, an internal subset with markup in it.
        {"<!DOCTYPE x [<!ENTITY e \"<html>\">]><Talvex_PLX/>", Root::Api, true, true},
        {"<!DOCTYPE x SYSTEM \"a>b\"><HTML/>", Root::Html, true, true},
        {"<!-- c --><!DOCTYPE Talvex_PLX [<!ATTLIST Response Status CDATA \"Failure\">]>" + success,
         Root::Api, true, true},
        {"<!DOCTYPE x", Root::None, false, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const PLXParseXMLResponse::ReplyShape shape =
            PLXParseXMLResponse::LookAtReply(cases[i].text);
        EXPECT_EQ(shape.root, cases[i].root) << "case " << i;
        EXPECT_EQ(PLXParseXMLResponse::FindReplyRoot(cases[i].text), cases[i].root) << "case " << i;
        EXPECT_EQ(shape.rootEnded, cases[i].ended) << "case " << i;
        EXPECT_EQ(shape.prologDeclaration, cases[i].declaration) << "case " << i;
    }
}

// The root's start tag with values after pad blanks, at every alignment of its bytes, is read
// to its own '>': it ends before "></Talvex_PLX>" or with "/>", not where a value stays open
// (" d=\"..." or openEnding(pad)) or where "/>x" follows.
template <typename OpenEnding>
void expectStartTagReadToItsEnd(const std::string& values, OpenEnding openEnding) {
    for (std::size_t pad = 0; pad < 80; ++pad) {
        const std::string start = "<Talvex_PLX" + std::string(pad, ' ') + values;
        const struct {
            std::string text;
            bool ended;
        } cases[] = {
            {start + "></Talvex_PLX>", true},
            {start + std::string(pad % 7, ' ') + "/>", true},
            {start + " d=\"></Talvex_PLX>", false},  // the value stays open
            {start + openEnding(pad), false},
            {start + "/>x", false},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(PLXParseXMLResponse::LookAtReply(c.text).rootEnded, c.ended)
                << "pad " << pad << ": " << c.text;
        }
    }
}

// Quoted values that hold '>' and the other quote.
TEST(PLXParseXMLResponseTest, StartTagReadToItsEndAtEveryAlignment) {
    expectStartTagReadToItsEnd(" a=\"x>'y\" b='>\"z' c=\"\"",
                               [](std::size_t) { return std::string(" d='/>"); });
}

// Double quotes alone in the tag: '>' and "/>" inside a value, values that cross a 32-byte
// look.
TEST(PLXParseXMLResponseTest, DoubleQuotedStartTagReadToItsEndAtEveryAlignment) {
    expectStartTagReadToItsEnd(
        " a=\"x>y\" b=\"/>" + std::string(40, 'v') + "\" c=\"\"",
        [](std::size_t pad) { return " d=\"" + std::string(pad, '>') + "/>"; });
}

// The parser's answers from that look: an API reply needs the root, its end and no document
// type; a document type sends the reply to the reader, which refuses it.
TEST(PLXParseXMLResponseTest, ApiReplyByItsStartAndEnd) {
    const struct {
        std::string reply;
        bool api;
        bool readerFailed;
        std::string rootName;
    } cases[] = {
        {"<Talvex_PLX><Response Status=\"Success\"/></Talvex_PLX>", true, false, "Talvex_PLX"},
        {"<a:Talvex_PLX xmlns:a=\"urn:a\"/>", true, false, "a:Talvex_PLX"},
        {"<Talvex_PLX><Response Status=\"Success\"/>", false, false, "Talvex_PLX"},
        {"<Talvex_PLX><Response Status=\"Failed\"/>", false, true, "Talvex_PLX"},
        {"<h1>502 Bad Gateway</h1>", false, false, "h1"},
        {"<Response Status=\"Failure\" ErrorCode=\"1201\"/>", false, false, "Response"},
        {"<!DOCTYPE Talvex_PLX [<!ATTLIST Response Status CDATA \"Failure\" ErrorCode CDATA "
         "\"1201\">]><Talvex_PLX><Response/></Talvex_PLX>",
         false, true, "Talvex_PLX"},
        {"<" + std::string(300, 'n') + "/>", false, false, std::string(200, 'n')},
        {"", false, false, ""},
    };
    PLXParseXMLResponse parser("server");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        parser.Parse(cases[i].reply);
        EXPECT_EQ(parser.IsApiReply(), cases[i].api) << "case " << i;
        EXPECT_EQ(parser.ReaderFailed(), cases[i].readerFailed) << "case " << i;
        EXPECT_EQ(parser.GetRootName(), cases[i].rootName) << "case " << i;
    }
}

// A reply the reader runs over and cannot read whole is told apart from one it read, with
// the reader's reason; what it recorded before it stopped stays readable.
TEST(PLXParseXMLResponseTest, ReaderFailureAndItsReason) {
    const std::string refusal =
        "<Talvex_PLX><Response Status=\"Failed\" ErrorCode=\"1314\" Message=\"password\"/>";
    const struct {
        std::string reply;
        bool failed;
        std::string reason;  // the start of GetReadFailure
        std::string code;
    } cases[] = {
        {refusal + "</Talvex_PLX>", false, "", "1314"},
        {refusal, true, "no element found at line 1, column", "1314"},
        {refusal + "<Response", true, "unclosed token at line 1", "1314"},
        {"<Talvex_PLX><Response Status=\"Failed\" ErrorCode=\"1314\"", true, "unclosed token", ""},
        {"<!DOCTYPE Talvex_PLX>" + refusal + "</Talvex_PLX>", true,
         "document type declarations are not allowed", ""},
        {"<a Status='Failed'></b>", true, "mismatched tag at line 1, column ", ""},
        // Not run at all: nothing failed.
        {"<a Status='Success'></b>", false, "", ""},
    };
    PLXParseXMLResponse parser("server");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        parser.Parse(cases[i].reply);
        EXPECT_EQ(parser.ReaderFailed(), cases[i].failed) << "case " << i;
        EXPECT_EQ(parser.GetReadFailure().substr(0, cases[i].reason.size()), cases[i].reason)
            << "case " << i << ": " << parser.GetReadFailure();
        EXPECT_EQ(parser.GetReadFailure().empty(), !cases[i].failed) << "case " << i;
        std::string path;
        EXPECT_EQ(parser.GetFirstErrorCode(path), cases[i].code) << "case " << i;
        EXPECT_TRUE(parser.HasElement()) << "case " << i;
    }
    parser.Parse(" ");
    EXPECT_FALSE(parser.HasElement());
    EXPECT_FALSE(parser.ReaderFailed());
}

TEST(PLXParseXMLResponseTest, EachReplyStartsFromAnEmptyRecord) {
    PLXParseXMLResponse parser("server");
    const std::string failed =
        "<Talvex_PLX PLXVersion=\"2.0\"><Response Status=\"Failed\" ErrorCode=\"1\"/>"
        "<Response><ImportBatchStatus BatchStatId=\"77\"/></Response></Talvex_PLX>";
    expectAnswers(ask(parser, failed), {1, false, "1", "", "Talvex_PLX.Response"}, 0);
    // A success reply is not parsed, yet the earlier answers are gone.
    expectAnswers(ask(parser, "<Talvex_PLX><Response Status=\"Success\"/></Talvex_PLX>"),
                  {0, false, "", "", kUntouched}, 1);
    expectAnswers(ask(parser, "<HTML Status=\"x\"><BODY/></HTML>"), {0, true, "", "", kUntouched},
                  2);
    expectAnswers(ask(parser, ""), {0, false, "", "", kUntouched}, 3);
    expectAnswers(ask(parser, failed), {1, false, "1", "", "Talvex_PLX.Response"}, 4);
    expectAnswers(ask(parser, "<Talvex_PLX><Response Status=\"Failed\"/></Talvex_PLX>"),
                  {1, false, "", "", kUntouched}, 5);
    // The batch status id and version outlive the replies that carried them.
    EXPECT_EQ(parser.contentHandlerForTesting().GetBatchStatusId(), "77");
    EXPECT_EQ(parser.contentHandlerForTesting().GetPLXVersion(), "2.0");
}

// A reply cut at any byte gives 0; the first error stays readable once its start tag was
// complete before the cut.
TEST(PLXParseXMLResponseTest, CutOffRepliesKeepWhatWasRecorded) {
    const std::string reply =
        "<Talvex_PLX><Response Status=\"Failed\"><Error ErrorCode=\"1314\" Message=\"Locked\"/>"
        "<Error ErrorCode=\"2\"/></Response><Response Status=\"Failed\"/></Talvex_PLX>";
    const std::size_t firstErrorEnd = reply.find("/>") + 2;
    PLXParseXMLResponse parser("server");
    ASSERT_EQ(parser.Parse(reply), 2);
    for (std::size_t cut = 0; cut < reply.size(); ++cut) {
        const Answers got = ask(parser, reply.substr(0, cut));
        EXPECT_EQ(got.result, 0) << "case " << cut;
        EXPECT_FALSE(got.html) << "case " << cut;
        if (cut >= firstErrorEnd) {
            EXPECT_EQ(got.code, "1314") << "case " << cut;
            EXPECT_EQ(got.message, "Locked") << "case " << cut;
            EXPECT_EQ(got.path, "Talvex_PLX.Response.Error") << "case " << cut;
        } else {
            EXPECT_EQ(got.code, "") << "case " << cut;
            EXPECT_EQ(got.path, kUntouched) << "case " << cut;
        }
    }
}

TEST(PLXParseXMLResponseTest, ParsingShowsNothing) {
    PLXParseXMLResponse parser("server");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    parser.Parse("<Talvex_PLX><Response Status=\"Failed\">text<Error Message=\"m\"/></Response>");
    parser.Parse(
        "<Talvex_PLX><Response Status=\"Failed\"><Error ErrorCode=\"1\"/></Response>"
        "</Talvex_PLX>");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// --- construction through a reader of the test's own ------------------------------------

struct Plan {
    HRESULT create = S_OK;
    HRESULT putContent = S_OK;
    HRESULT putError = S_OK;
    HRESULT parse = S_OK;
};
Plan plan;
int liveReaders = 0;
int putContentCalls = 0;
int putErrorCalls = 0;
int handlersAliveAtRelease = 0;

class FakeReader final : public ISAXXMLReader {
  public:
    FakeReader() { ++liveReaders; }
    HRESULT QueryInterface(REFIID, void** o) override {
        *o = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override {
        if (--refs != 0) {
            return refs;
        }
        // The handlers must still exist when the reader goes (the sanitizer build reports
        // a use after free otherwise).
        void* o = nullptr;
        if (content != nullptr && content->QueryInterface(IID_IUnknown, &o) == S_OK) {
            ++handlersAliveAtRelease;
        }
        if (errors != nullptr && errors->QueryInterface(IID_IUnknown, &o) == S_OK) {
            ++handlersAliveAtRelease;
        }
        --liveReaders;
        delete this;
        return 0;
    }
    HRESULT getContentHandler(ISAXContentHandler** h) override {
        *h = content;
        return S_OK;
    }
    HRESULT putContentHandler(ISAXContentHandler* h) override {
        ++putContentCalls;
        content = h;
        return plan.putContent;
    }
    HRESULT getErrorHandler(ISAXErrorHandler** h) override {
        *h = errors;
        return S_OK;
    }
    HRESULT putErrorHandler(ISAXErrorHandler* h) override {
        ++putErrorCalls;
        errors = h;
        return plan.putError;
    }
    HRESULT parse(const char16_t*, std::size_t) override { return plan.parse; }

  private:
    ULONG refs = 1;
    ISAXContentHandler* content = nullptr;
    ISAXErrorHandler* errors = nullptr;
};

HRESULT fakeFactory(ISAXXMLReader** reader) {
    if (FAILED(plan.create)) {
        *reader = nullptr;
        return plan.create;
    }
    *reader = new FakeReader();
    return plan.create;
}

struct Box {
    std::u16string text;
    std::u16string caption;
    uint32_t style;
    int32_t flag;
};

void recordBox(const char16_t* text, const char16_t* caption, uint32_t style, int32_t flag,
               void* user) {
    static_cast<std::vector<Box>*>(user)->push_back({text, caption, style, flag});
}

class PLXParseXMLResponseConstructionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _setTextMsg(565, "The XML reader is not available.");
        _setMessageBoxSink(&recordBox, &boxes);
        plxtest::setSaxReaderFactory(&fakeFactory);
        liveReaders = putContentCalls = putErrorCalls = handlersAliveAtRelease = 0;
    }
    void TearDown() override {
        plxtest::setSaxReaderFactory(nullptr);
        _setMessageBoxSink(nullptr, nullptr);
        _setTextMsg(565, nullptr);
    }
    std::vector<Box> boxes;
};

TEST_F(PLXParseXMLResponseConstructionTest, FailuresGiveResponseDomIsNull) {
    const struct {
        Plan plan;
        bool box;
        int contentPuts;
        int errorPuts;
    } cases[] = {
        {{E_FAIL, S_OK, S_OK}, true, 0, 0},
        {{E_OUTOFMEMORY, S_OK, S_OK}, true, 0, 0},
        // A positive result fails too, without a message box.
        {{S_FALSE, S_OK, S_OK}, false, 0, 0},
        {{S_OK, E_FAIL, S_OK}, false, 1, 0},
        {{S_OK, S_FALSE, S_OK}, false, 1, 0},
        {{S_OK, S_OK, E_FAIL}, false, 1, 1},
        {{S_OK, S_OK, S_FALSE}, false, 1, 1},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        plan = cases[i].plan;
        boxes.clear();
        liveReaders = putContentCalls = putErrorCalls = 0;
        std::string what;
        try {
            PLXParseXMLResponse parser("server");
            ADD_FAILURE() << "constructed, case " << i;
        } catch (const PLXError& e) {
            what = e.what();
        }
        EXPECT_EQ(what, "Response DOM is NULL") << "case " << i;
        EXPECT_EQ(liveReaders, 0) << "case " << i;
        EXPECT_EQ(putContentCalls, cases[i].contentPuts) << "case " << i;
        EXPECT_EQ(putErrorCalls, cases[i].errorPuts) << "case " << i;
        if (cases[i].box) {
            ASSERT_EQ(boxes.size(), 1u) << "case " << i;
            EXPECT_EQ(boxes[0].text, u"The XML reader is not available.") << "case " << i;
            EXPECT_EQ(boxes[0].caption, u"PLXParseXMLResponse") << "case " << i;
            EXPECT_EQ(boxes[0].style, 16u) << "case " << i;
            EXPECT_EQ(boxes[0].flag, 1) << "case " << i;
        } else {
            EXPECT_TRUE(boxes.empty()) << "case " << i;
        }
    }
}

HRESULT successWithoutReader(ISAXXMLReader** reader) {
    *reader = nullptr;
    return S_OK;
}

TEST_F(PLXParseXMLResponseConstructionTest, SuccessWithoutAReaderFailsConstruction) {
    plxtest::setSaxReaderFactory(&successWithoutReader);
    std::string what;
    try {
        PLXParseXMLResponse parser("server");
        ADD_FAILURE() << "constructed without a reader";
    } catch (const PLXError& e) {
        what = e.what();
    }
    EXPECT_EQ(what, "Response DOM is NULL");
    EXPECT_EQ(boxes.size(), 1u);  // the same failure as a reader that cannot be created
}

TEST_F(PLXParseXMLResponseConstructionTest, TheReaderIsReleasedBeforeTheHandlersAreDestroyed) {
    plan = Plan{};
    {
        PLXParseXMLResponse parser("server");
        EXPECT_EQ(liveReaders, 1);
        EXPECT_EQ(putContentCalls, 1);
        EXPECT_EQ(putErrorCalls, 1);
        // The fake reader reports success without calling back: no failed responses.
        EXPECT_EQ(parser.Parse("<Talvex_PLX><Response Status=\"Failed\"/></Talvex_PLX>"), 0);
    }
    EXPECT_EQ(liveReaders, 0);
    EXPECT_EQ(handlersAliveAtRelease, 2);
    EXPECT_TRUE(boxes.empty());
}

// A reader that ran out of memory read only part of the reply: the record could miss the
// error that refuses it, so the parse raises instead of answering.
TEST_F(PLXParseXMLResponseConstructionTest, AReaderOutOfMemoryRaisesBadAlloc) {
    plan = Plan{};
    PLXParseXMLResponse parser("server");
    const std::string failed = "<Talvex_PLX><Response Status=\"Failed\"/></Talvex_PLX>";
    plan.parse = E_OUTOFMEMORY;
    EXPECT_THROW(parser.Parse(failed), std::bad_alloc);
    // Other failures of the reader are a reply that could not be read.
    plan.parse = SAX_E_NOT_WELL_FORMED;
    EXPECT_EQ(parser.Parse(failed), 0);
    plan.parse = S_OK;
    EXPECT_EQ(parser.Parse(failed), 0);
}

TEST(PLXParseXMLResponseTest, TheRealReaderIsCreatedWithoutAMessageBox) {
    std::vector<Box> boxes;
    _setMessageBoxSink(&recordBox, &boxes);
    {
        PLXParseXMLResponse parser("server");
        EXPECT_EQ(parser.Parse("<Talvex_PLX><Response Status=\"Failed\"/></Talvex_PLX>"), 1);
    }
    _setMessageBoxSink(nullptr, nullptr);
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
