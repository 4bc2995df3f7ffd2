/*
 * Checks that a reusable UTF-16 buffer holds its latest text followed by a zero unit, including
 * when it is new.
 */
#include "platform/SaxText.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/Utf.h"

namespace {

TEST(SaxTextTest, Utf16BufferKeepsATerminatedCopyOfTheLatestText) {
    platform::Utf16Buffer buffer;
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.data()[0], 0);
    // The long text comes before the empty and short ones, so leftovers of it would show.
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
