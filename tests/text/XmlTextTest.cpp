#include "text/XmlText.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "platform/Process.h"
#include "tests/support/Seams.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::string_literals;

// The escaping rule applied step by step on a copy, the way it is stated: remove a control
// byte in place, insert references and skip past them, keep a named reference's ampersand.
std::string escapeStepByStep(std::string s) {
    static const char* const kNamed[] = {"&amp;", "&lt;", "&gt;", "&apos;", "&quot;"};
    std::size_t pos = 0;
    while (pos < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[pos]);
        if (b < 0x20 && b != 0x09 && b != 0x0A && b != 0x0D) {
            s.erase(pos, 1);
            continue;
        }
        std::string ref;
        switch (b) {
            case '\t':
                ref = "&#x9;";
                break;
            case '\n':
                ref = "&#xA;";
                break;
            case '\r':
                ref = "&#xD;";
                break;
            case '"':
                ref = "&quot;";
                break;
            case '\'':
                ref = "&apos;";
                break;
            case '<':
                ref = "&lt;";
                break;
            case '>':
                ref = "&gt;";
                break;
            case '&': {
                bool named = false;
                for (const char* n : kNamed) {
                    named = named || s.compare(pos, std::string(n).size(), n) == 0;
                }
                if (!named) {
                    ref = "&amp;";
                }
                break;
            }
            default:
                break;
        }
        if (ref.empty()) {
            ++pos;
        } else {
            s.replace(pos, 1, ref);
            pos += ref.size();
        }
    }
    return s;
}

TEST(XmlText, EscapesAsTheTableSays) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain text 123", "plain text 123"},
        {"a<b", "a&lt;b"},
        {"a>b", "a&gt;b"},
        {"R&D", "R&amp;D"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"it's", "it&apos;s"},
        // References already present stay, also when they end at the last byte.
        {"a&amp;b", "a&amp;b"},
        {"&lt;", "&lt;"},
        {"&gt;&apos;&quot;", "&gt;&apos;&quot;"},
        {"&&lt;", "&amp;&lt;"},
        {"&amp", "&amp;amp"},
        {"&AMP;", "&amp;AMP;"},
        // Numeric references are not recognised, so they arrive as literal text.
        {"x&#xA;y", "x&amp;#xA;y"},
        {"&#38;", "&amp;#38;"},
        {"&nbsp;", "&amp;nbsp;"},
        // Tab, line feed and carriage return become references.
        {"line1\nline2", "line1&#xA;line2"},
        {"a\r\n\tb", "a&#xD;&#xA;&#x9;b"},
        // Control bytes disappear without trace.
        {"a\x01z", "az"},
        {"a\x0B\x0C\x1Fz", "az"},
        {"\x01\x02\x03", ""},
        {"a\0b"s, "ab"},
        {"\x08\x0E", ""},
        // A control byte between the parts of a reference does not make it one.
        {"&am\x01p;", "&amp;amp;"},
        // UTF-8 and DEL pass unchanged.
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\x7F\x80\xFF", "\x7F\x80\xFF"},
        {"<&>\"'\n", "&lt;&amp;&gt;&quot;&apos;&#xA;"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(escapeXml(cases[i].in), cases[i].out) << "case " << i;
    }
}

TEST(XmlText, EveryByteIsHandledAlone) {
    for (int b = 0; b < 256; ++b) {
        const std::string in(1, static_cast<char>(b));
        EXPECT_EQ(escapeXml(in), escapeStepByStep(in)) << "byte " << b;
    }
    EXPECT_EQ(escapeXml("\t"), "&#x9;");
    EXPECT_EQ(escapeXml("\r"), "&#xD;");
}

TEST(XmlText, ReferenceCutShortIsEscaped) {
    for (std::string ref : {"&amp;", "&lt;", "&gt;", "&apos;", "&quot;"}) {
        EXPECT_EQ(escapeXml(ref), ref);
        EXPECT_EQ(escapeXml("x" + ref + "y"), "x" + ref + "y");
        for (std::size_t cut = 1; cut < ref.size(); ++cut) {
            const std::string part = ref.substr(0, cut);
            EXPECT_EQ(escapeXml(part), "&amp;" + part.substr(1)) << ref << " cut " << cut;
        }
    }
}

TEST(XmlText, MatchesTheStepByStepRuleOnRandomText) {
    // Bytes drawn mostly from the interesting ones, so references and their near misses occur.
    const std::string alphabet = "&amp;ltgqosx;#\n\r\t\"'<>\x01\x1F\xC3\xA9 "s + '\0';
    std::mt19937 rng(12345);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 24);
    for (int i = 0; i < 20000; ++i) {
        std::string in;
        const int n = length(rng);
        for (int k = 0; k < n; ++k) {
            in.push_back(alphabet[pick(rng)]);
        }
        ASSERT_EQ(escapeXml(in), escapeStepByStep(in)) << "case " << i;
    }
}

TEST(XmlText, EscapedTextIsStable) {
    // A second pass changes nothing, except the ampersand of "&#xA;", which is no named
    // reference.
    for (std::string in : {"a<b>&c\"d'e", "&&amp;&lt", "\x01<\x02"}) {
        const std::string once = escapeXml(in);
        EXPECT_EQ(escapeXml(once), once) << in;
    }
    EXPECT_EQ(escapeXml(escapeXml("a\nb")), "a&amp;#xA;b");
}

// A temporary folder that stands in for the executable's folder during a test.
class XmlEncodingFile : public ::testing::Test {
  protected:
    void SetUp() override { plxtest::setExecutableDir(dir_.path()); }
    void TearDown() override { plxtest::setExecutableDir(""); }
    std::string encodingFile() const { return dir_.file("ZebXmlEncoding.txt"); }
    void writeEncoding(const std::string& content) { dir_.write("ZebXmlEncoding.txt", content); }

    plxtest::TempDir dir_;
};

TEST_F(XmlEncodingFile, NoEncodingFile) {
    EXPECT_EQ(readXmlEncoding(), "");
    EXPECT_EQ(xmlDeclaration(), "<?xml version='1.0'?>");
}

TEST_F(XmlEncodingFile, EncodingFileContents) {
    struct Case {
        std::string content;
        std::string name;
    };
    const Case cases[] = {
        {"UTF-8", "UTF-8"},
        {"UTF-8\n", "UTF-8"},
        {"ISO-8859-1\r\nsecond line\nthird\n", "ISO-8859-1"},
        {"windows-1252\rrest", "windows-1252"},
        {"UTF-8\0junk"s, "UTF-8"},
        {"", ""},
        {"\nUTF-8", ""},
        {"\r\nUTF-8", ""},
        {"\0UTF-8"s, ""},
        // Nothing is trimmed.
        {" UTF-8\t \n", " UTF-8\t "},
        {"caf\xC3\xA9\n", "caf\xC3\xA9"},
        // At most 500 bytes are read.
        {std::string(600, 'x'), std::string(500, 'x')},
        {std::string(499, 'y') + "\nz", std::string(499, 'y')},
        {std::string(500, 'y') + "\nz", std::string(500, 'y')},
        {std::string(501, 'y') + "\n", std::string(500, 'y')},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        writeEncoding(cases[i].content);
        EXPECT_EQ(readXmlEncoding(), cases[i].name) << "case " << i;
    }
}

TEST_F(XmlEncodingFile, DeclarationCarriesTheName) {
    writeEncoding("ISO-8859-1\r\n");
    EXPECT_EQ(xmlDeclaration(), "<?xml version='1.0' encoding='ISO-8859-1'?>");
    // The file is read again at every call.
    writeEncoding("UTF-8");
    EXPECT_EQ(xmlDeclaration(), "<?xml version='1.0' encoding='UTF-8'?>");
    writeEncoding("\n");
    EXPECT_EQ(xmlDeclaration(), "<?xml version='1.0'?>");
}

TEST_F(XmlEncodingFile, FolderInPlaceOfTheFileGivesNoName) {
    ASSERT_EQ(::mkdir(encodingFile().c_str(), 0700), 0);
    EXPECT_EQ(readXmlEncoding(), "");
}

TEST_F(XmlEncodingFile, FifoInPlaceOfTheFileDoesNotBlock) {
    ASSERT_EQ(::mkfifo(encodingFile().c_str(), 0600), 0);
    EXPECT_EQ(readXmlEncoding(), "");
}

TEST_F(XmlEncodingFile, CurrentDirectoryIsNotConsulted) {
    plxtest::TempDir other;
    other.write("ZebXmlEncoding.txt", "UTF-8\n");
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(other.path().c_str()), 0);
    const std::string name = readXmlEncoding();
    ASSERT_EQ(::chdir(old), 0);
    EXPECT_EQ(name, "");
}

}  // namespace
