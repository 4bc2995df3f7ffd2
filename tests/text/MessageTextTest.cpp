/*
 * Checks how message texts are looked up, overridden and filled with arguments, and how a message
 * box reaches its receiver. The formatter is tested first on its own, then through the built-in
 * texts, then with texts replaced by a call, a catalog file or an environment variable. These
 * replacements and the message box sink outlive a single call, so the fixture puts the defaults
 * back around each test. A test that changes them can therefore rely on starting from the built-in
 * texts.
 */
#include "text/MessageText.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <set>
#include <string>

#include "tests/support/TempDir.h"
#include "zebtext/zebtext.h"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

class MessageText : public ::testing::Test {
  protected:
    void SetUp() override { restore(); }
    void TearDown() override { restore(); }
    static void restore() {
        ::unsetenv("ZEBTEXT_CATALOG");
        // The variable must be unset before this reset: a reset while ZEBTEXT_CATALOG names a
        // catalog brings that catalog's texts back. By TearDown the file it named is gone too,
        // since the test's TempDir has been destroyed.
        _resetTextCatalog();
        // The registered user pointer may be a test's local Box, which no longer exists when
        // TearDown runs, so it must not stay registered.
        _setMessageBoxSink(nullptr, nullptr);
    }
};

TEST_F(MessageText, FormatterFillsOnlyPercentS) {
    struct Case {
        std::string format;
        // The arrays behind these lists live as long as cases, because each list is initialised in
        // place within the aggregate. Building a Case elsewhere and copying it into a container
        // would leave args dangling.
        std::initializer_list<std::string_view> args;
        std::string out;
    };
    // Percent signs pair up from the left: in "%%%s" the first two give one "%", and the "%s" that
    // remains takes "a", so the result is "%a". In "%%s" the pair uses up the sign, and the "s" is
    // plain text.
    const Case cases[] = {
        {"", {}, ""},
        {"no placeholders", {"unused"}, "no placeholders"},
        {"%s", {"a"}, "a"},
        {"%s at %s on %s", {"1", "2", "3"}, "1 at 2 on 3"},
        {"%s%s", {"a", "b", "c"}, "ab"},
        // More %s than arguments: the rest become empty.
        {"%s-%s-%s", {"a"}, "a--"},
        {"%s", {}, ""},
        // Other conversions are copied as they stand and take no argument.
        {"%d %s", {"a"}, "%d a"},
        {"%n%s", {"a"}, "%na"},
        {"%x %p %c %5s %-s %ls", {"a"}, "%x %p %c %5s %-s %ls"},
        {"100%", {}, "100%"},
        {"%", {"a"}, "%"},
        {"%s%", {"a"}, "a%"},
        {"%%", {}, "%"},
        {"%%s", {"a"}, "%s"},
        {"%%%s", {"a"}, "%a"},
        {"50%% of %s", {"x"}, "50% of x"},
        {"%%%", {}, "%%"},
        // Arguments are inserted as they are, never read as formats.
        {"%s %s", {"%s", "x"}, "%s x"},
        {"%s", {"%d%n%%"}, "%d%n%%"},
        {"[%s]", {"a\0b"sv}, "[a\0b]"s},
        {"caf\xC3\xA9 %s", {"\xE2\x82\xAC"}, "caf\xC3\xA9 \xE2\x82\xAC"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(formatMessage(cases[i].format, cases[i].args), cases[i].out) << "case " << i;
    }
}

TEST_F(MessageText, FormatCutAtEveryPositionIsSafe) {
    const std::string format = "On %s at %s (%d%%) the server %s%";
    // The bound is inclusive, so the last round formats the whole text. The rounds before it also
    // end between the two characters of "%s", "%d" and "%%", where a reader that looks one
    // character ahead meets the end.
    for (std::size_t cut = 0; cut <= format.size(); ++cut) {
        const std::string part = format.substr(0, cut);
        const std::string out = formatMessage(part, {"D", "T"});
        // Whatever is cut, the text before the first placeholder survives.
        EXPECT_EQ(out.substr(0, std::min<std::size_t>(cut, 3)), part.substr(0, 3)) << cut;
    }
    // D and T fill the first two placeholders, "%d" is copied, "%%" shrinks to one sign, the third
    // "%s" has no argument and vanishes, and the lone sign at the end stays.
    EXPECT_EQ(formatMessage(format, {"D", "T"}), "On D at T (%d%) the server %");
}

TEST_F(MessageText, BuiltInTextsTakeTheirArguments) {
    std::set<std::string> texts;
    for (MessageNumber n :
         {kMsgNoReply, kMsgNotApiReply, kMsgNameNotFound, kMsgCertificateNotTrusted, kMsgTlsFailed,
          kMsgTrustFileUnreadable, kMsgProxyUnreachable, kMsgProxyRefused, kMsgProxyCredentials,
          kMsgHttpStatus, kMsgReplyTooLarge, kMsgHttpUnreadable}) {
        const std::string text = messageText(n, {"12/22/26", "16:05:09", "srv.example"});
        EXPECT_TRUE(texts.insert(text).second) << n << " has the text of another message";
        const auto date = text.find("12/22/26");
        const auto time = text.find("16:05:09");
        const auto server = text.find("srv.example");
        // These must stop the test before the order is compared: npos is the largest size_t, so a
        // missing server name would pass as coming after the time.
        ASSERT_NE(date, std::string::npos) << text;
        ASSERT_NE(time, std::string::npos) << text;
        ASSERT_NE(server, std::string::npos) << text;
        EXPECT_LT(date, time);
        EXPECT_LT(time, server);
        // A surplus "%s" would come out empty and go unnoticed here; what this finds is another
        // conversion or a stray sign, both of which are copied through.
        EXPECT_EQ(text.find('%'), std::string::npos) << n;
    }

    for (MessageNumber n : {kMsgRefused, kMsgPasswordRefused}) {
        const std::string text = messageText(n, {"DATE", "TIME"});
        EXPECT_LT(text.find("DATE"), text.find("TIME")) << n;
        EXPECT_EQ(text.find('%'), std::string::npos) << n;
    }
    for (MessageNumber n : {kMsgErrorNote, kMsgHtmlReply, kMsgRequestError}) {
        const std::string text = messageText(n, {"ARG"});
        EXPECT_NE(text.find("ARG"), std::string::npos) << n;
        EXPECT_EQ(text.find('%'), std::string::npos) << n;
    }
    EXPECT_FALSE(getTextMsg(kMsgReaderUnavailable).empty());
    EXPECT_EQ(getTextMsg(12345), "");
}

TEST_F(MessageText, EditionCodeSetThroughTheLibrary) {
    EXPECT_EQ(getTextMsg(kMsgEditionCode), "PLX");
    _setTextMsg(kMsgEditionCode, "JBX");
    EXPECT_EQ(getTextMsg(kMsgEditionCode), "JBX");
    // A null text removes the override, so the built-in text shows again.
    _setTextMsg(kMsgEditionCode, nullptr);
    EXPECT_EQ(getTextMsg(kMsgEditionCode), "PLX");
}

TEST_F(MessageText, EditionCodeSetThroughCatalogFiles) {
    plxtest::TempDir dir;
    // The second entry has five "%s" for the three arguments passed below: D, T and S run together
    // as "DTS" and the last two become empty. The "#" line is not counted as a loaded entry.
    dir.write("catalog.txt", "# test catalog\n252=JBX\n376=%d %n %s%s%s%s%s %\n");
    const std::string file = dir.file("catalog.txt");

    EXPECT_EQ(_loadTextCatalog(file.c_str()), 2);
    EXPECT_EQ(getTextMsg(kMsgEditionCode), "JBX");
    // A hostile catalog text is filled safely.
    EXPECT_EQ(messageText(kMsgNoReply, {"D", "T", "S"}), "%d %n DTS %");

    _resetTextCatalog();
    EXPECT_EQ(getTextMsg(kMsgEditionCode), "PLX");

    ASSERT_EQ(::setenv("ZEBTEXT_CATALOG", file.c_str(), 1), 0);
    // No explicit load this time: the reset alone has to pick up the file that the variable names.
    _resetTextCatalog();
    EXPECT_EQ(getTextMsg(kMsgEditionCode), "JBX");
}

struct Box {
    int calls = 0;
    std::u16string text;
    std::u16string caption;
    uint32_t style = 0;
    int32_t flag = 0;
};

// user is the Box registered with the sink. Both texts are copied as NUL-terminated strings, so
// the Box does not depend on the pointers after the call.
void sink(const char16_t* text, const char16_t* caption, uint32_t style, int32_t flag, void* user) {
    auto* box = static_cast<Box*>(user);
    ++box->calls;
    box->text = text;
    box->caption = caption;
    box->style = style;
    box->flag = flag;
}

TEST_F(MessageText, MessageBoxReachesTheSink) {
    Box box;
    _setMessageBoxSink(sink, &box);
    // Views that are not NUL-terminated arrive cut where they end.
    const std::u16string textBuffer = u"Reader missing, and more";
    const std::u16string captionBuffer = u"PLXParseXMLResponse!";
    // 14 characters are exactly "Reader missing", and 19 leave off the "!" of the caption. Passing
    // on the bare data pointers would deliver both buffers up to their NUL.
    showMessageBox(std::u16string_view(textBuffer).substr(0, 14),
                   std::u16string_view(captionBuffer).substr(0, 19), 16, 1);
    EXPECT_EQ(box.calls, 1);
    EXPECT_EQ(box.text, u"Reader missing");
    EXPECT_EQ(box.caption, u"PLXParseXMLResponse");
    EXPECT_EQ(box.style, 16u);
    EXPECT_EQ(box.flag, 1);
}

}  // namespace
