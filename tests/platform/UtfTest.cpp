/*
 * Pins the UTF-8, UTF-16 and Windows-1252 conversions, first with written-out examples and then
 * against two plain reference converters defined here. The references supply the expected output
 * for combinations of boundary bytes and for seeded random UTF-16, and the returning and Into
 * forms, the length count and the validity check must agree with them. Malformed UTF-8 gives one
 * U+FFFD for the longest prefix that could still have become a character; a lone surrogate gives
 * U+FFFD unless the caller asks to keep it.
 */
#include "platform/Utf.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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
    // The number of replacements depends on where a sequence stops being possible. E2 82 is a good
    // start of three bytes, so it counts as one error; in ED A0 80 the second byte is already out
    // of range, so the three bytes are three errors.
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
    // The literal is split because a hex escape takes in every hex digit after it: "\xBDb" would
    // be read as one escape.
    EXPECT_EQ(utf16ToUtf8(lone),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    const std::u16string trailingHigh = {char16_t(0xDBFF)};
    EXPECT_EQ(utf16ToUtf8(trailingHigh), "\xEF\xBF\xBD");
}

TEST(Utf, Windows1252) {
    // 0x80 is the euro sign in this code page. 0x81 has no character there and passes through as
    // U+0081, which is C2 81 in UTF-8.
    EXPECT_EQ(platform::windows1252ToUtf8("caf\xE9 \x80 \x81"),
              "caf\xC3\xA9 \xE2\x82\xAC \xC2\x81");
}

namespace {

// Reference conversions, written from the table of well-formed UTF-8 byte sequences rather
// than from bit arithmetic: the longest prefix of a sequence that the table allows is one
// error (one U+FFFD) when the sequence does not complete.
std::u16string referenceUtf8ToUtf16(const std::string& text) {
    struct Row {
        unsigned char first, last;   // lead byte range
        unsigned char ranges[3][2];  // continuation byte ranges
        int continuations;
    };
    // The narrowed second-byte ranges do the checking: E0 from A0 and F0 from 90 shut out overlong
    // forms, ED up to 9F shuts out surrogates, and F4 up to 8F shuts out values above U+10FFFF.
    // C0, C1 and F5 to FF are in no row and so are errors by themselves.
    static const Row kRows[] = {
        {0xC2, 0xDF, {{0x80, 0xBF}}, 1},
        {0xE0, 0xE0, {{0xA0, 0xBF}, {0x80, 0xBF}}, 2},
        {0xE1, 0xEC, {{0x80, 0xBF}, {0x80, 0xBF}}, 2},
        {0xED, 0xED, {{0x80, 0x9F}, {0x80, 0xBF}}, 2},
        {0xEE, 0xEF, {{0x80, 0xBF}, {0x80, 0xBF}}, 2},
        {0xF0, 0xF0, {{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}, 3},
        {0xF1, 0xF3, {{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}, 3},
        {0xF4, 0xF4, {{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}, 3},
    };
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        const Row* row = nullptr;
        for (const Row& r : kRows) {
            if (lead >= r.first && lead <= r.last) {
                row = &r;
            }
        }
        if (row == nullptr) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        int taken = 0;
        while (taken < row->continuations && i + 1 + taken < text.size()) {
            const auto c = static_cast<unsigned char>(text[i + 1 + taken]);
            if (c < row->ranges[taken][0] || c > row->ranges[taken][1]) {
                break;
            }
            ++taken;
        }
        // The lead and the accepted continuations are skipped as one error, and the byte that
        // broke the sequence is read again. For E2 82 'z', taken is 1, i moves by 2 and 'z' is
        // kept.
        if (taken < row->continuations) {
            out.push_back(0xFFFD);
            i += 1 + taken;
            continue;
        }
        const int count = row->continuations;
        // The shift leaves the payload bits of the lead byte: 0x1F for one continuation, 0x0F for
        // two, 0x07 for three.
        char32_t cp = lead & (0x3F >> count);
        for (int k = 1; k <= count; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (cp >= 0x10000) {
            // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset in the same addition.
            // U+1F600 gives 0xD7C0 + 0x7D = 0xD83D, then 0xDC00 | 0x200 = 0xDE00.
            out.push_back(static_cast<char16_t>(0xD7C0 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += 1 + count;
    }
    return out;
}

std::string referenceUtf16ToUtf8(const std::u16string& text, bool keepLone) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        const bool high = cp >= 0xD800 && cp <= 0xDBFF;
        // A high surrogate pairs only with a low one right after it; the length test comes first
        // so that a high surrogate at the end is not read past.
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = ((cp & 0x3FF) << 10 | (text[i + 1] & 0x3FF)) + 0x10000;
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF && !keepLone) {
            cp = 0xFFFD;
        }
        const int extra = cp < 0x80 ? 0 : cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
        static const unsigned char kLead[] = {0x00, 0xC0, 0xE0, 0xF0};
        // For U+20AC extra is 2: the lead is E0 | 2 = E2, and the loop adds 82 and AC, highest
        // bits first.
        out.push_back(static_cast<char>(kLead[extra] | (cp >> (6 * extra))));
        for (int k = extra - 1; k >= 0; --k) {
            out.push_back(static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F)));
        }
    }
    return out;
}

}  // namespace

// Every short sequence of interesting bytes, placed at every offset around the 16- and 64-byte
// blocks of the fast paths. The validity check agrees with the conversion: text is valid
// exactly when its round trip gives it back unchanged.
TEST(Utf, Utf8ToUtf16MatchesTheTableOfWellFormedSequences) {
    // These values sit on or next to the edges of the table's ranges. The loops build 20 + 400 +
    // 8000 sequences of one to three bytes; three four-byte ones are added by hand.
    const unsigned char bytes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                   0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    std::vector<std::string> pieces;
    for (unsigned char a : bytes) {
        pieces.push_back(std::string(1, static_cast<char>(a)));
        for (unsigned char b : bytes) {
            pieces.push_back(std::string{static_cast<char>(a), static_cast<char>(b)});
            for (unsigned char c : bytes) {
                pieces.push_back(
                    std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
            }
        }
    }
    pieces.push_back("\xF0\x9D\x84\x9E");
    pieces.push_back("\xF4\x8F\xBF\xBF");
    pieces.push_back("\xF4\x90\x80\x80");
    std::u16string out;
    std::size_t i = 0;
    for (const std::string& piece : pieces) {
        for (std::size_t before : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u}) {
            // The piece appears twice, so the converter must also recover after the first one and
            // meet the second at another offset. The 20 letters between them leave room for a
            // block of plain ASCII.
            const std::string text =
                std::string(before, 'a') + piece + std::string(20, 'b') + piece;
            const std::u16string expected = referenceUtf8ToUtf16(text);
            platform::utf8ToUtf16Into(out, text);
            ASSERT_EQ(out, expected) << "case " << i;
            ASSERT_EQ(utf8ToUtf16(text), expected) << "case " << i;
            ASSERT_EQ(platform::isValidUtf8(text), utf16ToUtf8(expected) == text) << "case " << i;
            ++i;
        }
    }
}

TEST(Utf, Utf16ToUtf8MatchesTheReferenceForRandomText) {
    // The fixed seed gives the same texts in each run, so a reported case number can be
    // reproduced.
    std::mt19937 random(1234);
    const char16_t kinds[][2] = {{0x20, 0x7E},    {0x00, 0x7F},     {0x80, 0x7FF},
                                 {0x800, 0xD7FF}, {0xD800, 0xDBFF}, {0xDC00, 0xDFFF},
                                 {0xE000, 0xFFFF}};
    std::string out;
    for (int i = 0; i < 20000; ++i) {
        std::u16string text;
        const std::size_t length = random() % 40;
        // Mostly ASCII, as replies are, with other kinds here and there.
        for (std::size_t k = 0; k < length; ++k) {
            // Three draws in four take printable ASCII; the rest pick among the seven kinds,
            // surrogate halves included, so both pairs and lone halves can occur.
            const auto& kind = kinds[random() % 4 == 0 ? random() % 7 : 0];
            text.push_back(static_cast<char16_t>(kind[0] + random() % (kind[1] - kind[0] + 1)));
        }
        const std::string expected = referenceUtf16ToUtf8(text, false);
        platform::utf16ToUtf8Into(out, text);
        ASSERT_EQ(out, expected) << "case " << i;
        ASSERT_EQ(utf16ToUtf8(text), expected) << "case " << i;
        ASSERT_EQ(platform::utf8Length(text), expected.size()) << "case " << i;
        platform::utf16ToUtf8Into(out, text, platform::LoneSurrogate::Keep);
        ASSERT_EQ(out, referenceUtf16ToUtf8(text, true)) << "case " << i;
    }
}

TEST(Utf, KeptLoneSurrogatesAreTheirOwnThreeBytes) {
    // D800 is followed by another high surrogate and stays alone, D83D pairs with DE00, and DFFF
    // is left over at the end.
    const std::u16string text = {u'a', char16_t(0xD800), char16_t(0xD83D), char16_t(0xDE00),
                                 char16_t(0xDFFF)};
    std::string out;
    platform::utf16ToUtf8Into(out, text, platform::LoneSurrogate::Keep);
    EXPECT_EQ(out, "a\xED\xA0\x80\xF0\x9F\x98\x80\xED\xBF\xBF");
    // The decoder refuses them, so a round trip differs.
    EXPECT_NE(utf16ToUtf8(utf8ToUtf16(out)), out);
}
