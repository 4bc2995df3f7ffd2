#include "transport/HttpMessage.h"

#include <cstring>
#include <functional>

namespace PLX {

void ResponseHead::clear() {
    if (size == 0) {
        return;  // nothing read since the last clear: only read() fills a head
    }
    used = 0;  // the bytes stay as room
    size = 0;
    start = 0;
    code = 0;
    tenByteName = false;
    fields.clear();
    frame.chunked = false;
    frame.contentLength.reset();
    frame.lengthProblem.clear();
}

void ResponseHead::swap(ResponseHead& other) noexcept {
    using std::swap;
    bytes.swap(other.bytes);
    swap(used, other.used);
    swap(size, other.size);
    swap(start, other.start);
    swap(versionAt, other.versionAt);
    swap(versionLength, other.versionLength);
    swap(reasonAt, other.reasonAt);
    swap(reasonLength, other.reasonLength);
    swap(code, other.code);
    swap(requestChunked, other.requestChunked);
    swap(tenByteName, other.tenByteName);
    swap(frame.chunked, other.frame.chunked);
    swap(frame.contentLength, other.frame.contentLength);
    frame.lengthProblem.swap(other.frame.lengthProblem);
    fields.swap(other.fields);
}

inline void ResponseHead::add(std::size_t nameAt, std::string_view name, std::size_t valueAt,
                              std::size_t valueLength) {
    // Both names of 10 bytes that matter, "Set-Cookie" here and "Connection" or "Keep-Alive"
    // for keeping the connection, are told apart by the first letter before they are compared.
    bool cookie = false;
    if (name.size() == 10) {
        cookie = (name[0] | 0x20) == 's' && http::equalsIgnoreCase(name, "Set-Cookie");
        tenByteName = tenByteName || !cookie;
    }
    fields.push_back({static_cast<std::uint32_t>(nameAt), static_cast<std::uint32_t>(name.size()),
                      static_cast<std::uint32_t>(valueAt), static_cast<std::uint32_t>(valueLength),
                      cookie});
}

void ResponseHead::read(std::string_view response, std::size_t headStart, std::size_t headEnd,
                        const http::StatusLine& status, bool chunkedRequest) {
    // What clear() resets is all set here (the framing by resultInto).
    fields.clear();
    tenByteName = false;
    size = headEnd + http::kBlankLine.size();
    start = headStart;
    requestChunked = chunkedRequest;
    // The bytes go into the room kept from the heads before, without a string's checks; a
    // head longer than all before makes the room.
    if (bytes.size() < size) {
        bytes.assign(response.data(), size);
    } else {
        std::memmove(&bytes[0], response.data(), size);
    }
    used = size;
    const char* const base = response.data();
    versionAt = static_cast<std::size_t>(status.version->data() - base);
    versionLength = status.version->size();
    reasonAt = static_cast<std::size_t>(status.reason->data() - base);
    reasonLength = status.reason->size();
    code = *status.code;

    const std::size_t linesAt = headStart + status.headersStart;
    const std::string_view lines = response.substr(linesAt, headEnd - linesAt);
    http::FramingReader framing;
    if (fields.capacity() < 16) {
        fields.reserve(16);
    }
    // The usual lines in one pass, each in its place in the head; the first other line and
    // those after it take the full walk.
    std::size_t pos = 0;
    http::PlainField line;
    // The blank line that ends the head follows the lines: it may be looked at too.
    const std::size_t readable = response.size() - linesAt;
    while (http::readPlainField(lines, pos, line, readable)) {
        const std::string_view name(lines.data() + pos, line.nameLength);
        framing.field(name, std::string_view(lines.data() + line.valueAt, line.valueLength));
        if (line.valueLength != 0) {
            add(linesAt + pos, name, linesAt + line.valueAt, line.valueLength);
        }
        pos = line.next;
    }
    if (pos < lines.size()) {
        readInFull(response, linesAt + pos, headEnd, framing);
    }
    framing.resultInto(chunkedRequest, frame);
}

void ResponseHead::readInFull(std::string_view response, std::size_t from, std::size_t to,
                              http::FramingReader& framing) {
    const char* const base = response.data();
    http::forEachField(
        response.substr(from, to - from), [&](std::string_view name, std::string_view value) {
            framing.field(name, value);
            if (value.empty()) {
                return;
            }
            // A field lies in the head, or, folded and joined, in a text of its own: that is kept
            // after the head.
            std::size_t lineAt = static_cast<std::size_t>(name.data() - base);
            if (std::less<const char*>()(name.data(), base) || lineAt >= size) {
                lineAt = used;
                bytes.resize(used);
                bytes.append(name.data(),
                             static_cast<std::size_t>(value.data() + value.size() - name.data()));
                used = bytes.size();
            }
            add(lineAt, name, lineAt + static_cast<std::size_t>(value.data() - name.data()),
                value.size());
        });
}

bool ResponseHead::find(std::string_view wanted, std::string_view& found) const {
    for (std::size_t i = fields.size(); i-- > 0;) {
        if (!fields[i].cookie && name(i) == wanted) {
            found = value(i);
            return true;
        }
    }
    return false;
}

}  // namespace PLX
