#include "response/PLXParseXMLResponse.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/PLXError.h"
#include "platform/SaxReaderFactory.h"
#include "platform/SaxText.h"
#include "platform/Utf.h"
#include "response/FailedStatusScan.h"
#include "response/PlxParseXmlResponseCh.h"
#include "response/PlxParseXmlResponseEh.h"
#include "text/MessageText.h"

namespace {

constexpr const char* kNoReaderError = "Response DOM is NULL";
constexpr const char16_t* kMessageBoxCaption = u"PLXParseXMLResponse";
constexpr std::uint32_t kStopIconStyle = 16;
constexpr std::int32_t kMessageBoxFlag = 1;

}  // namespace

PLXParseXMLResponse::PLXParseXMLResponse(const std::string& serverText) : serverText(serverText) {
    // Declared before the reader, so that on every failure path the reader (which refers to
    // the handlers) is released first.
    std::unique_ptr<PlxParseXmlResponseCh> content;
    std::unique_ptr<PlxParseXmlResponseEh> errors;
    ComPtr<ISAXXMLReader> created;
    HRESULT result = platform::createSaxXmlReader(created.out());
    if (FAILED(result)) {
        created.release();  // a failed creation hands out no reader to release
    } else if (created == nullptr) {
        result = E_POINTER;  // a factory that claims success but hands out no reader
    }
    // Text 565 is fetched whatever the result.
    const std::string readerUnavailable = getTextMsg(kMsgReaderUnavailable);
    if (FAILED(result)) {
        showMessageBox(platform::utf8ToUtf16(readerUnavailable), kMessageBoxCaption, kStopIconStyle,
                       kMessageBoxFlag);
    } else if (result == S_OK) {
        try {
            content = std::make_unique<PlxParseXmlResponseCh>();
            result = created->putContentHandler(content.get());
            if (result == S_OK) {
                errors = std::make_unique<PlxParseXmlResponseEh>();
                result = created->putErrorHandler(errors.get());
            }
        } catch (...) {
            result = E_OUTOFMEMORY;
        }
    }
    if (result != S_OK) {
        throw PLXError(kNoReaderError);
    }
    reader = created.release();
    contentHandler = content.release();
    errorHandler = errors.release();
}

PLXParseXMLResponse::~PLXParseXMLResponse() {
    // The reader goes first: it refers to the handlers.
    if (reader != nullptr) {
        reader->Release();
    }
    delete contentHandler;
    delete errorHandler;
}

bool PLXParseXMLResponse::HasFailedStatus(std::string_view text) {
    FailedStatusScan scan(false);
    scan.advance(text, true);
    return scan.failedAt() != std::string_view::npos;
}

std::size_t PLXParseXMLResponse::FindFailedStatus(std::string_view text, std::size_t& length) {
    FailedStatusScan scan;
    scan.advance(text, true);
    length = scan.length();
    return scan.failedAt();
}

namespace {

bool isXmlBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// a == b, for names of 8 to 16 bytes (an API reply's root among them) with two overlapping
// eight-byte compares instead of a call.
[[gnu::always_inline]] inline bool sameName(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) {
        return false;
    }
    if (n < 8 || n > 16) {
        return a == b;
    }
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&a1, a.data() + n - 8, 8);
    std::memcpy(&b0, b.data(), 8);
    std::memcpy(&b1, b.data() + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

bool isNameStart(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u == ':' || u >= 0x80;
}

// A set of bytes as a table, so that a loop over a tag tests each byte with one look.
struct ByteSet {
    bool has[256] = {};
};

constexpr ByteSet byteSet(std::string_view bytes) {
    ByteSet set;
    for (const char c : bytes) {
        set.has[static_cast<unsigned char>(c)] = true;
    }
    return set;
}

// What ends a name in a tag, with the colon of a prefix, and where the reading of a start
// tag stops.
constexpr ByteSet kNameStop = byteSet(" \t\r\n/>:");
constexpr ByteSet kStartTagStop = byteSet("\"'>");

bool startsWithByteOrderMark(std::string_view text) {
    return text.size() >= 3 && text[0] == '\xEF' && text[1] == '\xBB' && text[2] == '\xBF';
}

// What stands before the root element may be a byte-order mark, white space, processing
// instructions (the XML declaration among them), comments and declarations (a document type
// declaration). Returns where the root element's "<" is, or npos when no element start comes
// there; declaration is set when a declaration other than a comment was passed.
std::size_t findRootStart(std::string_view text, bool& declaration) {
    std::size_t p = startsWithByteOrderMark(text) ? 3 : 0;
    for (;;) {
        while (p < text.size() && isXmlBlank(text[p])) {
            ++p;
        }
        if (p + 1 >= text.size() || text[p] != '<') {
            return std::string_view::npos;
        }
        std::size_t end = std::string_view::npos;
        if (text[p + 1] == '?') {
            end = text.find("?>", p + 2);
            end = end == std::string_view::npos ? end : end + 2;
        } else if (text[p + 1] == '!' && text.compare(p, 4, "<!--") == 0) {
            end = text.find("-->", p + 4);
            end = end == std::string_view::npos ? end : end + 3;
        } else if (text[p + 1] == '!') {
            // A declaration, with an internal subset in brackets and quoted texts in it.
            declaration = true;
            int depth = 0;
            char quote = 0;
            for (std::size_t i = p + 2; i < text.size(); ++i) {
                const char c = text[i];
                if (quote != 0) {
                    quote = c == quote ? 0 : quote;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    ++depth;
                } else if (c == ']') {
                    depth = depth > 0 ? depth - 1 : 0;
                } else if (c == '>' && depth == 0) {
                    end = i + 1;
                    break;
                }
            }
        } else {
            return isNameStart(text[p + 1]) ? p : std::string_view::npos;
        }
        if (end == std::string_view::npos) {
            return std::string_view::npos;
        }
        p = end;
    }
}

// Where the start tag that begins at `from` ends (one past its ">"), outside quoted attribute
// values; npos when it does not end.
std::size_t startTagEnd(std::string_view text, std::size_t from) {
    const char* const s = text.data();
    const std::size_t n = text.size();
    char quote = 0;  // inside a quoted value: its quote
    std::size_t i = from;
#if defined(__SSE2__)
    // 32 bytes a look, their quotes and '>' as bits, followed from one that matters to the
    // next without loading again.
    for (; i + 32 <= n; i += 32) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
        const auto bitsOf = [lo, hi](char c) {
            const __m128i v = _mm_set1_epi8(c);
            return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, v))) |
                   static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, v))) << 16;
        };
        const std::uint32_t doubleQuotes = bitsOf('"');
        const std::uint32_t singleQuotes = bitsOf('\'');
        const std::uint32_t ends = bitsOf('>');
        if (singleQuotes == 0 && quote != '\'') {
            // Double quotes alone (most tags): the bytes inside a value are those after an
            // odd count of quotes, a running XOR of the quote bits; the first '>' outside
            // ends the tag, without a step for each quote.
            std::uint32_t inside = doubleQuotes;
            inside ^= inside << 1;
            inside ^= inside << 2;
            inside ^= inside << 4;
            inside ^= inside << 8;
            inside ^= inside << 16;
            if (quote == '"') {
                inside = ~inside;
            }
            const std::uint32_t outsideEnds = ends & ~inside;
            if (outsideEnds != 0) {
                return i + static_cast<unsigned>(__builtin_ctz(outsideEnds)) + 1;
            }
            quote = (inside >> 31 & 1) != 0 ? '"' : 0;
            continue;
        }
        std::uint32_t ahead = ~std::uint32_t{0};  // the positions not yet passed
        for (;;) {
            const std::uint32_t stops = ahead & (quote == 0     ? doubleQuotes | singleQuotes | ends
                                                 : quote == '"' ? doubleQuotes
                                                                : singleQuotes);
            if (stops == 0) {
                break;
            }
            const unsigned k = static_cast<unsigned>(__builtin_ctz(stops));
            if (quote != 0) {
                quote = 0;
            } else if ((ends >> k & 1) != 0) {
                return i + k + 1;
            } else {
                quote = s[i + k];
            }
            ahead = ~std::uint32_t{1} << k;
        }
    }
#endif
    // The rest, fewer than 32 bytes where the loop above ran, byte by byte.
    for (; i < n; ++i) {
        if (quote != 0 ? s[i] != quote : !kStartTagStop.has[static_cast<unsigned char>(s[i])]) {
            continue;
        }
        if (quote != 0) {
            quote = 0;
        } else if (s[i] == '>') {
            return i + 1;
        } else {
            quote = s[i];
        }
    }
    return std::string_view::npos;
}

// True when text, without the white space at its end, ends with the end tag of `name`
// ("</name>", white space allowed before the ">") and that tag begins at `from` or later.
bool endsWithEndTag(std::string_view text, std::string_view name, std::size_t from) {
    std::size_t end = text.size();
    while (end > 0 && isXmlBlank(text[end - 1])) {
        --end;
    }
    if (end == 0 || text[end - 1] != '>') {
        return false;
    }
    --end;
    while (end > 0 && isXmlBlank(text[end - 1])) {
        --end;
    }
    if (end < name.size() + 2) {
        return false;
    }
    const std::size_t open = end - name.size() - 2;
    return open >= from && text[open] == '<' && text[open + 1] == '/' &&
           sameName(std::string_view(text.data() + open + 2, name.size()), name);
}

bool equalsIgnoringCase(std::string_view text, std::string_view lowerWord) {
    if (text.size() != lowerWord.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c >= 'A' && c <= 'Z' ? c | 0x20 : c) != static_cast<unsigned char>(lowerWord[i])) {
            return false;
        }
    }
    return true;
}

constexpr std::size_t kRootNameKept = 200;

}  // namespace

PLXParseXMLResponse::ReplyShape PLXParseXMLResponse::LookAtReply(std::string_view text) {
    ReplyShape shape;
    const std::size_t root = findRootStart(text, shape.prologDeclaration);
    if (root == std::string_view::npos) {
        return shape;
    }
    // The name, and its local part after the last colon; an API reply's name, without a
    // prefix, is known at one look.
    std::size_t nameEnd = root + 1 + kRootName.size();
    std::size_t localStart = root + 1;
    // The views below lie inside text by the tests before them: no bounds checked again.
    const bool apiName =
        nameEnd < text.size() &&
        sameName(std::string_view(text.data() + root + 1, kRootName.size()), kRootName) &&
        kNameStop.has[static_cast<unsigned char>(text[nameEnd])] && text[nameEnd] != ':';
    if (!apiName) {
        for (nameEnd = root + 1; nameEnd < text.size(); ++nameEnd) {
            const char c = text[nameEnd];
            if (kNameStop.has[static_cast<unsigned char>(c)]) {
                if (c != ':') {
                    break;
                }
                localStart = nameEnd + 1;
            }
        }
    }
    shape.rootName = std::string_view(text.data() + root + 1, nameEnd - root - 1);
    const std::string_view localName(text.data() + localStart, nameEnd - localStart);
    if (apiName || localName == kRootName) {
        shape.root = ReplyRoot::Api;
    } else if (equalsIgnoringCase(localName, "html")) {
        shape.root = ReplyRoot::Html;
    } else {
        shape.root = ReplyRoot::Element;
    }
    // The root's start tag is read to its end; the rest only from the end back.
    const std::size_t tagEnd = startTagEnd(text, nameEnd);
    if (tagEnd == std::string_view::npos) {
        return shape;
    }
    if (text[tagEnd - 2] == '/') {
        std::size_t rest = tagEnd;
        while (rest < text.size() && isXmlBlank(text[rest])) {
            ++rest;
        }
        shape.rootEnded = rest == text.size();
    } else {
        shape.rootEnded = endsWithEndTag(text, shape.rootName, tagEnd);
    }
    return shape;
}

int PLXParseXMLResponse::Parse(std::string_view reply) {
    return Parse(reply, HasFailedStatus(reply));
}

int PLXParseXMLResponse::Parse(std::string_view reply, bool hasFailedStatus) {
    // Only the reader records anything: after a reply it did not read, the record and the
    // answers are empty still.
    if (parseRan) {
        contentHandler->ResetRecord();
        errorHandler->Reset();
        parseRan = false;
        readerFailed = false;
        readFailure.clear();
    }
    const ReplyShape shape = LookAtReply(reply);
    replyRoot = shape.root;
    rootEnded = shape.rootEnded;
    prologDeclaration = shape.prologDeclaration;
    const std::string_view kept(shape.rootName.data(),
                                std::min(shape.rootName.size(), kRootNameKept));
    if (!sameName(rootName, kept)) {
        rootName.assign(kept.data(), kept.size());  // most replies have the last one's root
    }
    HRESULT result = E_FAIL;
    // A document type declaration could give attributes defaults (a failing status, an error
    // code) that no text scan sees: such a reply goes to the reader, which refuses it.
    if (reader != nullptr && (hasFailedStatus || shape.prologDeclaration)) {
        parseRan = true;
        // The UTF-8 reply goes to the reader as it is: no UTF-16 copy of a large reply.
        result = reader->parseUtf8(reply.data(), reply.size());
        // Out of memory, unless it is the bound of the record that stopped the parse.
        if (result == E_OUTOFMEMORY && !contentHandler->IsRecordCut()) {
            throw std::bad_alloc();
        }
        if (result != S_OK) {
            try {
                readFailure = contentHandler->IsRecordCut()
                                  ? "the element paths of the error entries passed their bound"
                                  : errorHandler->GetFatalError();
                if (readFailure.empty()) {
                    readFailure = "the reader stopped";
                }
            } catch (...) {
                // The failure is still told by ReaderFailed.
            }
        }
    }
    readerFailed = parseRan && result != S_OK;
    if (!parseRan || result != S_OK) {
        return 0;
    }
    const std::size_t failed = contentHandler->GetFailedResponseCount();
    return failed > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(failed);
}

std::size_t PLXParseXMLResponse::GetFailedResponseCount() const {
    return contentHandler->GetFailedResponseCount();
}

bool PLXParseXMLResponse::IsHTMLResponse() const {
    return replyRoot == ReplyRoot::Html || contentHandler->IsHTML();
}

namespace {

// The error of the first failed response, with its element path put in elementPath; an
// empty node, elementPath untouched, when no response failed or the error has no node.
ErrorNode firstError(const PlxParseXmlResponseCh& handler, std::string& elementPath) {
    const std::uint32_t ordinal = handler.GetFirstFailedResponse();
    if (ordinal == PlxParseXmlResponseCh::kNoFailedResponse) {
        return ErrorNode();
    }
    ErrorNode node = handler.GetErrorNode(ordinal);
    if (!node.IsEmpty()) {
        elementPath = node.GetElementPath();
    }
    return node;
}

}  // namespace

std::string PLXParseXMLResponse::GetFirstErrorCode(std::string& elementPath) const {
    if (contentHandler->GetFailedResponseCount() == 0) {
        return std::string();  // most replies: no error node to make
    }
    const ErrorNode node = firstError(*contentHandler, elementPath);
    return node.IsEmpty() ? std::string() : node.GetErrorCode();
}

std::string PLXParseXMLResponse::GetFirstErrorMessage(std::string& elementPath) const {
    const ErrorNode node = firstError(*contentHandler, elementPath);
    return node.IsEmpty() ? std::string() : node.GetErrorMessage();
}
