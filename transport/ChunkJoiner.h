#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace PLX {

// Decodes a chunked body piece by piece while it is read, as the parse decodes a whole one
// (URLConnection::parseResponse): the chunks' data is appended to the body text, so that a
// large body is not moved once more after the read. Everything else (the size lines with their
// extensions, the two characters after each chunk's data, whatever follows the last size line)
// is kept apart with its place, so that the raw response can be put back exactly when the reply
// is not taken. Internal to the transport.
class ChunkJoiner {
  public:
    // text: a response head of headSize bytes (its blank line included) followed by the first
    // bytes of its chunked body. The head moves into the joiner (head()); the bytes after it
    // are taken as by take(), so that text then holds the body's data only.
    ChunkJoiner(std::string& text, std::size_t headSize);

    // Takes the next n bytes of the chunked body, appending their chunk data to body (the
    // text given to the constructor). True once the body has ended: at the size line of the
    // last (zero-size) chunk, or at a size line that http::readChunkSize refuses (as the parse
    // does). Bytes after the end are kept apart as well.
    bool take(const char* data, std::size_t n, std::string& body);

    bool ended() const { return state == State::Ended; }
    // Ended at the last chunk: the body holds the whole decoded body.
    bool complete() const { return ended() && lastChunk; }
    // What is kept apart costs more memory than the data joined by some margin (a stream of
    // tiny chunks): joining no longer pays.
    bool costly(std::size_t bodySize) const;
    // The bytes after the last size line (the trailer section and anything beyond it), once
    // the body has ended at its last chunk.
    std::string_view tail() const {
        return complete() ? std::string_view(kept).substr(endKept) : std::string_view();
    }
    // The response head, blank line included.
    const std::string& head() const { return heldHead; }

    // Where the next size line starts in the raw response (the head counted) when the body
    // holds bodySize bytes: the chunk being read is skipped whole. Not for an ended body.
    std::size_t nextSizeLine(std::size_t bodySize) const;
    // Makes body the raw response again, in place: the head, then the data with the bytes
    // kept apart back in their places. Its room grows as sockio::growRoom grows it, up to cap
    // (0: no cap).
    void restore(std::string& body, std::uint64_t cap = 0) const;

  private:
    enum class State { SizeLine, Data, AfterData, Ended };

    // Keeps n bytes apart, at offset bodyAt of the body.
    void keep(const char* data, std::size_t n, std::size_t bodyAt);
    // Takes size-line bytes from data[at, n); the new position.
    std::size_t takeSizeLine(const char* data, std::size_t at, std::size_t n, std::size_t bodyAt);

    struct Cut {
        std::size_t bodyAt;  // body offset the kept bytes stood before
        std::size_t length;  // how many of them, in order in kept
    };

    std::string heldHead;
    std::string kept;
    std::vector<Cut> cuts;
    State state = State::SizeLine;
    std::size_t lineStart = 0;  // where the current size line starts in kept
    std::size_t dataLeft = 0;   // data bytes of the current chunk still to come
    std::size_t skipLeft = 0;   // bytes after the data still to skip
    std::size_t endKept = 0;    // the end of the last size line in kept, once ended
    bool lastChunk = false;
};

}  // namespace PLX
