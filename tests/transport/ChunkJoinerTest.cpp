#include "transport/ChunkJoiner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/StubConnection.h"
#include "transport/ResponseFraming.h"
#include "transport/URL.h"

namespace {

using PLX::ChunkJoiner;

const std::string kHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

enum class End { Complete, Refused, Open };

struct Case {
    std::string body;  // the raw chunked body
    End end;
    std::string data;  // the joined data, where the body ended
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"4\r\nWiki\r\n3;ext=1\r\npe!\r\n0\r\nTrailer: x\r\n\r\n", End::Complete, "Wikipe!"},
        {"A\r\n0123456789\r\n0\r\n\r\n", End::Complete, "0123456789"},
        // Data holding CR LF and what looks like the last chunk.
        {"5\r\n0\r\n\r\n\r\n0\r\n\r\n", End::Complete, "0\r\n\r\n"},
        // A lone CR inside a size line; the two characters after data are not examined.
        {"1;a\rb\r\nX\r\n3\r\nabcXY5\r\nhello\r\n0\r\n", End::Complete, "Xabchello"},
        {"0\r\nwhatever follows", End::Complete, ""},
        {"4\r\nWiki\r\nzz\r\nmore", End::Refused, "Wiki"},
        {"\r\n", End::Refused, ""},
        {"", End::Open, ""},
        {"4\r\nWi", End::Open, ""},
        {"4\r\nWiki\r", End::Open, ""},
        {"4\r\nWiki\r\n1", End::Open, ""},
        {"4\r\nWiki\r\n0\r", End::Open, ""},
        {"FFFFFFFFFFFF\r\nabc", End::Open, ""},
        // Blanks before an extension; a size beyond 64 bits, or anything else after the digits,
        // is refused; the largest 64-bit size is not.
        {"4 \t;x=y\r\nWiki\r\n0 \r\n", End::Complete, "Wiki"},
        {"4\r\nWiki\r\n10000000000000000\r\nabc", End::Refused, "Wiki"},
        {"4\r\nWiki\r\n0x10\r\n", End::Refused, "Wiki"},
        {"4zz\r\nWiki\r\n", End::Refused, ""},
        {"FFFFFFFFFFFFFFFF\r\nabc", End::Open, ""},
    };
    return all;
}

// Feeds kHead + body[0, first) to the constructor and the rest in pieces of step bytes.
struct Fed {
    std::string text;
    ChunkJoiner joiner;
    bool endedOnTake = false;

    Fed(const std::string& body, std::size_t first, std::size_t step)
        : text(kHead + body.substr(0, first)), joiner(text, kHead.size()) {
        for (std::size_t at = first; at < body.size(); at += step) {
            const std::size_t n = std::min(step, body.size() - at);
            endedOnTake = joiner.take(body.data() + at, n, text) || endedOnTake;
        }
    }
};

TEST(ChunkJoinerTest, JoinsAsTheParseDecodesWhereverThePiecesBreak) {
    const PLX::URL url("http://srv/x");
    for (std::size_t i = 0; i < cases().size(); ++i) {
        const Case& k = cases()[i];
        if (k.end == End::Complete) {
            plxtest::StubConnection parser(url);
            ASSERT_EQ(parser.parseResponse(kHead + k.body), 0) << "case " << i;
            ASSERT_EQ(parser.getContent(), k.data) << "case " << i;
        }
        for (std::size_t first = 0; first <= k.body.size(); ++first) {
            for (const std::size_t step : {std::size_t{1}, k.body.size() + 1}) {
                Fed fed(k.body, first, step);
                const std::string where =
                    "case " + std::to_string(i) + ", split at " + std::to_string(first);
                EXPECT_EQ(fed.joiner.complete(), k.end == End::Complete) << where;
                EXPECT_EQ(fed.joiner.ended(), k.end != End::Open) << where;
                EXPECT_EQ(fed.joiner.head(), kHead) << where;
                if (k.end != End::Open) {
                    EXPECT_EQ(fed.text, k.data) << where;
                }
                const std::size_t raw = kHead.size() + k.body.size();
                fed.joiner.restore(fed.text, step == 1 ? raw : 0);
                EXPECT_EQ(fed.text, kHead + k.body) << where << ": the raw response back";
                if (step == 1 && raw > 64) {
                    EXPECT_LE(fed.text.capacity(), raw) << where << ": room within the cap";
                }
            }
        }
    }
}

// A body put back before its end can be followed further by the framing from the size line
// the joiner names: it ends where it would have ended had it been followed raw throughout.
TEST(ChunkJoinerTest, TheRawFramingResumesAtTheNextSizeLine) {
    const std::string whole = "4\r\nWiki\r\n3;ext=1\r\npe!\r\n1\r\n!\r\n0\r\n\r\n";
    const std::size_t end = whole.find("0\r\n\r\n") + 3;  // where the framing ends it
    for (std::size_t first = 0; first < end; ++first) {
        std::string text = kHead + whole.substr(0, first);
        PLX::ResponseFraming framing(0, false);
        ASSERT_FALSE(framing.complete(text)) << "split at " << first;
        ASSERT_TRUE(framing.mayJoin()) << "split at " << first;
        ChunkJoiner joiner(text, framing.bodyOffset());
        ASSERT_FALSE(joiner.ended()) << "split at " << first;
        framing.resumeChunks(joiner.nextSizeLine(text.size()));
        EXPECT_FALSE(framing.mayJoin());
        joiner.restore(text);
        bool complete = false;
        std::size_t at = first;
        for (; at < whole.size() && !complete; ++at) {
            text += whole[at];
            complete = framing.complete(text);
        }
        EXPECT_TRUE(complete) << "split at " << first;
        EXPECT_EQ(at, end) << "split at " << first;
    }
}

TEST(ChunkJoinerTest, TinyChunksMakeJoiningCostly) {
    std::string text = kHead;
    ChunkJoiner joiner(text, kHead.size());
    std::string body;
    const std::string tiny = "1\r\nx\r\n";
    std::size_t pieces = 0;
    while (!joiner.costly(text.size()) && pieces < 100000) {
        joiner.take(tiny.data(), tiny.size(), text);
        body += tiny;
        ++pieces;
    }
    EXPECT_LT(pieces, 100000u);
    EXPECT_GT(pieces, 1000u);  // not before the margin is spent
    joiner.restore(text);
    EXPECT_EQ(text, kHead + body);
    // Chunks of a few KiB are far from it.
    std::string large = kHead;
    ChunkJoiner big(large, kHead.size());
    const std::string chunk = "2000\r\n" + std::string(0x2000, 'd') + "\r\n";
    for (int i = 0; i < 1000; ++i) {
        big.take(chunk.data(), chunk.size(), large);
    }
    EXPECT_FALSE(big.costly(large.size()));
}

}  // namespace
