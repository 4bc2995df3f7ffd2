#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transport/ChunkJoiner.h"
#include "transport/HttpMessage.h"
#include "transport/Result.h"

namespace PLX {

class BodyWatcher;
class ReadListener;

// The one reader of a raw HTTP response. Fed the text as each piece arrives (no I/O of its
// own), it reads the head once (status line, fields, framing: a ResponseHead) and tells when
// the response is complete by its framing, so that the read can end without waiting for the
// server to close: the zero-size chunk of a chunked body, or "Content-Length" bytes of body.
// It claims completeness only where more bytes could not change the verdict of judge(), the
// reading of the whole text once the read has ended (which is what
// URLConnection::parseResponse is), and it tells which bytes follow a complete reply.
// Internal to the transport.
class ResponseParser {
  public:
    // start: where the response begins in the text the read appends to. requestChunked: the
    // request's own "Transfer-Encoding" names "chunked" (the framing of a response that sends
    // none, as in the parse).
    // How a read hands its pieces over (take): whether the chunks of a chunked reply of
    // status 200 that takes more than one piece are joined while it arrives (ChunkJoiner;
    // never for a read with a listener), the watcher of the body (nullptr: none; not owned),
    // and the bound the room of a joined body that is put back grows to (0: none).
    // keepAlive: the connection is to carry further exchanges, so the reply must end by its
    // framing: a body of status 200 longer than its Content-Length is complete at that length
    // (the bytes after it are leftover(), a fault) instead of reading on to the close, and a
    // chunked body is complete only with its trailer section whole.
    // bodyRoom: where the body of a reply of status 200 with a Content-Length goes (nullptr:
    // into text, with the rest), when its head comes whole in the first piece of a read into
    // an empty text without a listener: text then holds the head only (bodyApart), and
    // *bodyRoom, with room made for the declared length at once, what followed it.
    struct Reading {
        bool joinChunks = false;
        BodyWatcher* watcher = nullptr;
        std::uint64_t roomCap = 0;
        bool keepAlive = false;
        std::string* bodyRoom = nullptr;
    };
    ResponseParser(std::size_t start, bool requestChunked, const Reading& reading);
    ResponseParser(std::size_t start, bool requestChunked);

    // text: the text with everything read so far appended; between calls it only grows at its
    // end. True once the response is complete by its framing, or once no further byte can
    // make it acceptable (a 101 head, a head over 256 KiB, a status line that is not HTTP, an
    // unusable Content-Length, an unreadable chunk-size line): reading may stop. False while more
    // is needed; always false for a response without framing, which ends where the server closes.
    // Over all calls each byte is examined a bounded number of times.
    bool complete(std::string_view text);

    // The n bytes of one read, appended to text: whole, or in blocks of at most 255 bytes to
    // listener as well; once the chunks are joined, only their data (the head and the rest
    // kept apart by the joiner). Tiny chunks, whose framing costs more to keep apart than the
    // body to move, are put back raw and followed as such. True once the response is
    // complete by its framing (complete()), or its joined body has ended.
    bool take(const char* data, std::size_t n, std::string& text, ReadListener* listener);
    // Tells the watcher the body so far after take: the joined data, or the body of a reply
    // of status 200 with a Content-Length (declaredBody); nothing for a read with a listener
    // or an empty body.
    void tellWatcher(std::string_view text, ReadListener* listener) const;
    // The joiner of a read whose chunks are being joined, for the parse after the read.
    std::unique_ptr<ChunkJoiner> takeJoiner() { return std::move(joiner); }
    // Text holds the head (interim heads included), and Reading::bodyRoom what followed it:
    // complete() and declaredBody() then look at the latter, and leftover() finds it there.
    bool bodyApart() const { return apart != 0; }
    // The text the bytes of take() go to.
    std::string& textFor(std::string& text) const { return apart != 0 ? *reading.bodyRoom : text; }

    // Once complete() has read a head that declares a Content-Length: reserves room in text
    // (the text complete() looks at) for the whole response, once, unless that is more than
    // limit bytes, so that the body is read without the text regrowing; for a body of 16 MiB
    // or more, whole 2 MiB stretches of that room are offered to the kernel for huge pages
    // (madvise), which spares a page fault every 4 KiB. A chunked response, or one that ends
    // at the close, gets room for 8 MiB (at most limit, unless limit is 0) once, when it has
    // run past its first 16 KiB. A reservation that fails changes nothing.
    void reserveFor(std::string& text, std::uint64_t limit);

    // The response is a chunked one of status 200 whose head is whole, the read began with
    // it (start 0), and resumeChunks was not called: its body may be joined while it is read
    // (ChunkJoiner), from bodyOffset() on.
    bool mayJoin() const { return phase == Phase::Chunks && finalOk && start == 0 && !joinRefused; }
    std::size_t bodyOffset() const { return bodyStart; }
    // Where the response begins in the text (the start given to the constructor).
    std::size_t startOffset() const { return start; }
    // The response of status 200 has more body bytes than its Content-Length
    // says (lengthDeclared), all arrived in the reads that reached that length: it undercounts, and
    // the response ends at the close. A length reached with nothing beyond it ends the read.
    bool lengthOverrun() const { return overrun; }
    std::uint64_t lengthDeclared() const { return contentLength; }
    // The body of a response of status 200 with a Content-Length, as far as text (the text
    // complete() looks at) holds it (past the length once it overran), when the read began
    // with the response; empty otherwise.
    std::string_view declaredBody(std::string_view text) const;
    // Follows the raw chunks again, from the size line at sizeLine (relative to the response's
    // start), after a joined body was put back into its raw form; mayJoin() is false from now.
    void resumeChunks(std::size_t sizeLine);

    // The final head, once complete() has read it and until it is taken; empty otherwise (and
    // for a head that is refused).
    const ResponseHead& head() const;
    // Reads the final head into spare's room (cleared), so that a connection that reads one
    // reply after another does not allocate a head each time.
    void reuseRoom(ResponseHead&& spare) {
        ResponseHead& own = ownedHead();
        own.swap(spare);
        own.clear();
    }
    // Reads the final head straight into room (cleared; not owned, it must outlive the
    // parser), which then holds it once handed over by takeHeadInto(room).
    void readHeadInto(ResponseHead& room) {
        room.clear();
        lent = &room;
    }
    ResponseHead takeHead() {
        ResponseHead taken = std::move(finalHead());
        finalHead().clear();
        return taken;
    }
    // takeHead into into's room (its former contents dropped); nothing moves when into is the
    // room given to readHeadInto.
    void takeHeadInto(ResponseHead& into);
    // The bytes of text (the text complete() looks at, which may grow on) after the reply,
    // once complete() has said it is complete by its framing: after a body of its declared
    // length (for status 200 nothing: more bytes in the same reads make the length undercount
    // instead), after a 101 head, and after a chunked body's trailer section once that
    // section's empty line is there. Empty otherwise (a reply refused whatever follows).
    std::string_view leftover(std::string_view text) const;
    // The response ended by its framing as a reply the connection survives: a final head
    // (not 101) with usable framing, and its body whole by its Content-Length or by its
    // last chunk (and, with keepAlive, its trailer section). False for a reply ended by the
    // close, a refused head and an unreadable size line.
    bool endedByFraming() const;
    // The bytes after the reply's trailer section in the chunks' joiner, once the joined
    // body has ended (empty otherwise, or while the section is not whole): with keepAlive,
    // a fault as leftover() is.
    std::string_view joinedLeftover() const;
    // Where the trailer section that follows a last chunk's size line ends (just past its
    // empty line) in afterLastChunk; npos while it is not whole.
    static std::size_t trailerEnd(std::string_view afterLastChunk);

    // A chunked body's chunks, as the whole text is read: take(offset in body, size) for
    // each chunk whose data is wholly there, in order. Complete at the zero-size last chunk
    // (trailers after it are ignored); CutShort when the text ends first; Unreadable at a
    // size line http::readChunkSize refuses (its place in badLine).
    enum class Chunks { Complete, CutShort, Unreadable };
    template <typename Take>
    static Chunks decodeChunks(std::string_view body, Take&& take, std::size_t* badLine = nullptr);

    // The whole text of a response after its read ended (or a text given whole), as one
    // feeding with the close after it: the final head into head (read again only when head
    // was not read from the start of text with the same request framing); seen: the last
    // status line read, valid while text is. Fails (FramingFault, ReplyCut) for: an empty
    // text, no blank line after the head, a head over 256 KiB, a status line that is not
    // HTTP/1.x and three digits, no final response after interim ones. A status other than
    // 200 (HttpStatus) and an unusable Content-Length (FramingFault) are left to judgeBody.
    struct StatusSeen {
        std::string_view version;
        std::uint32_t code = 0;
        std::string_view reason;
        bool any = false;
    };
    static Result judgeHead(std::string_view text, bool requestChunked, ResponseHead& head,
                            StatusSeen& seen);
    // The body after a final head of status 200 with usable framing: bodySize the size it
    // takes. ReplyCut for a body cut short of its framing, FramingFault for an unreadable
    // chunk-size line.
    static Result judgeBody(std::string_view rest, const http::Framing& framing,
                            std::size_t& bodySize);

  private:
    enum class Phase { Head, NextHead, Length, Chunks, Trailers, UntilClose, Done };

    // judgeHead for a head not read from the start of text already: read from text.
    [[gnu::noinline]] static Result judgeHeadAgain(std::string_view text, bool requestChunked,
                                                   ResponseHead& head, StatusSeen& seen);

    void readHead(std::string_view response);
    void findNextHead(std::string_view response);
    void readChunks(std::string_view response);
    void reserveUnsized(std::string& text, std::uint64_t limit);
    // Room in text for at bytes and the declared body after them, unless the before bytes of
    // the response ahead of the body and the body come to more than limit.
    void reserveDeclared(std::string& text, std::size_t at, std::uint64_t before,
                         std::uint64_t limit) const;
    // take for the first piece of a read that may hold the head apart.
    bool takeFirst(const char* data, std::size_t n, std::string& text);
    // The body bytes text holds, once the head has been read.
    std::uint64_t bodyHeld(std::string_view response) const {
        return apart != 0 ? response.size() : response.size() - bodyStart;
    }

    std::size_t start;
    bool requestChunked;
    Phase phase = Phase::Head;
    // Positions below are relative to the response's start.
    std::size_t headStart = 0;   // the head being read
    std::size_t scanFrom = 0;    // where the current search resumes
    std::size_t interimEnd = 0;  // end of the last interim head, blank line included
    std::string version;         // the last interim head's version, which opens the next head
    std::size_t bodyStart = 0;
    std::uint64_t contentLength = 0;
    std::size_t chunkLine = 0;     // start of the next chunk-size line
    std::size_t lastChunkEnd = 0;  // past the last chunk's size line, once read
    static constexpr std::size_t kNoEnd = static_cast<std::size_t>(-1);
    std::size_t replyEnd = kNoEnd;  // where a reply of declared length or a 101 head ends
    std::size_t apart = 0;          // the head's size when the body went apart (bodyApart), or 0
    ResponseHead& finalHead() { return lent != nullptr ? *lent : ownedHead(); }
    // The parser's own head, made when first needed: a read of a connection lends it room
    // (readHeadInto), so most parsers never make one.
    ResponseHead& ownedHead() {
        if (!ownHead) {
            ownHead = std::make_unique<ResponseHead>();
        }
        return *ownHead;
    }

    std::unique_ptr<ResponseHead> ownHead;
    ResponseHead* lent = nullptr;  // the room of readHeadInto, if given
    bool handedOver = false;       // the head in lent was taken
    Reading reading;
    std::unique_ptr<ChunkJoiner> joiner;  // the chunks being joined, if they are
    bool reserved = false;
    bool finalOk = false;         // the final head's status is 200
    bool declaredLength = false;  // the final head declares a Content-Length
    bool joinRefused = false;
    bool overrun = false;    // more body than the declared length
    bool lastChunk = false;  // the chunked body reached its zero-size chunk
};

// The reading loops name it by its part in the read.
using ResponseFraming = ResponseParser;

template <typename Take>
ResponseParser::Chunks ResponseParser::decodeChunks(std::string_view body, Take&& take,
                                                    std::size_t* badLine) {
    std::size_t pos = 0;
    for (;;) {
        const std::size_t lineEnd = body.find(http::kLineEnd, pos);
        if (lineEnd == std::string_view::npos) {
            return Chunks::CutShort;
        }
        const std::optional<std::uint64_t> size =
            http::readChunkSize(body.substr(pos, lineEnd - pos));
        if (!size) {
            if (badLine != nullptr) {
                *badLine = pos;
            }
            return Chunks::Unreadable;
        }
        if (*size == 0) {
            return Chunks::Complete;
        }
        const std::size_t dataStart = lineEnd + http::kLineEnd.size();
        if (body.size() - dataStart < *size) {
            return Chunks::CutShort;
        }
        take(dataStart, static_cast<std::size_t>(*size));
        // The two characters after the data (the chunk's CRLF) are skipped unexamined.
        pos = dataStart + static_cast<std::size_t>(*size) + http::kLineEnd.size();
    }
}

}  // namespace PLX
