#include "platform/ExpatSaxReader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/SaxReaderFactory.h"
#include "platform/Utf.h"
#include "tests/support/Seams.h"

namespace {

using platform::ExpatSaxReader;

std::string u8(const char16_t* text, int length) {
    return platform::utf16ToUtf8(std::u16string_view(text, static_cast<std::size_t>(length)));
}

// Records every callback as a line of text; adjacent character pieces are joined, so the
// record does not depend on how the reader splits text.
class RecordingHandler final : public ISAXContentHandler {
  public:
    std::vector<std::string> events;
    ISAXLocator* locator = nullptr;
    int refs = 0;
    // Called on every startElement with the local name; a failure result stops the parse.
    std::function<HRESULT(const std::string&, ISAXAttributes*)> onStart;
    bool locatorBeforeStart = false;
    int startLine = -1;
    int startColumn = -1;
    int elementCount = 0;

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid == IID_IUnknown || iid == IID_ISAXContentHandler) {
            *object = static_cast<ISAXContentHandler*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG Release() override { return static_cast<ULONG>(--refs); }

    HRESULT putDocumentLocator(ISAXLocator* l) override {
        locator = l;
        events.push_back("locator");
        return S_OK;
    }
    HRESULT startDocument() override {
        locatorBeforeStart = !events.empty() && events.back() == "locator";
        events.push_back("startDocument");
        return S_OK;
    }
    HRESULT endDocument() override {
        events.push_back("endDocument");
        return S_OK;
    }
    HRESULT startPrefixMapping(const char16_t* p, int pl, const char16_t* u, int ul) override {
        events.push_back("prefix(" + u8(p, pl) + "=" + u8(u, ul) + ")");
        return S_OK;
    }
    HRESULT endPrefixMapping(const char16_t* p, int pl) override {
        events.push_back("endPrefix(" + u8(p, pl) + ")");
        return S_OK;
    }
    HRESULT startElement(const char16_t* u, int ul, const char16_t* l, int ll, const char16_t* q,
                         int ql, ISAXAttributes* atts) override {
        ++elementCount;
        if (elementCount > 1000) {  // deep documents: count only
            return onStart ? onStart(u8(l, ll), atts) : S_OK;
        }
        std::string e = "start(" + name(u, ul, l, ll, q, ql);
        int n = -1;
        EXPECT_EQ(atts->getLength(&n), S_OK);
        for (int i = 0; i < n; ++i) {
            const char16_t *au, *al, *aq, *av;
            int aul, all, aql, avl;
            EXPECT_EQ(atts->getURI(i, &au, &aul), S_OK);
            EXPECT_EQ(atts->getLocalName(i, &al, &all), S_OK);
            EXPECT_EQ(atts->getQName(i, &aq, &aql), S_OK);
            EXPECT_EQ(atts->getValue(i, &av, &avl), S_OK);
            e += " " + name(au, aul, al, all, aq, aql) + "=" + u8(av, avl);
        }
        // The UTF-8 companion gives the same local names and values.
        ISAXAttributesUtf8* utf8 = nullptr;
        EXPECT_EQ(atts->QueryInterface(IID_ISAXAttributesUtf8, reinterpret_cast<void**>(&utf8)),
                  S_OK);
        for (int i = 0; utf8 != nullptr && i < n; ++i) {
            const char16_t *al, *av;
            int all, avl;
            atts->getLocalName(i, &al, &all);
            atts->getValue(i, &av, &avl);
            std::string_view l8, v8;
            EXPECT_EQ(utf8->getLocalNameUtf8(i, &l8), S_OK);
            EXPECT_EQ(utf8->getValueUtf8(i, &v8), S_OK);
            EXPECT_EQ(std::string(l8), u8(al, all));
            EXPECT_EQ(std::string(v8), u8(av, avl));
        }
        if (utf8 != nullptr) {
            utf8->Release();
        }
        events.push_back(e + ")");
        if (locator != nullptr && startLine < 0) {
            locator->getLineNumber(&startLine);
            locator->getColumnNumber(&startColumn);
        }
        return onStart ? onStart(u8(l, ll), atts) : S_OK;
    }
    HRESULT endElement(const char16_t* u, int ul, const char16_t* l, int ll, const char16_t* q,
                       int ql) override {
        if (elementCount > 1000) {
            return S_OK;
        }
        events.push_back("end(" + name(u, ul, l, ll, q, ql) + ")");
        return S_OK;
    }
    HRESULT characters(const char16_t* text, int length) override {
        if (elementCount > 1000) {
            return S_OK;
        }
        const std::string t = u8(text, length);
        if (!events.empty() && events.back().rfind("chars(", 0) == 0) {
            events.back().insert(events.back().size() - 1, t);
        } else {
            events.push_back("chars(" + t + ")");
        }
        return S_OK;
    }
    HRESULT ignorableWhitespace(const char16_t*, int) override {
        events.push_back("ignorable");
        return S_OK;
    }
    HRESULT processingInstruction(const char16_t* t, int tl, const char16_t* d, int dl) override {
        events.push_back("pi(" + u8(t, tl) + "," + u8(d, dl) + ")");
        return S_OK;
    }
    HRESULT skippedEntity(const char16_t* n, int l) override {
        events.push_back("skipped(" + u8(n, l) + ")");
        return S_OK;
    }

  private:
    static std::string name(const char16_t* u, int ul, const char16_t* l, int ll, const char16_t* q,
                            int ql) {
        std::string out;
        if (ul > 0) {
            out += "{" + u8(u, ul) + "}";
        }
        out += u8(l, ll);
        const std::string qn = u8(q, ql);
        if (qn != u8(l, ll)) {
            out += "|" + qn;
        }
        return out;
    }
};

class RecordingErrors final : public ISAXErrorHandler {
  public:
    struct Report {
        std::string message;
        HRESULT code;
        int line;
        int column;
    };
    std::vector<Report> fatal;
    int others = 0;

    // The fatal reports as comparable texts.
    std::vector<std::string> fatalTexts() const {
        std::vector<std::string> out;
        for (const Report& r : fatal) {
            out.push_back(r.message + " " + std::to_string(r.code) + " " + std::to_string(r.line) +
                          ":" + std::to_string(r.column));
        }
        return out;
    }
    int refs = 0;

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid == IID_IUnknown || iid == IID_ISAXErrorHandler) {
            *object = static_cast<ISAXErrorHandler*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG Release() override { return static_cast<ULONG>(--refs); }
    HRESULT error(ISAXLocator*, const char16_t*, HRESULT) override {
        ++others;
        return S_OK;
    }
    HRESULT fatalError(ISAXLocator* locator, const char16_t* message, HRESULT code) override {
        Report r{platform::utf16ToUtf8(message), code, -1, -1};
        if (locator != nullptr) {
            locator->getLineNumber(&r.line);
            locator->getColumnNumber(&r.column);
        }
        fatal.push_back(r);
        return S_OK;
    }
    HRESULT ignorableWarning(ISAXLocator*, const char16_t*, HRESULT) override {
        ++others;
        return S_OK;
    }
};

// A reader with both recorders attached.
struct Fixture {
    ExpatSaxReader* reader = ExpatSaxReader::create();
    RecordingHandler content;
    RecordingErrors errors;

    Fixture() {
        reader->putContentHandler(&content);
        reader->putErrorHandler(&errors);
    }
    ~Fixture() { reader->Release(); }

    HRESULT parse(const std::string& utf8) {
        content.events.clear();
        errors.fatal.clear();
        const std::u16string text = platform::utf8ToUtf16(utf8);
        return reader->parse(text.data(), text.size());
    }
    // The same document through the UTF-8 entry.
    HRESULT parseUtf8(const std::string& utf8) {
        content.events.clear();
        errors.fatal.clear();
        return reader->parseUtf8(utf8.data(), utf8.size());
    }
};

std::vector<std::string> events(std::initializer_list<std::string> middle) {
    std::vector<std::string> out{"locator", "startDocument"};
    out.insert(out.end(), middle);
    out.push_back("endDocument");
    return out;
}

TEST(ExpatSaxReaderTest, WellFormedDocumentsGiveTheirEventsInDocumentOrder) {
    struct Case {
        std::string xml;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"<a/>", events({"start(a)", "end(a)"})},
        {"<a x=\"1\" y='&lt;&amp;&#x41;&#66;' z=\"\"/>",
         events({"start(a x=1 y=<&AB z=)", "end(a)"})},
        {"<a><b>t</b>x<c/></a>", events({"start(a)", "start(b)", "chars(t)", "end(b)", "chars(x)",
                                         "start(c)", "end(c)", "end(a)"})},
        // Namespaces: prefixed and default, on elements and attributes; xmlns attributes are
        // prefix mappings, not attributes.
        {"<p:root xmlns:p=\"urn:p\" xmlns=\"urn:d\"><child p:att=\"v\" plain=\"w\"/></p:root>",
         events({"prefix(p=urn:p)", "prefix(=urn:d)", "start({urn:p}root|p:root)",
                 "start({urn:d}child {urn:p}att|p:att=v plain=w)", "end({urn:d}child)",
                 "end({urn:p}root|p:root)", "endPrefix()", "endPrefix(p)"})},
        // Non-ASCII names and texts, including a character outside the BMP.
        {"<\xC3\xA9 \xC3\xBC=\"\xC3\xB1\">\xE2\x82\xAC\xF0\x9D\x84\x9E</\xC3\xA9>",
         events({"start(\xC3\xA9 \xC3\xBC=\xC3\xB1)", "chars(\xE2\x82\xAC\xF0\x9D\x84\x9E)",
                 "end(\xC3\xA9)"})},
        {"<?pi some data?><a><!--comment--><![CDATA[<x>&]]></a>",
         events({"pi(pi,some data)", "start(a)", "chars(<x>&)", "end(a)"})},
        // The text arrives as UTF-16 and is read as such, whatever the declaration says.
        {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>\xC3\xA9</a>",
         events({"start(a)", "chars(\xC3\xA9)", "end(a)"})},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3\xA9</a>",
         events({"start(a)", "chars(\xC3\xA9)", "end(a)"})},
        {"<?xml version='1.0' encoding='no-such-encoding' standalone='yes'?><a/>",
         events({"start(a)", "end(a)"})},
        {"\n  <a>\r\n</a>\n", events({"start(a)", "chars(\n)", "end(a)"})},
    };
    Fixture f;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(f.parse(cases[i].xml), S_OK) << "case " << i;
        EXPECT_EQ(f.content.events, cases[i].expected) << "case " << i;
        EXPECT_TRUE(f.errors.fatal.empty()) << "case " << i;
        EXPECT_TRUE(f.content.locatorBeforeStart) << "case " << i;
    }
    EXPECT_EQ(f.errors.others, 0);
}

TEST(ExpatSaxReaderTest, MalformedDocumentsFailWithOneFatalError) {
    const std::vector<std::string> cases = {
        "",
        "   ",
        "<a>",
        "<a></b>",
        "<a>&undefined;</a>",
        "<p:a/>",  // unbound prefix
        "<a/><b/>",
        "<a/>text",
        "<a b='1' b='2'/>",
        "<a>&#1;</a>",
        "<a b=1/>",
        "<a>\xFF</a>",  // becomes U+FFFD on the way to UTF-16: well-formed
        "<a",
    };
    Fixture f;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const HRESULT hr = f.parse(cases[i]);
        if (i == 11) {
            EXPECT_EQ(hr, S_OK) << "case " << i;
            continue;
        }
        EXPECT_EQ(hr, SAX_E_NOT_WELL_FORMED) << "case " << i;
        ASSERT_EQ(f.errors.fatal.size(), 1u) << "case " << i;
        EXPECT_EQ(f.errors.fatal[0].code, hr) << "case " << i;
        EXPECT_FALSE(f.errors.fatal[0].message.empty()) << "case " << i;
        EXPECT_GE(f.errors.fatal[0].line, 1) << "case " << i;
        EXPECT_NE(f.content.events.back(), "endDocument") << "case " << i;
    }
}

TEST(ExpatSaxReaderTest, ErrorPositionComesThroughTheLocator) {
    Fixture f;
    EXPECT_EQ(f.parse("<a>\n<b>\n  </c>"), SAX_E_NOT_WELL_FORMED);
    ASSERT_EQ(f.errors.fatal.size(), 1u);
    EXPECT_EQ(f.errors.fatal[0].line, 3);
    EXPECT_EQ(f.errors.fatal[0].column, 5);
}

TEST(ExpatSaxReaderTest, LocatorGivesLineAndColumnAndOutlivesTheReader) {
    ExpatSaxReader* reader = ExpatSaxReader::create();
    RecordingHandler content;
    reader->putContentHandler(&content);
    const std::u16string text = u"\n\n   <a/>";
    ASSERT_EQ(reader->parse(text.data(), text.size()), S_OK);
    EXPECT_EQ(content.startLine, 3);
    EXPECT_GE(content.startColumn, 4);
    ISAXLocator* locator = content.locator;
    ASSERT_NE(locator, nullptr);
    locator->AddRef();
    reader->Release();
    int line = 0;
    EXPECT_EQ(locator->getLineNumber(&line), S_OK);
    EXPECT_EQ(line, 3);
    const char16_t* id = nullptr;
    EXPECT_EQ(locator->getSystemId(&id), S_OK);
    EXPECT_EQ(std::u16string(id), u"");
    locator->Release();
}

// Every proper prefix of a document fails; the events it gave are a prefix of the whole
// document's events.
TEST(ExpatSaxReaderTest, CutAtEveryBytePositionFailsKeepingEarlierEvents) {
    const std::string xml =
        "<?xml version=\"1.0\"?><r xmlns:p=\"urn:x\"><p:e a=\"1\" b=\"\xC3\xA9\">t&amp;x</p:e>"
        "<!--c--><f/></r>";
    Fixture f;
    ASSERT_EQ(f.parse(xml), S_OK);
    const std::vector<std::string> whole = f.content.events;
    for (std::size_t cut = 0; cut < xml.size(); ++cut) {
        // A cut inside a multi-byte character still gives a defined text (U+FFFD).
        const HRESULT hr = f.parse(xml.substr(0, cut));
        EXPECT_EQ(hr, SAX_E_NOT_WELL_FORMED) << "case " << cut;
        EXPECT_EQ(f.errors.fatal.size(), 1u) << "case " << cut;
        const auto& got = f.content.events;
        ASSERT_LE(got.size(), whole.size()) << "case " << cut;
        for (std::size_t k = 0; k < got.size(); ++k) {
            if (got[k].rfind("chars(", 0) == 0 && k + 1 == got.size()) {
                continue;  // text cut short
            }
            EXPECT_EQ(got[k], whole[k]) << "case " << cut << " event " << k;
        }
    }
}

TEST(ExpatSaxReaderTest, PieceSizeOfTheFeedChangesNothing) {
    const std::string xml =
        "<r xmlns=\"urn:d\" xmlns:q=\"urn:q\"><q:e q:a=\"\xE2\x82\xAC\xF0\x9D\x84\x9E\">"
        "\xC3\xA9\xC3\xA9<![CDATA[x]]></q:e><?p d?></r>";
    Fixture f;
    ASSERT_EQ(f.parse(xml), S_OK);
    const std::vector<std::string> whole = f.content.events;
    for (std::size_t piece = 1; piece <= xml.size() + 1; ++piece) {
        f.reader->setChunkSizeForTesting(piece);
        EXPECT_EQ(f.parse(xml), S_OK) << "case " << piece;
        EXPECT_EQ(f.content.events, whole) << "case " << piece;
        EXPECT_EQ(f.parse(xml.substr(0, xml.size() - 1)), SAX_E_NOT_WELL_FORMED)
            << "case " << piece;
    }
}

// UTF-8 handed over as it is reads exactly like its UTF-16 conversion: well-formed and
// malformed documents, invalid UTF-8 (each bad sequence a U+FFFD), whole and in pieces.
TEST(ExpatSaxReaderTest, Utf8EntryReadsLikeItsUtf16Conversion) {
    const std::vector<std::string> cases = {
        "<a x=\"1\">t<b/></a>",
        "<\xC3\xA9 \xC3\xBC=\"\xC3\xB1\">\xE2\x82\xAC\xF0\x9D\x84\x9E</\xC3\xA9>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3\xA9</a>",
        "<a>\xFF\xC0\xAF</a>",
        "<a v=\"\xED\xA0\x80\">\xE2\x82</a>",
        "<a>\xF0\x9F\x98",
        "<a><b></a>",
        "",
        std::string("<a>\0</a>", 8),
    };
    Fixture f;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        for (std::size_t piece : {std::size_t{1} << 30, std::size_t{1}, std::size_t{3}}) {
            f.reader->setChunkSizeForTesting(piece);
            const HRESULT expected = f.parse(cases[i]);
            const std::vector<std::string> events = f.content.events;
            const std::vector<std::string> fatal = f.errors.fatalTexts();
            EXPECT_EQ(f.parseUtf8(cases[i]), expected) << "case " << i << " piece " << piece;
            EXPECT_EQ(f.content.events, events) << "case " << i << " piece " << piece;
            EXPECT_EQ(f.errors.fatalTexts(), fatal) << "case " << i << " piece " << piece;
        }
    }
    EXPECT_EQ(f.reader->parseUtf8(nullptr, 1), E_POINTER);
    EXPECT_EQ(f.reader->parseUtf8(nullptr, 0), SAX_E_NOT_WELL_FORMED);
}

long peakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The end position is worked out only when asked, but always for the parse that ended last:
// asked between parses, after a failure, after a document too large to keep its parser,
// and after the reader is gone.
TEST(ExpatSaxReaderTest, LocatorAnswersTheEndOfTheLastParseWhenAskedLater) {
    ExpatSaxReader* reader = ExpatSaxReader::create();
    RecordingHandler content;
    reader->putContentHandler(&content);
    const auto parse = [&](const std::string& utf8) {
        const std::u16string text = platform::utf8ToUtf16(utf8);
        return reader->parse(text.data(), text.size());
    };
    const auto position = [&] {
        int line = 0;
        int column = 0;
        EXPECT_EQ(content.locator->getLineNumber(&line), S_OK);
        EXPECT_EQ(content.locator->getColumnNumber(&column), S_OK);
        return std::make_pair(line, column);
    };
    ASSERT_EQ(parse("\n\n<a/>"), S_OK);
    ASSERT_NE(content.locator, nullptr);
    content.locator->AddRef();
    const auto first = position();
    EXPECT_EQ(first.first, 3);
    // Not asked after this one: the next answer is the later parse's.
    ASSERT_EQ(parse("<a>\n</a>"), S_OK);
    EXPECT_NE(parse("<a>\n\n\n\n  <b x='1' x='2'/></a>"), S_OK);
    const auto failed = position();
    EXPECT_EQ(failed.first, 5);
    EXPECT_EQ(position(), failed);
    // Over 4 MiB, with the text on line 2.
    const std::string large = "<a>\n" + std::string(std::size_t{5} << 20, 'x') + "</a>";
    ASSERT_EQ(parse(large), S_OK);
    const auto afterLarge = position();
    EXPECT_EQ(afterLarge.first, 2);
    EXPECT_GT(afterLarge.second, 5 << 20);
    ASSERT_EQ(parse("<a>\n\n\n</a>"), S_OK);
    reader->Release();
    EXPECT_EQ(position().first, 4);
    content.locator->Release();
}

// A reader lives as long as its session: one reply with a large text, a large attribute
// value or very many attributes leaves no large buffers behind, while ordinary replies keep
// theirs.
TEST(ExpatSaxReaderTest, LargeTextsLeaveNoLargeBuffersBehind) {
    Fixture f;
    ASSERT_EQ(f.parse("<a x='1'>text</a>"), S_OK);
    const std::size_t ordinary = f.reader->retainedTextBytesForTesting();
    EXPECT_LT(ordinary, std::size_t{64} << 10);
    std::string attributes;
    for (int i = 0; i < 20000; ++i) {
        attributes += " a" + std::to_string(i) + "='v'";
    }
    const std::string big(std::size_t{3} << 20, 'x');
    const std::vector<std::string> cases = {
        "<a>" + big + "</a>",     "<a v='" + big + "'/>",   "<p:a xmlns:p='urn:" + big + "'/>",
        "<a" + attributes + "/>", "<?pi " + big + "?><a/>",
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(f.parse(cases[i]), S_OK) << "case " << i;
        EXPECT_LT(f.reader->retainedTextBytesForTesting(), std::size_t{256} << 10) << "case " << i;
        // The reader still answers as before.
        ASSERT_EQ(f.parse("<a x='1'>text</a>"), S_OK) << "case " << i;
        EXPECT_EQ(f.content.events.size(), 6u) << "case " << i;
    }
}

TEST(ExpatSaxReaderTest, DocumentTypeDeclarationsAreRefusedBeforeAnythingIsExpanded) {
    const std::string secretPath = ::testing::TempDir() + "/sax_external_entity.txt";
    { std::ofstream(secretPath) << "SECRET"; }
    std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    bomb += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
    for (int i = 2; i <= 12; ++i) {
        bomb += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) {
            bomb += "&lol" + std::to_string(i - 1) + ";";
        }
        bomb += "\">";
    }
    bomb += "]><lolz Status=\"Failed\">&lol12;</lolz>";
    const std::vector<std::string> cases = {
        bomb,
        "<!DOCTYPE a SYSTEM \"file://" + secretPath + "\"><a>x</a>",
        "<!DOCTYPE a [<!ENTITY ext SYSTEM \"file://" + secretPath + "\">]><a>&ext;</a>",
        "<!DOCTYPE a [<!ENTITY % p SYSTEM \"file://" + secretPath + "\"> %p;]><a/>",
        "<!DOCTYPE a><a/>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE a PUBLIC \"-//x//y\" \"http://127.0.0.1:9/a.dtd\"><a/>",
        "<!DOCTYPE",  // refused as soon as it is recognised, even cut short
    };
    const long before = peakRssKb();
    Fixture f;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const HRESULT hr = f.parse(cases[i]);
        if (i + 1 == cases.size()) {
            EXPECT_NE(hr, S_OK) << "case " << i;
            continue;
        }
        EXPECT_EQ(hr, SAX_E_DOCTYPE_REFUSED) << "case " << i;
        ASSERT_EQ(f.errors.fatal.size(), 1u) << "case " << i;
        EXPECT_EQ(f.errors.fatal[0].message, "document type declarations are not allowed")
            << "case " << i;
        EXPECT_EQ(f.errors.fatal[0].code, SAX_E_DOCTYPE_REFUSED) << "case " << i;
        EXPECT_EQ(f.content.events, (std::vector<std::string>{"locator", "startDocument"}))
            << "case " << i;
    }
    // The bomb would need gigabytes; refusing it needs next to nothing.
    EXPECT_LT(peakRssKb() - before, 64 * 1024);
    std::remove(secretPath.c_str());
}

TEST(ExpatSaxReaderTest, HundredThousandNestingLevelsParse) {
    constexpr int kDepth = 100000;
    std::string xml;
    xml.reserve(kDepth * 8);
    for (int i = 0; i < kDepth; ++i) {
        xml += "<e>";
    }
    std::string closing;
    for (int i = 0; i < kDepth; ++i) {
        closing += "</e>";
    }
    Fixture f;
    EXPECT_EQ(f.parse(xml + closing), S_OK);
    EXPECT_EQ(f.content.elementCount, kDepth);
    f.content.elementCount = 0;
    EXPECT_EQ(f.parse(xml + closing.substr(4)), SAX_E_NOT_WELL_FORMED);
    EXPECT_EQ(f.content.elementCount, kDepth);
}

TEST(ExpatSaxReaderTest, AFailingHandlerStopsTheParseWithItsResult) {
    struct Case {
        std::string xml;
        HRESULT result;
        bool throws;
        std::vector<std::string> expected;
    };
    const HRESULT kMine = static_cast<HRESULT>(0x80070005u);
    const std::vector<Case> cases = {
        // No endElement for an empty element whose start failed, nothing after it.
        {"<a><stop/><b/></a>",
         kMine,
         false,
         {"locator", "startDocument", "start(a)", "start(stop)"}},
        {"<stop><b/></stop>", kMine, false, {"locator", "startDocument", "start(stop)"}},
        {"<a><stop/><b/></a>",
         E_FAIL,
         true,
         {"locator", "startDocument", "start(a)", "start(stop)"}},
        // A positive result is not a failure.
        {"<a><stop/></a>", S_FALSE, false,
         events({"start(a)", "start(stop)", "end(stop)", "end(a)"})},
    };
    Fixture f;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        f.content.onStart = [&c](const std::string& name, ISAXAttributes*) -> HRESULT {
            if (name != "stop") {
                return S_OK;
            }
            if (c.throws) {
                throw std::runtime_error("handler fault");
            }
            return c.result;
        };
        const HRESULT hr = f.parse(c.xml);
        EXPECT_EQ(hr, c.result == S_FALSE ? S_OK : c.result) << "case " << i;
        EXPECT_EQ(f.content.events, c.expected) << "case " << i;
        EXPECT_EQ(f.errors.fatal.size(), c.result == S_FALSE ? 0u : 1u) << "case " << i;
    }
    // The reader is usable again afterwards.
    f.content.onStart = nullptr;
    EXPECT_EQ(f.parse("<stop/>"), S_OK);
    EXPECT_EQ(f.content.events, events({"start(stop)", "end(stop)"}));
}

TEST(ExpatSaxReaderTest, AttributesAnswerByIndexAndByName) {
    Fixture f;
    bool checked = false;
    f.content.onStart = [&](const std::string& name, ISAXAttributes* atts) -> HRESULT {
        if (name != "e") {
            return S_OK;
        }
        checked = true;
        // Texts of several attributes stay valid together during the callback.
        const char16_t *v0, *v1, *l0, *l1;
        int v0n, v1n, l0n, l1n;
        EXPECT_EQ(atts->getValue(0, &v0, &v0n), S_OK);
        EXPECT_EQ(atts->getLocalName(0, &l0, &l0n), S_OK);
        EXPECT_EQ(atts->getValue(1, &v1, &v1n), S_OK);
        EXPECT_EQ(atts->getLocalName(1, &l1, &l1n), S_OK);
        EXPECT_EQ(std::u16string(v0, v0n), u"one");
        EXPECT_EQ(std::u16string(l0, l0n), u"a");
        EXPECT_EQ(std::u16string(v1, v1n), u"two");
        EXPECT_EQ(std::u16string(l1, l1n), u"b");

        int index = -1;
        EXPECT_EQ(atts->getIndexFromName(u"urn:q", 5, u"b", 1, &index), S_OK);
        EXPECT_EQ(index, 1);
        EXPECT_EQ(atts->getIndexFromName(u"", 0, u"b", 1, &index), E_INVALIDARG);
        EXPECT_EQ(atts->getIndexFromQName(u"q:b", 3, &index), S_OK);
        EXPECT_EQ(index, 1);
        EXPECT_EQ(atts->getIndexFromQName(u"a", 1, &index), S_OK);
        EXPECT_EQ(index, 0);
        const char16_t* v;
        int vn;
        EXPECT_EQ(atts->getValueFromName(u"", 0, u"a", 1, &v, &vn), S_OK);
        EXPECT_EQ(std::u16string(v, vn), u"one");
        EXPECT_EQ(atts->getValueFromQName(u"q:b", 3, &v, &vn), S_OK);
        EXPECT_EQ(std::u16string(v, vn), u"two");
        EXPECT_EQ(atts->getValueFromQName(u"zz", 2, &v, &vn), E_INVALIDARG);
        EXPECT_EQ(atts->getType(0, &v, &vn), S_OK);
        EXPECT_EQ(std::u16string(v, vn), u"CDATA");
        const char16_t *u, *l, *q;
        int un, ln, qn;
        EXPECT_EQ(atts->getName(1, &u, &un, &l, &ln, &q, &qn), S_OK);
        EXPECT_EQ(std::u16string(u, un), u"urn:q");
        EXPECT_EQ(std::u16string(q, qn), u"q:b");

        for (int bad : {-1, 2, 1000}) {
            EXPECT_EQ(atts->getLocalName(bad, &v, &vn), E_INVALIDARG) << "index " << bad;
            EXPECT_EQ(atts->getValue(bad, &v, &vn), E_INVALIDARG) << "index " << bad;
            EXPECT_EQ(atts->getType(bad, &v, &vn), E_INVALIDARG) << "index " << bad;
        }
        EXPECT_EQ(atts->getLength(nullptr), E_POINTER);
        EXPECT_EQ(atts->getValue(0, nullptr, &vn), E_POINTER);
        EXPECT_EQ(atts->getLocalName(0, &v, nullptr), E_POINTER);

        void* object = nullptr;
        EXPECT_EQ(atts->QueryInterface(IID_ISAXAttributes, &object), S_OK);
        EXPECT_EQ(object, static_cast<void*>(atts));
        atts->Release();
        EXPECT_EQ(atts->QueryInterface(IID_ISAXLocator, &object), E_NOINTERFACE);
        EXPECT_EQ(object, nullptr);

        ISAXAttributesUtf8* utf8 = nullptr;
        EXPECT_EQ(atts->QueryInterface(IID_ISAXAttributesUtf8, reinterpret_cast<void**>(&utf8)),
                  S_OK);
        if (utf8 != nullptr) {
            std::string_view text;
            EXPECT_EQ(utf8->getLocalNameUtf8(1, &text), S_OK);
            EXPECT_EQ(text, "b");
            EXPECT_EQ(utf8->getValueUtf8(1, &text), S_OK);
            EXPECT_EQ(text, "two");
            for (int bad : {-1, 2, 1000}) {
                EXPECT_EQ(utf8->getLocalNameUtf8(bad, &text), E_INVALIDARG) << "index " << bad;
                EXPECT_EQ(utf8->getValueUtf8(bad, &text), E_INVALIDARG) << "index " << bad;
            }
            EXPECT_EQ(utf8->getLocalNameUtf8(0, nullptr), E_POINTER);
            EXPECT_EQ(utf8->getValueUtf8(0, nullptr), E_POINTER);
            // The same object: its identity is the attributes' own.
            void* unknown = nullptr;
            EXPECT_EQ(utf8->QueryInterface(IID_IUnknown, &unknown), S_OK);
            EXPECT_EQ(unknown, static_cast<void*>(atts));
            atts->Release();
            utf8->Release();
        }
        return S_OK;
    };
    EXPECT_EQ(f.parse("<r xmlns:q=\"urn:q\"><x many=\"1\" more=\"2\" most=\"3\"/>"
                      "<e a=\"one\" q:b=\"two\"/></r>"),
              S_OK);
    EXPECT_TRUE(checked);
}

TEST(ExpatSaxReaderTest, SurrogatesInTheInput) {
    struct Case {
        std::u16string text;
        std::string chars;
    };
    const std::vector<Case> cases = {
        {u"<a>\U0001D11E</a>", "\xF0\x9D\x84\x9E"},
        {std::u16string(u"<a>") + char16_t(0xD800) + u"</a>", "\xEF\xBF\xBD"},
        {std::u16string(u"<a>") + char16_t(0xDC00) + char16_t(0xD800) + u"</a>",
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    Fixture f;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        f.content.events.clear();
        EXPECT_EQ(f.reader->parse(cases[i].text.data(), cases[i].text.size()), S_OK)
            << "case " << i;
        EXPECT_EQ(f.content.events, events({"start(a)", "chars(" + cases[i].chars + ")", "end(a)"}))
            << "case " << i;
    }
}

TEST(ExpatSaxReaderTest, ParseFromInsideACallbackIsRefused) {
    Fixture f;
    HRESULT inner = S_OK;
    f.content.onStart = [&](const std::string&, ISAXAttributes*) -> HRESULT {
        inner = f.reader->parse(u"<x/>", 4);
        return S_OK;
    };
    EXPECT_EQ(f.parse("<a/>"), S_OK);
    EXPECT_EQ(inner, SAX_E_REENTRANT);
    EXPECT_EQ(f.content.events, events({"start(a)", "end(a)"}));
}

TEST(ExpatSaxReaderTest, WithoutHandlersOnlyTheResultTells) {
    ExpatSaxReader* reader = ExpatSaxReader::create();
    EXPECT_EQ(reader->parse(u"<a><b/></a>", 11), S_OK);
    EXPECT_EQ(reader->parse(u"<a><b/>", 7), SAX_E_NOT_WELL_FORMED);
    EXPECT_EQ(reader->parse(u"<!DOCTYPE a><a/>", 16), SAX_E_DOCTYPE_REFUSED);
    EXPECT_EQ(reader->parse(nullptr, 3), E_POINTER);
    EXPECT_EQ(reader->parse(nullptr, 0), SAX_E_NOT_WELL_FORMED);
    reader->Release();
}

TEST(ExpatSaxReaderTest, HandlerReferencesAndIdentity) {
    RecordingHandler content;
    RecordingErrors errors;
    ExpatSaxReader* reader = ExpatSaxReader::create();
    EXPECT_EQ(reader->putContentHandler(&content), S_OK);
    EXPECT_EQ(reader->putErrorHandler(&errors), S_OK);
    EXPECT_EQ(content.refs, 1);
    EXPECT_EQ(errors.refs, 1);

    ISAXContentHandler* gotContent = nullptr;
    EXPECT_EQ(reader->getContentHandler(&gotContent), S_OK);
    EXPECT_EQ(gotContent, &content);
    gotContent->Release();
    ISAXErrorHandler* gotErrors = nullptr;
    EXPECT_EQ(reader->getErrorHandler(&gotErrors), S_OK);
    EXPECT_EQ(gotErrors, &errors);
    gotErrors->Release();

    EXPECT_EQ(reader->putContentHandler(nullptr), S_OK);
    EXPECT_EQ(content.refs, 0);
    EXPECT_EQ(reader->getContentHandler(&gotContent), S_OK);
    EXPECT_EQ(gotContent, nullptr);
    EXPECT_EQ(reader->putContentHandler(&content), S_OK);

    const struct {
        IID iid;
        bool known;
    } ids[] = {
        {IID_IUnknown, true},          {IID_ISAXXMLReader, true}, {IID_ISAXContentHandler, false},
        {IID_ISAXErrorHandler, false}, {IID_ISAXLocator, false},  {IID_ISAXAttributes, false}};
    for (std::size_t i = 0; i < std::size(ids); ++i) {
        void* object = reinterpret_cast<void*>(1);
        const HRESULT hr = reader->QueryInterface(ids[i].iid, &object);
        EXPECT_EQ(hr, ids[i].known ? S_OK : E_NOINTERFACE) << "case " << i;
        EXPECT_EQ(object, ids[i].known ? static_cast<void*>(reader) : nullptr) << "case " << i;
        if (ids[i].known) {
            reader->Release();
        }
    }
    EXPECT_EQ(reader->AddRef(), 2u);
    EXPECT_EQ(reader->Release(), 1u);
    EXPECT_EQ(reader->Release(), 0u);
    EXPECT_EQ(content.refs, 0);
    EXPECT_EQ(errors.refs, 0);
}

HRESULT failingFactory(ISAXXMLReader** reader) {
    *reader = nullptr;
    return E_NOINTERFACE;
}

TEST(ExpatSaxReaderTest, FactoryCreatesAReaderAndCanBeMadeToFail) {
    ISAXXMLReader* reader = reinterpret_cast<ISAXXMLReader*>(1);
    EXPECT_EQ(platform::createSaxXmlReader(nullptr), E_POINTER);
    ASSERT_EQ(platform::createSaxXmlReader(&reader), S_OK);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->parse(u"<a/>", 4), S_OK);
    reader->Release();

    plxtest::setSaxReaderFactory(&failingFactory);
    reader = reinterpret_cast<ISAXXMLReader*>(1);
    EXPECT_EQ(platform::createSaxXmlReader(&reader), E_NOINTERFACE);
    EXPECT_EQ(reader, nullptr);
    plxtest::setSaxReaderFactory(nullptr);
    ASSERT_EQ(platform::createSaxXmlReader(&reader), S_OK);
    reader->Release();
}

}  // namespace

// A memory suite that counts expat's allocations and can make the n-th one fail.
struct CountingSuite {
    static inline int calls = 0;
    static inline int failAt = 0;
    static void* allocate(std::size_t size) { return fails() ? nullptr : std::malloc(size); }
    static void* reallocate(void* block, std::size_t size) {
        return fails() ? nullptr : std::realloc(block, size);
    }
    static void release(void* block) { std::free(block); }
    static bool fails() { return ++calls == failAt; }
    static constexpr ExpatSaxReader::MemorySuite suite{allocate, reallocate, release};
};

TEST(ExpatSaxReaderTest, AMemorySuiteTakesExpatsAllocationsAndTheirFailures) {
    const std::string xml = "<p:a xmlns:p=\"urn:p\" x=\"1\"><b>text</b></p:a>";
    plxtest::setXmlMemory(&CountingSuite::suite);
    Fixture f;
    CountingSuite::calls = 0;
    CountingSuite::failAt = 0;
    ASSERT_EQ(f.parse(xml), S_OK);
    const int n = CountingSuite::calls;
    EXPECT_GT(n, 0);
    const std::vector<std::string> expected = f.content.events;
    for (int k = 1; k <= n; ++k) {
        CountingSuite::calls = 0;
        CountingSuite::failAt = k;
        const HRESULT hr = f.parse(xml);
        CountingSuite::failAt = 0;
        if (hr == S_OK) {
            EXPECT_EQ(f.content.events, expected) << "allocation " << k;
        } else {
            EXPECT_EQ(hr, E_OUTOFMEMORY) << "allocation " << k;
            EXPECT_EQ(f.errors.fatal.size(), 1u) << "allocation " << k;
        }
        EXPECT_EQ(f.parse(xml), S_OK) << "after allocation " << k;
    }
    plxtest::setXmlMemory(nullptr);
    CountingSuite::calls = 0;
    EXPECT_EQ(f.parse(xml), S_OK);
    EXPECT_EQ(CountingSuite::calls, 0);
}
