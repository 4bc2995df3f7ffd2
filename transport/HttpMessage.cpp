#include "transport/HttpMessage.h"

#include <functional>

namespace PLX {

void ResponseHead::clear() {
    if (size == 0) {
        return;  // nothing read since the last clear: only read() fills a head
    }
    bytes.clear();
    size = 0;
    start = 0;
    code = 0;
    fields.clear();
    frame.chunked = false;
    frame.contentLength.reset();
    frame.lengthProblem.clear();
}

void ResponseHead::swap(ResponseHead& other) noexcept {
    using std::swap;
    bytes.swap(other.bytes);
    swap(size, other.size);
    swap(start, other.start);
    swap(versionAt, other.versionAt);
    swap(versionLength, other.versionLength);
    swap(reasonAt, other.reasonAt);
    swap(reasonLength, other.reasonLength);
    swap(code, other.code);
    swap(requestChunked, other.requestChunked);
    swap(frame.chunked, other.frame.chunked);
    swap(frame.contentLength, other.frame.contentLength);
    frame.lengthProblem.swap(other.frame.lengthProblem);
    fields.swap(other.fields);
}

void ResponseHead::read(std::string_view response, std::size_t headStart, std::size_t headEnd,
                        const http::StatusLine& status, bool chunkedRequest) {
    clear();
    size = headEnd + http::kBlankLine.size();
    start = headStart;
    requestChunked = chunkedRequest;
    bytes.assign(response.data(), size);
    const char* const base = response.data();
    versionAt = static_cast<std::size_t>(status.version->data() - base);
    versionLength = status.version->size();
    reasonAt = static_cast<std::size_t>(status.reason->data() - base);
    reasonLength = status.reason->size();
    code = *status.code;

    const std::string_view lines =
        response.substr(headStart + status.headersStart, headEnd - headStart - status.headersStart);
    http::FramingReader framing;
    fields.reserve(16);
    http::forEachField(lines, [&](std::string_view name, std::string_view value) {
        framing.field(name, value);
        if (value.empty()) {
            return;
        }
        // A field lies in the head, or, folded and joined, in a text of its own: that is kept
        // after the head.
        std::size_t lineAt = static_cast<std::size_t>(name.data() - base);
        if (std::less<const char*>()(name.data(), base) || lineAt >= size) {
            lineAt = bytes.size();
            bytes.append(name.data(),
                         static_cast<std::size_t>(value.data() + value.size() - name.data()));
        }
        const bool cookie = name.size() == 10 && http::equalsIgnoreCase(name, "Set-Cookie");
        fields.push_back({static_cast<std::uint32_t>(lineAt),
                          static_cast<std::uint32_t>(name.size()),
                          static_cast<std::uint32_t>(lineAt + (value.data() - name.data())),
                          static_cast<std::uint32_t>(value.size()), cookie});
    });
    framing.resultInto(chunkedRequest, frame);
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
