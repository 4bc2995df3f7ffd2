#include "response/PLXParseXMLResponse.h"

#include <climits>
#include <cstring>
#include <new>
#include <string_view>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "platform/PLXError.h"
#include "platform/SaxReaderFactory.h"
#include "platform/SaxText.h"
#include "platform/Utf.h"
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
    HRESULT result = platform::createSaxXmlReader(&reader);
    if (SUCCEEDED(result) && reader == nullptr) {
        result = E_POINTER;  // a factory that claims success but hands out no reader
    }
    // Text 565 is fetched whatever the result.
    std::string readerUnavailable;
    try {
        readerUnavailable = getTextMsg(kMsgReaderUnavailable);
    } catch (...) {
        if (SUCCEEDED(result) && reader != nullptr) {
            reader->Release();
        }
        throw;
    }

    if (FAILED(result)) {
        // No reader: a failed creation hands out none.
        reader = nullptr;
        showMessageBox(platform::utf8ToUtf16(readerUnavailable), kMessageBoxCaption, kStopIconStyle,
                       kMessageBoxFlag);
    } else {
        try {
            if (result == S_OK) {
                contentHandler = new PlxParseXmlResponseCh();
                result = reader->putContentHandler(contentHandler);
                if (result == S_OK) {
                    errorHandler = new PlxParseXmlResponseEh();
                    result = reader->putErrorHandler(errorHandler);
                }
            }
        } catch (...) {
            result = E_OUTOFMEMORY;
        }
        if (result != S_OK) {
            if (reader != nullptr) {
                reader->Release();
            }
            reader = nullptr;
            delete contentHandler;
            contentHandler = nullptr;
            delete errorHandler;
            errorHandler = nullptr;
        }
    }
    if (result != S_OK) {
        throw PLXError(kNoReaderError);
    }
}

PLXParseXMLResponse::~PLXParseXMLResponse() {
    // The reader goes first: it refers to the handlers.
    if (reader != nullptr) {
        reader->Release();
    }
    delete contentHandler;
    delete errorHandler;
}

namespace {

constexpr std::string_view kStatus = "Status=";
constexpr std::string_view kSuccess = "\"Success\"";

#if defined(__SSE2__) && defined(__GNUC__)
#define PLX_HAVE_WIDE_SCAN 1

// Skips 64-byte blocks that hold no start of a candidate (an 'S' with an '=' six bytes
// further on) and, with stopAtNul, no zero byte; returns where the first other block
// starts (at itself without AVX2).
__attribute__((target("avx2"))) std::size_t skipQuietBlocksAvx2(const char* s, std::size_t size,
                                                                std::size_t at, bool stopAtNul) {
    const __m256i first = _mm256_set1_epi8('S');
    const __m256i seventh = _mm256_set1_epi8('=');
    const __m256i zero = _mm256_setzero_si256();
    for (; at + 64 + 6 <= size; at += 64) {
        const __m256i head0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at));
        const __m256i tail0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at + 6));
        const __m256i head1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at + 32));
        const __m256i tail1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at + 38));
        __m256i hits = _mm256_or_si256(
            _mm256_and_si256(_mm256_cmpeq_epi8(head0, first), _mm256_cmpeq_epi8(tail0, seventh)),
            _mm256_and_si256(_mm256_cmpeq_epi8(head1, first), _mm256_cmpeq_epi8(tail1, seventh)));
        if (stopAtNul) {
            hits = _mm256_or_si256(hits, _mm256_cmpeq_epi8(_mm256_min_epu8(head0, head1), zero));
        }
        if (!_mm256_testz_si256(hits, hits)) {
            break;
        }
    }
    return at;
}

std::size_t skipQuietBlocks(const char* s, std::size_t size, std::size_t at, bool stopAtNul) {
    // The processor's features may be asked before the library's own start-up code ran
    // (a host's static constructor): initialise them first.
    static const bool haveAvx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return haveAvx2 ? skipQuietBlocksAvx2(s, size, at, stopAtNul) : at;
}
#endif

// The first "Status=" in text that is not followed by "\"Success\"", or npos. With
// stopAtNul, text ends at its first zero byte (length receives that end); without it,
// length is text's size.
std::size_t scanStatus(std::string_view text, bool stopAtNul, std::size_t& length) {
    length = text.size();
    std::size_t at = 0;
#if defined(__SSE2__)
    // Replies are large and 'S' is common in them: test 16 starting positions at a time for
    // an 'S' with an '=' six bytes further on (and, with stopAtNul, for a zero byte), and
    // compare only those; where the processor has AVX2, skip 64 bytes at a time while no
    // block holds any. "Status=" cannot overlap itself, so this finds the same
    // occurrences, in the same order, as the plain search below. A candidate is judged on
    // the bytes after it without a cut: the nine bytes that equal "\"Success\"" hold no zero
    // byte, and nine that do not stay unequal when a zero byte shortens them.
    const char* const s = text.data();
    const __m128i first = _mm_set1_epi8('S');
    const __m128i seventh = _mm_set1_epi8('=');
    const __m128i zero = _mm_setzero_si128();
    for (unsigned step = 0; at + 16 + 6 <= text.size(); at += 16, ++step) {
#if defined(PLX_HAVE_WIDE_SCAN)
        if (step % 4 == 0) {
            at = skipQuietBlocks(s, text.size(), at, stopAtNul);
        }
        if (at + 16 + 6 > text.size()) {
            break;
        }
#endif
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
        const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + 6));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(head, first), _mm_cmpeq_epi8(tail, seventh))));
        unsigned zeros = 0;
        if (stopAtNul) {
            zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(head, zero)));
            if (zeros != 0) {
                mask &= (1u << __builtin_ctz(zeros)) - 1;  // only starts before the zero
            }
        }
        for (; mask != 0; mask &= mask - 1) {
            const std::size_t start = at + static_cast<std::size_t>(__builtin_ctz(mask));
            if (std::memcmp(s + start, kStatus.data(), kStatus.size()) == 0 &&
                text.substr(start + kStatus.size(), kSuccess.size()) != kSuccess) {
                if (stopAtNul) {
                    const std::size_t nul = text.find('\0', start);
                    length = nul == std::string_view::npos ? text.size() : nul;
                }
                return start;
            }
        }
        if (zeros != 0) {
            length = at + static_cast<std::size_t>(__builtin_ctz(zeros));
            return std::string_view::npos;
        }
    }
#endif
    if (stopAtNul) {
        const std::size_t nul = text.find('\0', at);
        if (nul != std::string_view::npos) {
            length = nul;
        }
    }
    const std::string_view cut = text.substr(0, length);
    for (at = cut.find(kStatus, at); at != std::string_view::npos;
         at = cut.find(kStatus, at + kStatus.size())) {
        if (cut.substr(at + kStatus.size(), kSuccess.size()) != kSuccess) {
            return at;
        }
    }
    return std::string_view::npos;
}

}  // namespace

bool PLXParseXMLResponse::HasFailedStatus(std::string_view text) {
    std::size_t length = 0;
    return scanStatus(text, false, length) != std::string_view::npos;
}

std::size_t PLXParseXMLResponse::FindFailedStatus(std::string_view text, std::size_t& length) {
    return scanStatus(text, true, length);
}

int PLXParseXMLResponse::Parse(std::string_view reply) {
    return Parse(reply, HasFailedStatus(reply));
}

int PLXParseXMLResponse::Parse(std::string_view reply, bool hasFailedStatus) {
    contentHandler->ResetRecord();
    parseRan = false;
    HRESULT result = E_FAIL;
    if (reader != nullptr && hasFailedStatus) {
        parseRan = true;
        // The UTF-8 reply goes to the reader as it is: no UTF-16 copy of a large reply.
        result = reader->parseUtf8(reply.data(), reply.size());
        // Out of memory, unless it is the bound of the record that stopped the parse.
        if (result == E_OUTOFMEMORY && !contentHandler->IsRecordCut()) {
            throw std::bad_alloc();
        }
    }
    if (!parseRan || result != S_OK) {
        return 0;
    }
    const std::size_t failed = contentHandler->GetFailedResponseCount();
    return failed > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(failed);
}

bool PLXParseXMLResponse::IsHTMLResponse() const {
    return contentHandler->IsHTML();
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
    const ErrorNode node = firstError(*contentHandler, elementPath);
    return node.IsEmpty() ? std::string() : node.GetErrorCode();
}

std::string PLXParseXMLResponse::GetFirstErrorMessage(std::string& elementPath) const {
    const ErrorNode node = firstError(*contentHandler, elementPath);
    return node.IsEmpty() ? std::string() : node.GetErrorMessage();
}
