#include "platform/SaxText.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/Utf.h"

namespace {

// The fast conversions give exactly what the general ones give, for every short sequence of
// interesting bytes placed at every offset around the sixteen-byte blocks.
TEST(SaxTextTest, Utf8ToUtf16MatchesTheGeneralConversion) {
    const unsigned char bytes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                   0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    std::vector<std::string> pieces;
    for (unsigned char a : bytes) {
        pieces.push_back(std::string(1, static_cast<char>(a)));
        for (unsigned char b : bytes) {
            pieces.push_back(std::string{static_cast<char>(a), static_cast<char>(b)});
            for (unsigned char c : bytes)
                pieces.push_back(
                    std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        }
    }
    pieces.push_back("\xF0\x9D\x84\x9E");
    pieces.push_back("\xF4\x8F\xBF\xBF");
    pieces.push_back("\xF4\x90\x80\x80");
    std::u16string out;
    std::size_t i = 0;
    for (const std::string& piece : pieces) {
        for (std::size_t before : {0u, 1u, 15u, 16u, 17u}) {
            const std::string text =
                std::string(before, 'a') + piece + std::string(20, 'b') + piece;
            platform::utf8ToUtf16Into(out, text);
            ASSERT_EQ(out, platform::utf8ToUtf16(text)) << "case " << i;
            ++i;
        }
    }
}

TEST(SaxTextTest, Utf16ToUtf8MatchesTheGeneralConversion) {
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
            const auto& kind = kinds[random() % 4 == 0 ? random() % 7 : 0];
            text.push_back(static_cast<char16_t>(kind[0] + random() % (kind[1] - kind[0] + 1)));
        }
        platform::utf16ToUtf8Into(out, text);
        const std::string expected = platform::utf16ToUtf8(text);
        ASSERT_EQ(out, expected) << "case " << i;
        ASSERT_EQ(platform::utf8Length(text), expected.size()) << "case " << i;
    }
}

TEST(SaxTextTest, Utf16BufferKeepsATerminatedCopyOfTheLatestText) {
    platform::Utf16Buffer buffer;
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.data()[0], 0);
    const std::string texts[] = {"short", std::string(300, 'x') + "\xC3\xA9", "", "ab"};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        buffer.assignUtf8(texts[i]);
        EXPECT_EQ(buffer.view(), platform::utf8ToUtf16(texts[i])) << "case " << i;
        EXPECT_EQ(buffer.data()[buffer.size()], 0) << "case " << i;
    }
    buffer.assignQualified("p", "n\xC3\xA9");
    EXPECT_EQ(buffer.view(), u"p:n\u00E9");
    EXPECT_EQ(buffer.data()[buffer.size()], 0);
}

}  // namespace
