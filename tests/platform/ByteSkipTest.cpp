#include "platform/ByteSkip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace {

using platform::ByteStops;

ByteStops stopsOf(bool highBit, bool zero, std::size_t distance, char first, char second) {
    ByteStops stops;
    stops.highBit = highBit;
    stops.zero = zero;
    stops.pairDistance = distance;
    stops.pairFirst = first;
    stops.pairSecond = second;
    return stops;
}

// Random texts of bytes that matter (and some that do not), sparse enough that the vector
// paths skip whole blocks, at every alignment, with every kind of stop: the vector form must
// give the plain loop's answers.
TEST(ByteSkipTest, VectorFormGivesThePlainAnswers) {
    const ByteStops kinds[] = {
        stopsOf(true, false, 0, 0, 0),      // UTF-8 validation: the first non-ASCII byte
        stopsOf(false, true, 6, 'S', '='),  // the reply pre-check
        stopsOf(false, false, 6, 'S', '='),
        stopsOf(true, true, 1, 'a', 'a'),
        stopsOf(false, true, 0, 0, 0),
        stopsOf(false, false, 40, '=', 'S'),  // a pair reaching past one 32-byte load
        stopsOf(false, true, 5, 'S', 'a'),
        stopsOf(true, true, 16, '=', 'S'),  // the longest pair the last load still holds
        stopsOf(false, false, 17, '=', 'S'),
    };
    const char alphabet[] = {'S', '=', '\0', '\x80', '\xff', 'a', 'x', ' '};
    std::mt19937 random(20241223);
    for (int round = 0; round < 20000; ++round) {
        const std::size_t size = random() % 4 == 0 ? random() % 2000 : random() % 200;
        // Mostly filler; each byte that matters with a chance that varies per round.
        const unsigned rarity = 1 + random() % 400;
        std::string buffer(size + 64, 'x');
        for (char& c : buffer) {
            if (random() % rarity == 0) {
                c = alphabet[random() % sizeof alphabet];
            }
        }
        const std::size_t offset = random() % 64;
        const std::string_view text(buffer.data() + offset, size);
        const std::size_t at = size == 0 ? random() % 3 : random() % (size + 3);
        const ByteStops& stops = kinds[random() % std::size(kinds)];
        const std::size_t plain = platform::skipBytesPlain(text, at, stops);
        ASSERT_EQ(platform::skipBytes(text, at, stops), plain)
            << "round " << round << ", size " << size << ", at " << at;
        ASSERT_EQ(platform::skipBytesToRareStop(text, at, stops), plain)
            << "round " << round << ", size " << size << ", at " << at;
    }
}

// Every start and every end of one text with a few stops, far apart and close together: the
// searches in blocks, in 32-byte steps and in the loads that end the text each meet every
// position of a stop, of its pair's second byte and of the text's end.
TEST(ByteSkipTest, EveryStartAndEndGivesThePlainAnswers) {
    const ByteStops kinds[] = {
        stopsOf(false, true, 5, 'S', 's'),  // the reply pre-check
        stopsOf(false, false, 5, 'S', 's'), stopsOf(true, false, 0, 0, 0),
        stopsOf(true, true, 31, 'S', 's'),  stopsOf(false, false, 32, 'S', 's'),
        stopsOf(false, true, 0, 0, 0),      stopsOf(false, false, 0, 0, 0),
    };
    std::string text(300, 'x');
    for (const std::size_t at : {0, 40, 127, 128, 131, 200, 201, 206, 290}) {
        text[at] = 'S';
        text[at + 5] = 's';
    }
    text[60] = 'S';  // pairs 31 and 32 bytes apart
    text[91] = 's';
    text[170] = 'S';
    text[202] = 's';
    text[150] = '\0';
    text[260] = '\x80';
    text[299] = '\0';
    for (const ByteStops& stops : kinds) {
        for (std::size_t end = 0; end <= text.size(); ++end) {
            const std::string_view prefix(text.data(), end);
            for (std::size_t at = 0; at <= end + 1; ++at) {
                const std::size_t plain = platform::skipBytesPlain(prefix, at, stops);
                ASSERT_EQ(platform::skipBytesToRareStop(prefix, at, stops), plain)
                    << "distance " << stops.pairDistance << ", end " << end << ", at " << at;
                ASSERT_EQ(platform::skipBytes(prefix, at, stops), plain)
                    << "distance " << stops.pairDistance << ", end " << end << ", at " << at;
            }
        }
    }
}

TEST(ByteSkipTest, PlainDefinition) {
    const ByteStops pair = stopsOf(false, true, 6, 'S', '=');
    EXPECT_EQ(platform::skipBytesPlain("abStatus=", 0, pair), 2u);
    EXPECT_EQ(platform::skipBytesPlain("abStatus", 0, pair), 8u);  // the '=' would be outside
    EXPECT_EQ(platform::skipBytesPlain(std::string_view("ab\0Status=", 10), 0, pair), 2u);
    EXPECT_EQ(platform::skipBytesPlain("abStatus=", 3, pair), 9u);
    EXPECT_EQ(platform::skipBytesPlain("abc", 7, pair), 3u);
    EXPECT_EQ(platform::skipBytesPlain("ab\xc3\xa9", 0, stopsOf(true, false, 0, 0, 0)), 2u);
}

}  // namespace
