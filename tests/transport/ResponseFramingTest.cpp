#include "transport/ResponseFraming.h"
#include "transport/ResponseParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/FedConnection.h"
#include "tests/support/StubConnection.h"
#include "transport/URL.h"
#include "transport/URLConnection.h"

namespace {

using PLX::ResponseFraming;
using plxtest::StubConnection;

constexpr std::size_t kNever = std::string::npos;

struct Case {
    std::string raw;
    std::size_t end;  // the shortest prefix found complete; kNever: only the close ends it
    bool requestChunked = false;
    // A Content-Length body with more bytes after it: complete only when a read ends exactly
    // at the length; more bytes in the same read show that the length undercounts, and then
    // only the close ends it.
    bool exactOnly = false;
};

// A case that ends after complete, with rest following.
Case endsAfter(const std::string& complete, const std::string& rest, bool requestChunked = false) {
    return {complete + rest, complete.size(), requestChunked};
}

Case neverEnds(const std::string& raw) {
    return {raw, kNever};
}

// A case that ends after complete only when a read ends there.
Case endsExactlyAfter(const std::string& complete, const std::string& rest) {
    return {complete + rest, complete.size(), false, true};
}

const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

std::vector<Case> cases() {
    const std::string ok5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    const std::string bigHead = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(300 * 1024, 'p');
    return {
        endsAfter(ok5 + "hello", ""),
        endsExactlyAfter(ok5 + "hello", ", world"),
        endsExactlyAfter("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", "late"),
        endsAfter(kChunked + "4\r\nWiki\r\n3;ext=1\r\npe!\r\n0\r\n", "Trailer: x\r\n\r\n"),
        endsAfter("HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\n4\r\nWiki\r\n0\r\n",
                  "\r\n"),
        // Data holding CR LF and what looks like the last chunk.
        endsAfter(kChunked + "6\r\n0\r\n\r\n\r\n\r\n0\r\n", "\r\n"),
        // A size line the parse refuses ends it as well.
        endsAfter(kChunked + "4\r\nWiki\r\nzz\r\n", "more"),
        endsAfter(kChunked + "10000000000000000\r\n", "Wiki\r\n0\r\n\r\n"),
        // Folded framing is the framing.
        endsAfter("HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n chunked\r\n\r\n"
                  "4\r\nWiki\r\n0\r\n",
                  "\r\n"),
        // A head the parse refuses whatever follows: not HTTP, an unusable length.
        endsAfter("SSH-2.0 200 OK\r\n\r\n", "hello"),
        endsAfter("HTTP/1.1 200.0 OK\r\nContent-Length: 5\r\n\r\n", "hello"),
        endsAfter("HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", "hello"),
        endsAfter("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "hello"),
        endsAfter("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", "hello"),
        endsAfter("HTTP/1.1 100 Continue\r\n\r\n" + ok5 + "hello", ""),
        endsAfter("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" +
                      kChunked + "0\r\n",
                  "\r\n"),
        endsAfter("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n",
                  "HTTP/1.1 200 OK\r\n\r\n"),
        // Not accepted, but framed all the same; what follows changes nothing.
        endsAfter("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc", "def"),
        // A head that cannot fit the cap is known to fail before its blank line comes.
        endsAfter(bigHead.substr(0, 256 * 1024 + 4), bigHead.substr(256 * 1024 + 4) + "\r\n\r\n"),
        // The request's own chunking frames a response that names none, as in the parse.
        endsAfter("HTTP/1.1 200 OK\r\n\r\n4\r\nWiki\r\n0\r\n", "\r\n", true),
        // Without framing the close ends the response.
        neverEnds("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<reply/>"),
        neverEnds("HTTP/1.1 100 Continue\r\n\r\n"),
        neverEnds("garbage without a head"),
        neverEnds(kChunked + "4\r\nWiki\r\n"),
    };
}

// The shortest prefix found complete when the text grows by step bytes at a time.
std::size_t endWhenFed(const Case& k, std::size_t step, const std::string& before) {
    ResponseFraming framing(before.size(), k.requestChunked);
    std::string text = before;
    for (std::size_t length = 0; length < k.raw.size();) {
        const std::size_t piece = std::min(k.raw.size() - length, step);
        text.append(k.raw, length, piece);
        length += piece;
        if (framing.complete(text)) {
            return length;
        }
    }
    return kNever;
}

TEST(ResponseFramingTest, EndsAtTheFramingInEveryFeedingPattern) {
    const std::vector<Case> all = cases();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Case& k = all[i];
        // Byte by byte, and in pieces of 7 after text that was there before the read (it
        // ends with the first piece that completes the response).
        EXPECT_EQ(endWhenFed(k, 1, ""), k.end) << "case " << i;
        std::size_t inPieces =
            k.end == kNever ? kNever : std::min(k.raw.size(), (k.end + 6) / 7 * 7);
        if (k.exactOnly && inPieces != k.end) {
            inPieces = kNever;
        }
        EXPECT_EQ(endWhenFed(k, 7, "pre:"), inPieces) << "case " << i;
        ResponseFraming whole(0, k.requestChunked);
        EXPECT_EQ(whole.complete(k.raw), k.end != kNever && !k.exactOnly) << "case " << i;
        EXPECT_EQ(whole.lengthOverrun(), k.exactOnly) << "case " << i;
    }
}

TEST(ResponseFramingTest, TheParseOfTheCompletePrefixIsTheParseOfTheWhole) {
    const PLX::URL url("http://srv/x");
    const std::vector<Case> all = cases();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Case& k = all[i];
        if (k.end == kNever) {
            continue;
        }
        StubConnection whole(url);
        StubConnection prefix(url);
        if (k.requestChunked) {
            whole.setHeader("Transfer-Encoding", "chunked");
            prefix.setHeader("Transfer-Encoding", "chunked");
        }
        const int result = whole.parseResponse(k.raw);
        EXPECT_EQ(prefix.parseResponse(k.raw.substr(0, k.end)), result) << "case " << i;
        // Past an undercounting length the whole takes more: all that came before the close.
        if (k.exactOnly) {
            EXPECT_EQ(whole.getContent(), prefix.getContent() + k.raw.substr(k.end))
                << "case " << i;
        } else {
            EXPECT_EQ(prefix.getContent(), whole.getContent()) << "case " << i;
        }
        // One byte less is not enough for an accepted reply.
        if (result == 0) {
            StubConnection shorter(url);
            if (k.requestChunked) {
                shorter.setHeader("Transfer-Encoding", "chunked");
            }
            EXPECT_EQ(shorter.parseResponse(k.raw.substr(0, k.end - 1)), 1) << "case " << i;
        }
    }
}

}  // namespace

// Once the head declares a Content-Length, room for the whole response is made once, within
// the limit; lengths past the limit, and chunked and unframed bodies in their first 16 KiB,
// reserve nothing.
TEST(ResponseFramingTest, RoomForADeclaredLengthIsReservedOnceWithinTheLimit) {
    struct Case {
        std::string head;
        std::uint64_t limit;
        std::size_t reserved;  // the least capacity expected afterwards; 0: no reservation
    };
    const std::string prefix = "earlier text ";
    const std::string length = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    const std::vector<Case> cases = {
        {length, 1u << 20, prefix.size() + length.size() + 100000},
        {length, prefix.size() + length.size() + 100000, prefix.size() + length.size() + 100000},
        {length, prefix.size() + length.size() + 99999, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", ~0ull, 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 1u << 20, 0},
        {"HTTP/1.1 200 OK\r\n\r\n", 1u << 20, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n", 1u << 20, 0},  // head not complete
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string text = prefix;
        PLX::ResponseFraming framing(text.size(), false);
        text += cases[i].head;
        EXPECT_FALSE(framing.complete(text)) << "case " << i;
        framing.reserveFor(text, cases[i].limit);
        if (cases[i].reserved != 0) {
            EXPECT_GE(text.capacity(), cases[i].reserved) << "case " << i;
        } else {
            EXPECT_LT(text.capacity(), 4096u) << "case " << i;
        }
    }
}

// A chunked or unframed response that runs past 16 KiB gets room for 8 MiB once, within the
// limit (0: none), so that it does not regrow at every doubling.
TEST(ResponseFramingTest, ALongResponseWithoutALengthGetsRoomOnce) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string unframed = "HTTP/1.1 200 OK\r\n\r\n";
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const struct {
        std::string head;
        std::size_t body;
        std::uint64_t limit;
        std::size_t least;  // the least capacity expected; 0: no reservation
        std::size_t most;   // the most capacity expected
    } cases[] = {
        {chunked, 300 * 1024, 1ull << 30, 8 * kMiB, 9 * kMiB},
        {unframed, 300 * 1024, 1ull << 30, 8 * kMiB, 9 * kMiB},
        {chunked, 300 * 1024, 0, 8 * kMiB, 9 * kMiB},
        {unframed, 300 * 1024, 2 * kMiB, 2 * kMiB, 2 * kMiB + 4096},
        {chunked, 12 * 1024, 1ull << 30, 0, kMiB},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string text = cases[i].head;
        PLX::ResponseFraming framing(0, false);
        // Chunk lines of one byte each: no last chunk, so the response stays open.
        std::string chunkLines;
        while (chunkLines.size() < cases[i].body) {
            chunkLines += "1\r\nx\r\n";
        }
        text += chunkLines;
        EXPECT_FALSE(framing.complete(text)) << "case " << i;
        framing.reserveFor(text, cases[i].limit);
        const std::size_t first = text.capacity();
        EXPECT_GE(first, cases[i].least) << "case " << i;
        EXPECT_LE(first, cases[i].most) << "case " << i;
        text.shrink_to_fit();
        framing.reserveFor(text, cases[i].limit);
        EXPECT_LE(text.capacity(), cases[i].most) << "case " << i << ": reserved once only";
        if (cases[i].least != 0) {
            EXPECT_LT(text.capacity(), first) << "case " << i << ": reserved once only";
        }
    }
}

// The body taken out of a text with room to spare keeps no more than twice its size.
TEST(ResponseFramingTest, TheBodyDoesNotKeepTheRoomReservedForIt) {
    std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    PLX::ResponseFraming framing(0, false);
    const std::string chunk(64 * 1024, 'x');
    while (text.size() < 300 * 1024) {
        text += "10000\r\n" + chunk + "\r\n";
    }
    EXPECT_FALSE(framing.complete(text));
    framing.reserveFor(text, 1ull << 30);
    ASSERT_GE(text.capacity(), std::size_t{8} << 20);
    text += "0\r\n\r\n";
    EXPECT_TRUE(framing.complete(text));
    PLX::URL url("http://127.0.0.1:1/x");
    plxtest::StubConnection c(url);
    ASSERT_EQ(c.parseResponseInPlace(text), 0);
    const std::string body = c.takeContent();
    EXPECT_EQ(body.size(), 5 * chunk.size());
    EXPECT_LE(body.capacity(), 2 * body.size());
}

namespace {

// Everything a head read gives, as one text, for comparing two reads.
std::string describe(const PLX::ResponseHead& head) {
    std::string out = std::string(head.version()) + "|" + std::to_string(head.statusCode()) + "|" +
                      std::string(head.reason()) + "|" + std::to_string(head.bodyStart()) + "|" +
                      (head.framing().chunked ? "chunked" : "") + "|" +
                      (head.framing().contentLength ? std::to_string(*head.framing().contentLength)
                                                    : std::string("-")) +
                      "|" + head.framing().lengthProblem;
    for (std::size_t i = 0; i < head.fieldCount(); ++i) {
        out += "|" + std::string(head.name(i)) + (head.cookie(i) ? "=c=" : "=") +
               std::string(head.value(i));
    }
    return out;
}

struct Fed {
    bool complete = false;
    std::string head;
    std::string leftover;
};

// Feeds raw in two pieces cut at cut, after before; the parser is fed on after it says the
// response is complete, as a kept connection goes on reading.
Fed feedCutAt(const std::string& raw, std::size_t cut, const std::string& before = "") {
    PLX::ResponseParser parser(before.size(), false);
    std::string text = before + raw.substr(0, cut);
    Fed fed;
    fed.complete = parser.complete(text);
    text += raw.substr(cut);
    fed.complete = parser.complete(text) || fed.complete;
    fed.head = describe(parser.head());
    fed.leftover = std::string(parser.leftover(text));
    return fed;
}

}  // namespace

// The head is read once while the reply arrives, wherever the pieces break, and it is the
// head the whole text gives; what follows a complete reply is left exactly.
TEST(ResponseParserTest, ReadsTheHeadAndLeavesTheBytesAfterTheReplyWhereverThePiecesBreak) {
    const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const struct {
        std::string reply;
        std::string after;
        bool leftKnown;  // the reply's end is known, so what follows it is left
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello", "", true},
        {kChunked + "4\r\nWiki\r\n0\r\n\r\n", next, true},
        {kChunked + "4\r\nWiki\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n", next, true},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nSet-Cookie: s=1\r\nX-F: a\r\n b\r\n"
         "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         next, true},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc", "def", true},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", "\x01\x02", true},
        {"SSH-2.0 200 OK\r\n\r\n", "hello", false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string raw = cases[i].reply + cases[i].after;
        PLX::ResponseHead whole;
        PLX::ResponseParser::StatusSeen seen;
        const bool http = PLX::ResponseParser::judgeHead(raw, false, whole, seen).ok();
        for (std::size_t cut = 0; cut <= raw.size(); ++cut) {
            for (const std::string before : {"", "pre:"}) {
                const Fed fed = feedCutAt(raw, cut, before);
                EXPECT_TRUE(fed.complete) << "case " << i << " cut at " << cut;
                EXPECT_EQ(fed.head,
                          http && whole.statusCode() != 101 ? describe(whole) : describe({}))
                    << "case " << i << " cut at " << cut;
                EXPECT_EQ(fed.leftover, cases[i].leftKnown ? cases[i].after : "")
                    << "case " << i << " cut at " << cut;
            }
        }
        // Byte by byte, the head is found once and what follows is the same.
        PLX::ResponseParser parser(0, false);
        std::string text;
        int headsSeen = 0;
        for (const char c : raw) {
            text += c;
            parser.complete(text);
            if (!parser.head().empty()) {
                ++headsSeen;
                EXPECT_EQ(describe(parser.takeHead()), describe(whole)) << "case " << i;
            }
        }
        EXPECT_EQ(headsSeen, http && whole.statusCode() != 101 ? 1 : 0) << "case " << i;
        EXPECT_EQ(std::string(parser.leftover(text)), cases[i].leftKnown ? cases[i].after : "")
            << "case " << i;
    }
}

// A reply's end is known only once its trailer section has ended: before that, nothing is
// left over, and the reply is complete all the same.
TEST(ResponseParserTest, NothingIsLeftOverBeforeTheTrailersEnd) {
    PLX::ResponseParser parser(0, false);
    std::string text = kChunked + "0\r\nX-T: 1\r\n";
    EXPECT_TRUE(parser.complete(text));
    EXPECT_EQ(parser.leftover(text), "");
    text += "\r\nnext";
    EXPECT_TRUE(parser.complete(text));
    EXPECT_EQ(parser.leftover(text), "next");
}

// For a kept connection (keepAlive) a reply ends by its framing only: at its Content-Length
// even when more bytes came in the same read (they are left over), and a chunked one only with
// its trailer section whole. endedByFraming tells the replies a connection survives.
TEST(ResponseParserTest, KeptConnectionsEndRepliesByTheirFramingOnly) {
    const struct {
        std::string text;
        bool complete;
        bool framed;  // endedByFraming once complete
        std::string leftover;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, true, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP", true, true, "HTTP"},
        {"HTTP/1.1 500 Oops\r\nContent-Length: 1\r\n\r\nxy", true, true, "y"},
        {kChunked + "2\r\nok\r\n0\r\n", false, false, ""},
        {kChunked + "2\r\nok\r\n0\r\nX-T: 1\r\n", false, false, ""},
        {kChunked + "2\r\nok\r\n0\r\nX-T: 1\r\n\r\n", true, true, ""},
        {kChunked + "2\r\nok\r\n0\r\n\r\nnext", true, true, "next"},
        {kChunked + "zz\r\n", true, false, ""},
        {"HTTP/1.1 200 OK\r\n\r\nuntil the close", false, false, ""},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\n", true, false, ""},
        {"HTTP/1.1 204 No Content\r\n\r\n", true, true, ""},
        {"HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\nbody", true, true, "body"},
        {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", true, false, ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        PLX::ResponseParser::Reading reading;
        reading.keepAlive = true;
        PLX::ResponseParser parser(0, false, reading);
        std::string text;
        EXPECT_EQ(parser.take(cases[i].text.data(), cases[i].text.size(), text, nullptr),
                  cases[i].complete)
            << "case " << i;
        EXPECT_EQ(parser.endedByFraming(), cases[i].framed) << "case " << i;
        EXPECT_EQ(std::string(parser.leftover(text)), cases[i].leftover) << "case " << i;
    }
    // Without keepAlive the same bytes after a 200 body make the length undercount instead.
    PLX::ResponseParser plain(0, false);
    std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP";
    EXPECT_FALSE(plain.complete(text));
    EXPECT_TRUE(plain.lengthOverrun());
}

// The head the read found is the head the parse takes: the parse of the same bytes reads the
// same, and a text that differs from the read's in its head is read again.
TEST(ResponseParserTest, TheParseReusesTheHeadOnlyForTheSameBytes) {
    const PLX::URL url("http://srv/x");
    const std::string raw = "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nok";
    plxtest::FedConnection fed(url, {raw.substr(0, 20), raw.substr(20)});
    std::string text;
    ASSERT_EQ(fed.readResponse(text, nullptr), static_cast<long long>(raw.size()));
    std::string other = raw;
    other[22] = '9';  // "X-A: 9"
    ASSERT_EQ(fed.parseResponse(other), 0);
    EXPECT_EQ(fed.getHeader("X-A"), "9");
    ASSERT_EQ(fed.parseResponseInPlace(text), 0);
    EXPECT_EQ(fed.getHeader("X-A"), "1");
    EXPECT_EQ(fed.getContent(), "ok");
}

namespace {

// The fields (with a value) and framing of lines as the walk that reads every field line in
// full gives them, written as describe() writes a head's.
std::string fieldsInFull(const std::string& lines) {
    std::string fields;
    PLX::http::FramingReader framing;
    PLX::http::detail::forEachFieldFrom(
        lines, 0, [&](std::string_view name, std::string_view value) {
            framing.field(name, value);
            if (!value.empty()) {
                const bool cookie = PLX::http::equalsIgnoreCase(name, "Set-Cookie");
                fields += "|" + std::string(name) + (cookie ? "=c=" : "=") + std::string(value);
            }
        });
    const PLX::http::Framing f = framing.result(false);
    return std::string(f.chunked ? "chunked" : "") + "|" +
           (f.contentLength ? std::to_string(*f.contentLength) : std::string("-")) + "|" +
           f.lengthProblem + fields;
}

// The same of the head that holds lines, read with after following it.
std::string fieldsOfHead(const std::string& lines, const std::string& after) {
    const std::string response = "HTTP/1.1 200 OK\r\n" + lines + "\r\n\r\n" + after;
    const std::size_t headEnd = 17 + lines.size();
    const PLX::http::StatusLine status =
        PLX::http::readStatusLine(std::string_view(response).substr(0, headEnd));
    PLX::ResponseHead head;
    head.read(response, 0, headEnd, status, false);
    const std::string all = describe(head);
    // From the framing on: version, code, reason and body start are the status line's.
    std::size_t at = 0;
    for (int bars = 0; bars < 4; ++bars) {
        at = all.find('|', at) + 1;
    }
    return all.substr(at);
}

}  // namespace

// A head's usual field lines are read in one pass, each where it lies; whatever the lines hold
// and whatever follows the head, its fields and framing are those the full walk reads.
TEST(ResponseParserTest, TheHeadReadsItsFieldsAsTheFullWalkDoes) {
    const std::vector<std::string> words = {"Content-Length",
                                            "Transfer-Encoding",
                                            "Set-Cookie",
                                            "Connection",
                                            "X",
                                            ":",
                                            " ",
                                            "\t",
                                            "\r\n",
                                            "\n",
                                            "12",
                                            "chunked",
                                            ","};
    std::vector<std::string> texts;
    // Every sequence of up to four words, then longer ones drawn the same way each run.
    const auto walk = [&](const auto& self, std::string lines, std::size_t left) -> void {
        texts.push_back(lines);
        if (left == 0) {
            return;
        }
        for (const std::string& w : words) {
            self(self, lines + w, left - 1);
        }
    };
    walk(walk, "", 4);
    std::uint32_t state = 7;
    for (int i = 0; i < 3000; ++i) {
        std::string lines;
        state = state * 1103515245u + 12345u;
        for (std::uint32_t n = (state >> 16) % 24; n > 0; --n) {
            state = state * 1103515245u + 12345u;
            lines += words[(state >> 16) % words.size()];
        }
        texts.push_back(lines);
    }
    for (const std::string& lines : texts) {
        const std::string expected = fieldsInFull(lines);
        for (const std::string after :
             {"", "0123456789abcdef0123", "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n"}) {
            EXPECT_EQ(fieldsOfHead(lines, after), expected) << "'" << lines << "'";
        }
    }
}
