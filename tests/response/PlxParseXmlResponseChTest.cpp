#include "response/PlxParseXmlResponseCh.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/ExpatSaxReader.h"
#include "platform/Utf.h"
#include "response/Trace.h"
#include "zebtext/zebtext.h"

namespace {

// Text 329 with a recognisable form, so that notes can be compared exactly.
class PlxParseXmlResponseChTest : public ::testing::Test {
  protected:
    void SetUp() override { _setTextMsg(329, "NOTE[%s]"); }
    void TearDown() override { _setTextMsg(329, nullptr); }
};

// A handler fed by the real reader, its record emptied before each document as the parse
// driver does.
struct Driven {
    PlxParseXmlResponseCh handler;
    platform::ExpatSaxReader* reader = platform::ExpatSaxReader::create();

    Driven() { reader->putContentHandler(&handler); }
    ~Driven() { reader->Release(); }

    // resetFirst false: the record is left as the previous document left it.
    HRESULT parse(const std::string& xml, bool resetFirst = true) {
        if (resetFirst) {
            handler.ResetRecord();
        }
        const std::u16string text = platform::utf8ToUtf16(xml);
        return reader->parse(text.data(), text.size());
    }
};

struct Entry {
    std::uint32_t ordinal;
    std::string code;
    std::string message;
    std::string path;
    bool operator==(const Entry& o) const {
        return ordinal == o.ordinal && code == o.code && message == o.message && path == o.path;
    }
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "{" << e.ordinal << ", " << e.code << ", " << e.message << ", " << e.path << "}";
}

std::vector<Entry> entriesOf(const PlxParseXmlResponseCh& h) {
    std::vector<Entry> out;
    for (const auto& [ordinal, node] : h.GetErrorEntries()) {
        out.push_back(
            {ordinal, node.GetErrorCode(), node.GetErrorMessage(), node.GetElementPath()});
    }
    return out;
}

std::vector<std::pair<std::uint32_t, std::string>> notesOf(const PlxParseXmlResponseCh& h) {
    return {h.GetErrorNotes().begin(), h.GetErrorNotes().end()};
}

const std::string R = "Talvex_PLX.Response";

TEST_F(PlxParseXmlResponseChTest, ReplyVocabulary) {
    struct Case {
        Case(std::string xml, std::vector<std::uint32_t> failed, std::vector<Entry> entries,
             std::vector<std::pair<std::uint32_t, std::string>> notes = {}, bool html = false)
            : xml(std::move(xml)),
              failed(std::move(failed)),
              entries(std::move(entries)),
              notes(std::move(notes)),
              html(html) {}
        std::string xml;
        std::vector<std::uint32_t> failed;
        std::vector<Entry> entries;
        std::vector<std::pair<std::uint32_t, std::string>> notes;
        bool html;
    };
    const std::vector<Case> cases = {
        // 0: the error attributes count whatever their order around the failing status.
        {"<Talvex_PLX><Response ErrorCode=\"1\" Status=\"Failed\" Message=\"m\"/>"
         "<Response Message=\"n\" ErrorCode=\"2\" Status=\"Failed\"/></Talvex_PLX>",
         {0, 1},
         {{0, "1", "m", R}, {1, "2", "n", R}}},
        // 1: after it as well.
        {"<Talvex_PLX><Response Status=\"Failed\" ErrorCode=\"1314\" Message=\"m\" "
         "PropertyName=\"p\" PropertyValue=\"v\"/></Talvex_PLX>",
         {0},
         {{0, "1314", "m", R}}},
        // 2: "success" in lower case is a failure; so is an empty status.
        {"<Talvex_PLX><Response Status=\"success\" ErrorCode=\"5\"/>"
         "<Response Status=\"\" ErrorCode=\"6\"/></Talvex_PLX>",
         {0, 1},
         {{0, "5", "", R}, {1, "6", "", R}}},
        // 3: prefixes play no part, on elements or attributes.
        {"<p:Talvex_PLX xmlns:p=\"urn:x\"><p:Response p:Status=\"Failed\">"
         "<p:Error p:ErrorCode=\"7\" Message=\"x\"/></p:Response></p:Talvex_PLX>",
         {0},
         {{0, "7", "x", R + ".Error"}}},
        // 4: a later attribute of the same local name overwrites.
        {"<Talvex_PLX xmlns:a=\"urn:a\" xmlns:b=\"urn:b\"><Response Status=\"Failed\" "
         "a:ErrorCode=\"1\" b:ErrorCode=\"2\"/></Talvex_PLX>",
         {0},
         {{0, "2", "", R}}},
        // 5: "html" in lower case is not an HTML reply.
        {"<html><body/></html>", {}, {}, {}, false},
        // 6: "HTML" is, and nothing else is recorded.
        {"<HTML><BODY Status=\"Failed\" ErrorCode=\"1\"/></HTML>", {}, {}, {}, true},
        // 7: "HTML" below the root is not.
        {"<Talvex_PLX><HTML/></Talvex_PLX>", {}, {}, {}, false},
        // 8: a "Talvex_PLX" below the root empties nothing.
        {"<Talvex_PLX><Response Status=\"Failed\" ErrorCode=\"1\"/><Talvex_PLX/>"
         "<Response><Talvex_PLX/></Response></Talvex_PLX>",
         {0},
         {{0, "1", "", R}}},
        // 9: two errors of one response, in document order under one ordinal.
        {"<Talvex_PLX><Response Status=\"Failed\"><Error ErrorCode=\"2\" Message=\"b\"/>"
         "<Error ErrorCode=\"1\" Message=\"a\"/></Response></Talvex_PLX>",
         {0},
         {{0, "2", "b", R + ".Error"}, {0, "1", "a", R + ".Error"}}},
        // 10: the detail-error paths: anything whose path contains
        // "Talvex_PLX.Response.Error.DetailErrors.Error", and nothing else.
        {"<Talvex_PLX><Response Status=\"Failed\"><Error><DetailErrors>"
         "<Error ErrorCode=\"d1\"><Error ErrorCode=\"d2\"><Deeper ErrorCode=\"d3\"/></Error>"
         "</Error><ErrorX ErrorCode=\"d4\"/><Other ErrorCode=\"no1\"/></DetailErrors>"
         "<Sub ErrorCode=\"no2\"/></Error><DetailErrors><Error ErrorCode=\"no3\"/></DetailErrors>"
         "<Info ErrorCode=\"no4\"/></Response></Talvex_PLX>",
         {0},
         {{0, "d1", "", R + ".Error.DetailErrors.Error"},
          {0, "d2", "", R + ".Error.DetailErrors.Error.Error"},
          {0, "d3", "", R + ".Error.DetailErrors.Error.Error.Deeper"},
          {0, "d4", "", R + ".Error.DetailErrors.ErrorX"}}},
        // 11: error attributes of a successful response are not recorded.
        {"<Talvex_PLX><Response Status=\"Success\" ErrorCode=\"1\" Message=\"m\">"
         "<Error ErrorCode=\"2\" Message=\"n\"/></Response></Talvex_PLX>",
         {},
         {}},
        // 12: a message without a code gives a note and no entry; attributes without either
        // give neither.
        {"<Talvex_PLX><Response Status=\"Failed\"><Error Message=\"only text\"/>"
         "<Error PropertyName=\"p\"/></Response></Talvex_PLX>",
         {0},
         {},
         {{0, "NOTE[only text]"}}},
        // 13: ordinals count responses; the failed mark ends with its response.
        {"<Talvex_PLX><Response Status=\"Success\"/><Response Status=\"Failed\"/>"
         "<Response><Error ErrorCode=\"x\"/></Response><Response Status=\"Bad\">"
         "<Error ErrorCode=\"9\"/></Response></Talvex_PLX>",
         {1, 3},
         {{3, "9", "", R + ".Error"}}},
        // 14: a root other than "Talvex_PLX" records no responses.
        {"<Response Status=\"Failed\" ErrorCode=\"1\"/>", {}, {}},
        // 15: non-ASCII values come through as UTF-8.
        {"<Talvex_PLX><Response Status=\"Failed\" ErrorCode=\"E1\" "
         "Message=\"Gr\xC3\xB6\xC3\x9F\x65 &lt;\xE2\x82\xAC&gt;\"/></Talvex_PLX>",
         {0},
         {{0, "E1", "Gr\xC3\xB6\xC3\x9F\x65 <\xE2\x82\xAC>", R}}},
        // 16: the status and error attributes may sit on the response and its children.
        {"<Talvex_PLX><Response Status=\"Failed\" ErrorCode=\"r\" Message=\"on response\">"
         "<Error ErrorCode=\"e\"/><Error><DetailErrors><Error ErrorCode=\"d\"/></DetailErrors>"
         "</Error></Response></Talvex_PLX>",
         {0},
         {{0, "r", "on response", R},
          {0, "e", "", R + ".Error"},
          {0, "d", "", R + ".Error.DetailErrors.Error"}}},
    };
    Driven d;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(d.parse(c.xml), S_OK) << "case " << i;
        EXPECT_EQ(d.handler.GetFailedResponses(), c.failed) << "case " << i;
        EXPECT_EQ(entriesOf(d.handler), c.entries) << "case " << i;
        EXPECT_EQ(notesOf(d.handler), c.notes) << "case " << i;
        EXPECT_EQ(d.handler.IsHTML(), c.html) << "case " << i;
        EXPECT_EQ(d.handler.GetElementPath(), "") << "case " << i;
    }
}

TEST_F(PlxParseXmlResponseChTest, ReadOperations) {
    Driven d;
    EXPECT_EQ(d.handler.GetFirstFailedResponse(), 0xFFFFFFFFu);
    EXPECT_TRUE(d.handler.GetErrorNode(0).IsEmpty());
    ASSERT_EQ(d.parse("<Talvex_PLX><Response/><Response Status=\"F\"><Error ErrorCode=\"1\"/>"
                      "<Error ErrorCode=\"2\"/><Error ErrorCode=\"3\"/></Response>"
                      "<Response Status=\"F\" ErrorCode=\"4\"/></Talvex_PLX>"),
              S_OK);
    EXPECT_EQ(d.handler.GetFailedResponseCount(), 2u);
    EXPECT_EQ(d.handler.GetFirstFailedResponse(), 1u);
    // The first of several entries with the same ordinal.
    const ErrorNode first = d.handler.GetErrorNode(1);
    EXPECT_FALSE(first.IsEmpty());
    EXPECT_EQ(first.GetErrorCode(), "1");
    EXPECT_EQ(d.handler.GetErrorNode(2).GetErrorCode(), "4");
    EXPECT_TRUE(d.handler.GetErrorNode(0).IsEmpty());
    EXPECT_TRUE(d.handler.GetErrorNode(3).IsEmpty());
}

// Entries of earlier replies are reused for later ones: a handler that parsed other replies
// first records exactly what a fresh one records.
TEST_F(PlxParseXmlResponseChTest, LaterRepliesRecordWhatAFreshHandlerRecords) {
    const auto errors = [](int count, const std::string& message) {
        std::string xml = "<Talvex_PLX><Response Status=\"F\">";
        for (int i = 0; i < count; ++i) {
            xml += "<Error ErrorCode=\"" + std::to_string(i) + "\" Message=\"" + message +
                   std::to_string(i) + "\" PropertyName=\"p\"/>";
        }
        return xml + "</Response><Response Status=\"F\" ErrorCode=\"x\"/></Talvex_PLX>";
    };
    const std::vector<std::string> replies = {
        errors(300, std::string(300, 'L')),  // too large to be kept for reuse
        errors(200, "message "),
        errors(3, "m"),
        errors(250, ""),
        "<Talvex_PLX><Response Status=\"F\" Message=\"only a note\"/></Talvex_PLX>",
        errors(5, "again "),
    };
    Driven d;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        Driven fresh;
        ASSERT_EQ(fresh.parse(replies[i]), S_OK) << "reply " << i;
        ASSERT_EQ(d.parse(replies[i]), S_OK) << "reply " << i;
        EXPECT_EQ(entriesOf(d.handler), entriesOf(fresh.handler)) << "reply " << i;
        EXPECT_EQ(notesOf(d.handler), notesOf(fresh.handler)) << "reply " << i;
    }
    EXPECT_EQ(entriesOf(d.handler).size(), 6u);
    EXPECT_EQ(entriesOf(d.handler).back(), (Entry{1, "x", "", R}));
}

TEST_F(PlxParseXmlResponseChTest, TheRootElementEmptiesTheRecordAsResetRecordDoes) {
    Driven d;
    const std::string failed =
        "<Talvex_PLX><Response Status=\"F\" ErrorCode=\"7\" Message=\"m\"/></Talvex_PLX>";
    // A handler that saw an HTML page and then, without ResetRecord, a reply: the record
    // describes the reply alone, the HTML mark included.
    ASSERT_EQ(d.parse("<HTML><BODY Status=\"F\"/></HTML>"), S_OK);
    EXPECT_TRUE(d.handler.IsHTML());
    ASSERT_EQ(d.parse(failed, false), S_OK);
    EXPECT_FALSE(d.handler.IsHTML());
    EXPECT_EQ(d.handler.GetFailedResponses(), std::vector<std::uint32_t>{0});
    EXPECT_EQ(entriesOf(d.handler), (std::vector<Entry>{{0, "7", "m", R}}));
    // A second root after an HTML page is not reached: the reader stops at it, and the
    // mark stays as the page set it.
    EXPECT_NE(d.parse("<HTML/>" + failed), S_OK);
    EXPECT_TRUE(d.handler.IsHTML());
    EXPECT_TRUE(d.handler.GetFailedResponses().empty());
}

TEST_F(PlxParseXmlResponseChTest, BatchStatusIdAndVersionAreKeptAcrossReplies) {
    Driven d;
    ASSERT_EQ(d.parse("<Talvex_PLX PLXVersion=\"3.1\"><Response Status=\"Success\">"
                      "<ImportBatchStatus BatchStatId=\"42\"/></Response></Talvex_PLX>"),
              S_OK);
    EXPECT_EQ(d.handler.GetPLXVersion(), "3.1");
    EXPECT_EQ(d.handler.GetBatchStatusId(), "42");
    // Elsewhere the same attributes mean nothing.
    ASSERT_EQ(
        d.parse("<Talvex_PLX><Response PLXVersion=\"9\"><X BatchStatId=\"7\"/>"
                "<ImportBatchStatus><ImportBatchStatus BatchStatId=\"8\"/></ImportBatchStatus>"
                "</Response></Talvex_PLX>"),
        S_OK);
    EXPECT_EQ(d.handler.GetPLXVersion(), "3.1");
    EXPECT_EQ(d.handler.GetBatchStatusId(), "42");
    ASSERT_EQ(d.parse("<Talvex_PLX PLXVersion=\"4\"><Response><ImportBatchStatus BatchStatId=\"\"/>"
                      "</Response></Talvex_PLX>"),
              S_OK);
    EXPECT_EQ(d.handler.GetPLXVersion(), "4");
    EXPECT_EQ(d.handler.GetBatchStatusId(), "");
}

TEST_F(PlxParseXmlResponseChTest, SievelistValuesGoToAttachedListsOnly) {
    const std::string xml =
        "<Talvex_PLX><Response Status=\"Success\"><SievelistQuery SievelistQueryName=\"q1\" "
        "VisibilityCode=\"v1\"/><SievelistQuery VisibilityCode=\"v2\"/></Response>"
        "<SievelistQuery SievelistQueryName=\"outside\"/></Talvex_PLX>";
    Driven d;
    EXPECT_EQ(d.parse(xml), S_OK);
    std::vector<std::string> names;
    std::vector<std::string> codes;
    d.handler.AttachSievelistLists(&names, &codes);
    EXPECT_EQ(d.parse(xml), S_OK);
    EXPECT_EQ(names, std::vector<std::string>{"q1"});
    EXPECT_EQ(codes, (std::vector<std::string>{"v1", "v2"}));
    d.handler.AttachSievelistLists(nullptr, nullptr);
    EXPECT_EQ(d.parse(xml), S_OK);
    EXPECT_EQ(names.size(), 1u);
}

// A document cut anywhere keeps what came before the cut, in document order; the failed
// mark it leaves lasts only until the next document starts.
TEST_F(PlxParseXmlResponseChTest, CutAtEveryBytePositionKeepsWhatWasRecorded) {
    const std::string xml =
        "<Talvex_PLX PLXVersion=\"2\"><Response Status=\"Failed\" ErrorCode=\"1\"/>"
        "<Response Status=\"Failed\"><Error ErrorCode=\"2\" Message=\"two\"/>"
        "<Error Message=\"note\"/><Error><DetailErrors><Error ErrorCode=\"3\"/></DetailErrors>"
        "</Error></Response></Talvex_PLX>";
    Driven d;
    ASSERT_EQ(d.parse(xml), S_OK);
    const std::vector<Entry> whole = entriesOf(d.handler);
    const std::vector<std::uint32_t> wholeFailed = d.handler.GetFailedResponses();
    ASSERT_EQ(whole.size(), 3u);
    for (std::size_t cut = 0; cut < xml.size(); ++cut) {
        EXPECT_NE(d.parse(xml.substr(0, cut)), S_OK) << "case " << cut;
        const std::vector<Entry> got = entriesOf(d.handler);
        ASSERT_LE(got.size(), whole.size()) << "case " << cut;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin())) << "case " << cut;
        const auto& failed = d.handler.GetFailedResponses();
        ASSERT_LE(failed.size(), wholeFailed.size()) << "case " << cut;
        EXPECT_TRUE(std::equal(failed.begin(), failed.end(), wholeFailed.begin()))
            << "case " << cut;
    }
    // Cut inside the second response: the mark is still set...
    const std::size_t inside = xml.find("<Error Message");
    EXPECT_NE(d.parse(xml.substr(0, inside)), S_OK);
    EXPECT_TRUE(d.handler.IsInFailedResponse());
    // ...and gone with the next document: the error code of a response without a status is
    // not collected.
    EXPECT_EQ(d.parse("<Talvex_PLX><Response ErrorCode=\"5\"/></Talvex_PLX>"), S_OK);
    EXPECT_TRUE(entriesOf(d.handler).empty());
    EXPECT_FALSE(d.handler.IsInFailedResponse());
}

TEST_F(PlxParseXmlResponseChTest, HundredThousandNestingLevelsInsideDetailErrors) {
    constexpr int kDepth = 100000;
    std::string xml = "<Talvex_PLX><Response Status=\"Failed\"><Error><DetailErrors>";
    for (int i = 0; i < kDepth; ++i) {
        xml += "<Error>";
    }
    xml += "<Error ErrorCode=\"deep\"/>";
    for (int i = 0; i < kDepth; ++i) {
        xml += "</Error>";
    }
    xml += "</DetailErrors></Error></Response></Talvex_PLX>";
    Driven d;
    ASSERT_EQ(d.parse(xml), S_OK);
    const std::vector<Entry> got = entriesOf(d.handler);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, "deep");
    EXPECT_EQ(got[0].path.size(), R.size() + std::string(".Error.DetailErrors").size() +
                                      (kDepth + 1) * std::string(".Error").size());
    EXPECT_EQ(d.handler.GetElementPath(), "");
}

long peakRssKb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Nested error elements, each with a code: every entry keeps its whole path, so without a
// bound the record would grow with the square of the depth (this reply of about 560 KiB
// would need over a gigabyte). The entries up to the bound are kept, in document order, and
// the parse stops.
TEST_F(PlxParseXmlResponseChTest, NestedErrorEntriesAreBoundedInMemory) {
    constexpr int kDepth = 20000;
    std::string xml = "<Talvex_PLX><Response Status=\"Failed\"><Error><DetailErrors>";
    for (int i = 0; i < kDepth; ++i) {
        xml += "<Error ErrorCode=\"" + std::to_string(i) + "\">";
    }
    for (int i = 0; i < kDepth; ++i) {
        xml += "</Error>";
    }
    xml += "</DetailErrors></Error></Response></Talvex_PLX>";
    const long before = peakRssKb();
    Driven d;
    EXPECT_EQ(d.parse(xml), E_OUTOFMEMORY);
    EXPECT_LT(peakRssKb() - before, 256 * 1024);
    const std::vector<Entry> got = entriesOf(d.handler);
    ASSERT_GT(got.size(), 1000u);
    ASSERT_LT(got.size(), static_cast<std::size_t>(kDepth));
    std::size_t pathBytes = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].code, std::to_string(i)) << "case " << i;
        pathBytes += got[i].path.size();
    }
    EXPECT_EQ(got[0].path, R + ".Error.DetailErrors.Error");
    EXPECT_LE(pathBytes, PlxParseXmlResponseCh::kPathBytesLimit);
    EXPECT_GT(pathBytes + got.back().path.size() + 7, PlxParseXmlResponseCh::kPathBytesLimit);
    // The next reply starts from an empty record and a fresh allowance.
    EXPECT_EQ(d.parse("<Talvex_PLX><Response Status=\"Failed\" ErrorCode=\"9\"/></Talvex_PLX>"),
              S_OK);
    EXPECT_EQ(entriesOf(d.handler), (std::vector<Entry>{{0, "9", "", R}}));
}

TEST_F(PlxParseXmlResponseChTest, ToUTF8) {
    struct Case {
        std::u16string text;
        int length;  // -1: the whole text
        std::string expected;
    };
    const char16_t hi = 0xD800;
    const char16_t lo = 0xDC00;
    const std::vector<Case> cases = {
        {u"", -1, ""},
        {u"Status", -1, "Status"},
        {u"Status", 3, "Sta"},
        {u"Status", 0, ""},
        {u"Status", -5, ""},
        {u"Gr\u00F6\u00DFe \u20AC", -1, "Gr\xC3\xB6\xC3\x9F\x65 \xE2\x82\xAC"},
        {u"\U0001D11E", -1, "\xF0\x9D\x84\x9E"},
        // A pair cut in half by the length is a lone surrogate.
        {u"a\U0001D11E", 2, "a\xC3\xAD\xC2\xA0\xC2\xB4"},
        // Lone surrogates fail the round trip: the whole first encoding is read as
        // Windows-1252 (ED A0 80 -> U+00ED U+00A0 U+20AC, ED B0 80 -> U+00ED U+00B0 U+20AC).
        {std::u16string(u"a") + hi + u"b", -1,
         "a\xC3\xAD\xC2\xA0\xE2\x82\xAC"
         "b"},
        {std::u16string(1, lo), -1, "\xC3\xAD\xC2\xB0\xE2\x82\xAC"},
        {std::u16string(u"\u00E9") + lo + hi, -1,
         "\xC3\x83\xC2\xA9\xC3\xAD\xC2\xB0\xE2\x82\xAC\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const int length =
            cases[i].length == -1 ? static_cast<int>(cases[i].text.size()) : cases[i].length;
        EXPECT_EQ(PlxParseXmlResponseCh::ToUTF8(cases[i].text.data(), length), cases[i].expected)
            << "case " << i;
    }
    EXPECT_EQ(PlxParseXmlResponseCh::ToUTF8(nullptr, 4), "");
}

// Attributes whose calls fail as told.
class ScriptedAttributes final : public ISAXAttributes {
  public:
    struct Attr {
        std::u16string name;
        std::u16string value;
        HRESULT nameResult = S_OK;
        HRESULT valueResult = S_OK;
    };
    std::vector<Attr> attrs;

    HRESULT QueryInterface(REFIID, void** o) override {
        *o = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT getLength(int* n) override {
        *n = static_cast<int>(attrs.size());
        return S_OK;
    }
    HRESULT getURI(int, const char16_t**, int*) override { return E_NOTIMPL; }
    HRESULT getLocalName(int i, const char16_t** n, int* l) override {
        const Attr& a = attrs[static_cast<std::size_t>(i)];
        if (FAILED(a.nameResult)) {
            return a.nameResult;
        }
        *n = a.name.data();
        *l = static_cast<int>(a.name.size());
        return a.nameResult;
    }
    HRESULT getQName(int, const char16_t**, int*) override { return E_NOTIMPL; }
    HRESULT getName(int, const char16_t**, int*, const char16_t**, int*, const char16_t**,
                    int*) override {
        return E_NOTIMPL;
    }
    HRESULT getIndexFromName(const char16_t*, int, const char16_t*, int, int*) override {
        return E_NOTIMPL;
    }
    HRESULT getIndexFromQName(const char16_t*, int, int*) override { return E_NOTIMPL; }
    HRESULT getType(int, const char16_t**, int*) override { return E_NOTIMPL; }
    HRESULT getValue(int i, const char16_t** v, int* l) override {
        const Attr& a = attrs[static_cast<std::size_t>(i)];
        if (FAILED(a.valueResult)) {
            return a.valueResult;
        }
        *v = a.value.data();
        *l = static_cast<int>(a.value.size());
        return a.valueResult;
    }
    HRESULT getValueFromName(const char16_t*, int, const char16_t*, int, const char16_t**,
                             int*) override {
        return E_NOTIMPL;
    }
    HRESULT getValueFromQName(const char16_t*, int, const char16_t**, int*) override {
        return E_NOTIMPL;
    }
};

TEST_F(PlxParseXmlResponseChTest, StartElementReturnsTheLastAttributeCallsResult) {
    const HRESULT bad = E_INVALIDARG;
    struct Case {
        std::vector<ScriptedAttributes::Attr> attrs;
        HRESULT expected;
    };
    const std::vector<Case> cases = {
        {{}, S_OK},
        {{{u"a", u"1"}}, S_OK},
        {{{u"a", u"1", S_OK, bad}}, bad},
        {{{u"a", u"1", bad, S_OK}}, bad},
        {{{u"a", u"1", S_OK, bad}, {u"b", u"2"}}, S_OK},
        {{{u"a", u"1"}, {u"b", u"2", bad, S_OK}}, bad},
        // A name without characters skips the value: the name's result is the last.
        {{{u"a", u"1", S_OK, bad}, {u"", u"2", S_OK, S_OK}}, S_OK},
        {{{u"a", u"1"}, {u"", u"2", S_FALSE, bad}}, S_FALSE},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        PlxParseXmlResponseCh h;
        ScriptedAttributes atts;
        atts.attrs = cases[i].attrs;
        h.startDocument();
        EXPECT_EQ(h.startElement(u"", 0, u"Talvex_PLX", 10, u"Talvex_PLX", 10, &atts),
                  cases[i].expected)
            << "case " << i;
    }
}

class CountingLocator final : public ISAXLocator {
  public:
    int refs = 0;
    HRESULT QueryInterface(REFIID, void** o) override {
        *o = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG Release() override { return static_cast<ULONG>(--refs); }
    HRESULT getColumnNumber(int* c) override {
        *c = 0;
        return S_OK;
    }
    HRESULT getLineNumber(int* l) override {
        *l = 0;
        return S_OK;
    }
    HRESULT getPublicId(const char16_t** id) override {
        *id = u"";
        return S_OK;
    }
    HRESULT getSystemId(const char16_t** id) override {
        *id = u"";
        return S_OK;
    }
};

TEST_F(PlxParseXmlResponseChTest, HoldsOneReferenceToTheLatestLocator) {
    CountingLocator first;
    CountingLocator second;
    {
        PlxParseXmlResponseCh h;
        EXPECT_EQ(h.putDocumentLocator(&first), S_OK);
        EXPECT_EQ(h.putDocumentLocator(&first), S_OK);
        EXPECT_EQ(first.refs, 1);
        EXPECT_EQ(h.putDocumentLocator(&second), S_OK);
        EXPECT_EQ(first.refs, 0);
        EXPECT_EQ(second.refs, 1);
        EXPECT_EQ(h.putDocumentLocator(nullptr), S_OK);
        EXPECT_EQ(second.refs, 1);
    }
    EXPECT_EQ(second.refs, 0);
}

TEST_F(PlxParseXmlResponseChTest, StripLocalName) {
    PlxParseXmlResponseCh h;
    const char16_t* names[] = {u"Talvex_PLX", u"Response", u"Error"};
    for (const char16_t* n : names) {
        const int len = static_cast<int>(std::char_traits<char16_t>::length(n));
        h.startElement(u"", 0, n, len, n, len, nullptr);
    }
    EXPECT_EQ(h.GetElementPath(), "Talvex_PLX.Response.Error");
    EXPECT_TRUE(h.StripLocalName("Error"));
    EXPECT_EQ(h.GetElementPath(), "Talvex_PLX.Response");
    EXPECT_TRUE(h.StripLocalName("Talvex_PLX.Response"));
    EXPECT_EQ(h.GetElementPath(), "");
    // Never below empty.
    EXPECT_TRUE(h.StripLocalName("Longer than the path"));
    EXPECT_EQ(h.GetElementPath(), "");
}

// Names pass through ToUTF8 on the way into the path, and come off it again by the length
// of that same form.
TEST_F(PlxParseXmlResponseChTest, NamesWithLoneSurrogatesKeepThePathConsistent) {
    PlxParseXmlResponseCh h;
    const std::u16string odd = std::u16string(u"E") + char16_t(0xD800);
    h.startDocument();
    h.startElement(u"", 0, u"Talvex_PLX", 10, u"Talvex_PLX", 10, nullptr);
    h.startElement(u"", 0, odd.data(), 2, odd.data(), 2, nullptr);
    EXPECT_EQ(h.GetElementPath(), "Talvex_PLX.E\xC3\xAD\xC2\xA0\xE2\x82\xAC");
    h.startElement(u"", 0, u"\u00E9", 1, u"\u00E9", 1, nullptr);
    EXPECT_EQ(h.GetElementPath(), "Talvex_PLX.E\xC3\xAD\xC2\xA0\xE2\x82\xAC.\xC3\xA9");
    h.endElement(u"", 0, u"\u00E9", 1, u"\u00E9", 1);
    h.endElement(u"", 0, odd.data(), 2, odd.data(), 2);
    EXPECT_EQ(h.GetElementPath(), "Talvex_PLX");
    h.endElement(u"", 0, u"Talvex_PLX", 10, u"Talvex_PLX", 10);
    EXPECT_EQ(h.GetElementPath(), "");
}

TEST_F(PlxParseXmlResponseChTest, TraceProducesNoOutput) {
    static_assert(!kTraceEnabled, "the default build traces nothing");
    Driven d;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    d.parse(
        "<Talvex_PLX><Response Status=\"Failed\">text<Error ErrorCode=\"1\"/>"
        "<Error Message=\"m\"/></Response></Talvex_PLX>");
    d.parse("<Talvex_PLX><Response Status=\"Failed\">cut");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
