#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace PLX {

// Follows a raw HTTP response while it is read and tells when it is complete by its framing,
// so that the read can end without waiting for the server to close: the zero-size chunk of a
// chunked body, or "Content-Length" bytes of body. It reads heads and bodies as
// URLConnection::parseResponse does (HttpSyntax) and claims completeness only where more
// bytes could not change the parse's verdict. Internal to the transport.
class ResponseFraming {
  public:
    // start: where the response begins in the text the read appends to. requestChunked: the
    // request's own "Transfer-Encoding" names "chunked" (the framing of a response that sends
    // none, as in the parse).
    ResponseFraming(std::size_t start, bool requestChunked);

    // text: the text with everything read so far appended; between calls it only grows at its
    // end. True once the response is complete by its framing, or once no further byte can
    // make it acceptable (a 101 head, a head over 256 KiB, a status line that is not HTTP, an
    // unusable Content-Length, an unreadable chunk-size line): reading may stop. False while more
    // is needed; always false for a response without framing, which ends where the server closes.
    // Over all calls each byte is examined a bounded number of times.
    bool complete(std::string_view text);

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

  private:
    enum class Phase { Head, NextHead, Length, Chunks, UntilClose, Done };

    void readHead(std::string_view response);
    void findNextHead(std::string_view response);
    void readChunks(std::string_view response);
    void reserveUnsized(std::string& text, std::uint64_t limit);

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
    std::size_t chunkLine = 0;  // start of the next chunk-size line
    bool reserved = false;
    bool finalOk = false;         // the final head's status is 200
    bool declaredLength = false;  // the final head declares a Content-Length
    bool joinRefused = false;
    bool overrun = false;  // more body than the declared length
};

}  // namespace PLX
