#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/HttpRequest.h"
#include "transport/HttpSyntax.h"

// The head of a reply as read once, apart from the connection that carries it (the request
// value is HttpRequest). Internal to the transport.
namespace PLX {

// The head of a reply, read once: its status line, its header fields and its framing. It
// keeps its own copy of the head's bytes (any interim heads, then the final head with its
// blank line); the fields are places in that copy (a folded field, joined, in text kept after
// it), so that it stays valid apart from the text it was read from, and is freely copied.
class ResponseHead {
  public:
    // Reads the final head that lies at [headStart, headEnd) of response (headEnd where its
    // blank line starts), whose status line status has read as HTTP; the bytes before
    // headStart are the interim heads. requestChunked frames a reply that names no coding
    // (http::readFraming). The fields are read in one walk, for the framing and the headers.
    void read(std::string_view response, std::size_t headStart, std::size_t headEnd,
              const http::StatusLine& status, bool requestChunked);
    // Nothing read (the room of the bytes and fields is kept).
    void clear();
    // Trades contents and room with other, without allocating.
    void swap(ResponseHead& other) noexcept;

    bool empty() const { return size == 0; }
    // The head's length in the response, blank line included: where the body starts.
    std::size_t bodyStart() const { return size; }
    // Whether text begins with the very bytes this head was read from, so that reading it
    // again (with the same request framing) gives this head.
    bool startsOf(std::string_view text, bool chunkedRequest) const {
        return size != 0 && chunkedRequest == requestChunked && text.size() >= size &&
               text.compare(0, size, std::string_view(bytes.data(), size)) == 0;
    }

    std::string_view version() const { return at(versionAt, versionLength); }
    std::uint32_t statusCode() const { return code; }
    std::string_view reason() const { return at(reasonAt, reasonLength); }
    // The final head without its blank line.
    std::string_view finalHead() const { return at(start, size - start - http::kBlankLine.size()); }
    const http::Framing& framing() const { return frame; }

    // The fields with a value (http::forEachHeader), in order; cookie: a "Set-Cookie" field.
    std::size_t fieldCount() const { return fields.size(); }
    std::string_view name(std::size_t i) const {
        return at(fields[i].nameAt, fields[i].nameLength);
    }
    std::string_view value(std::size_t i) const {
        return at(fields[i].valueAt, fields[i].valueLength);
    }
    bool cookie(std::size_t i) const { return fields[i].cookie; }
    // The whole field line as read (name to the end of the value).
    std::size_t lineLength(std::size_t i) const {
        return fields[i].valueAt + fields[i].valueLength - fields[i].nameAt;
    }
    // Some field other than a cookie has a name of 10 bytes, as "Connection" and "Keep-Alive"
    // have: false when the head names neither.
    bool mayNameConnection() const { return tenByteName; }
    // The value of the last field other than a cookie with exactly that name; false if none.
    bool find(std::string_view name, std::string_view& value) const;

  private:
    struct Field {
        std::uint32_t nameAt;
        std::uint32_t nameLength;
        std::uint32_t valueAt;
        std::uint32_t valueLength;
        bool cookie;
    };
    // Adds a field with a value, both at those places in bytes.
    void add(std::size_t nameAt, std::string_view name, std::size_t valueAt,
             std::size_t valueLength);
    std::string_view at(std::size_t from, std::size_t length) const {
        return std::string_view(bytes.data() + from, length);
    }

    // Reads the field lines at [from, to) of response, with the full walk, into the fields.
    [[gnu::noinline]] void readInFull(std::string_view response, std::size_t from, std::size_t to,
                                      http::FramingReader& framing);

    std::string bytes;      // its first used bytes hold the head; the rest is room
    std::size_t used = 0;   // the head and the joined folded fields after it
    std::size_t size = 0;   // the head's bytes in bytes; joined folded fields follow them
    std::size_t start = 0;  // where the final head starts
    std::size_t versionAt = 0;
    std::size_t versionLength = 0;
    std::size_t reasonAt = 0;
    std::size_t reasonLength = 0;
    std::uint32_t code = 0;
    bool requestChunked = false;
    bool tenByteName = false;
    http::Framing frame;
    std::vector<Field> fields;
};

}  // namespace PLX
