#include "platform/Utf.h"

#include <gtest/gtest.h>

#include <string>

using platform::utf16ToUtf8;
using platform::utf8ToUtf16;

TEST(Utf, RoundTripsValidText) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
    const std::u16string wide = utf8ToUtf16(text);
    EXPECT_EQ(wide, u"a\u00E9\u20AC\U0001F600z");
    EXPECT_EQ(utf16ToUtf8(wide), text);
}

TEST(Utf, InvalidUtf8BecomesReplacement) {
    struct Case {
        std::string in;
        std::u16string out;
    };
    const Case cases[] = {
        {"\xFF", u"\uFFFD"},
        {"a\x80z", u"a\uFFFDz"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xE2\x82", u"\uFFFD"},                            // truncated at the end
        {"\xE2\x82z", u"\uFFFDz"},                          // truncated before ASCII
        {"\xF0\x9F\x98", u"\uFFFD"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(utf8ToUtf16(cases[i].in), cases[i].out) << "case " << i;
    }
}

TEST(Utf, LoneSurrogatesBecomeReplacement) {
    const std::u16string lone = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00)};
    EXPECT_EQ(utf16ToUtf8(lone),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    const std::u16string trailingHigh = {char16_t(0xDBFF)};
    EXPECT_EQ(utf16ToUtf8(trailingHigh), "\xEF\xBF\xBD");
}

TEST(Utf, Windows1252) {
    EXPECT_EQ(platform::windows1252ToUtf8("caf\xE9 \x80 \x81"),
              "caf\xC3\xA9 \xE2\x82\xAC \xC2\x81");
}
