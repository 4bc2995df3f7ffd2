#include "response/PLXParseXMLResponse.h"

#include <climits>
#include <memory>
#include <new>
#include <string_view>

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
    // Text 565 is fetched whatever the result.
    std::string readerUnavailable;
    try {
        readerUnavailable = getTextMsg(kMsgReaderUnavailable);
    } catch (...) {
        if (SUCCEEDED(result) && reader != nullptr)
            reader->Release();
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
            if (reader != nullptr)
                reader->Release();
            reader = nullptr;
            delete contentHandler;
            contentHandler = nullptr;
            delete errorHandler;
            errorHandler = nullptr;
        }
    }
    if (result != S_OK)
        throw PLXError(kNoReaderError);
}

PLXParseXMLResponse::~PLXParseXMLResponse() {
    // The reader goes first: it refers to the handlers.
    if (reader != nullptr)
        reader->Release();
    delete contentHandler;
    delete errorHandler;
}

bool PLXParseXMLResponse::HasFailedStatus(const std::string& text) {
    static constexpr std::string_view kStatus = "Status=";
    static constexpr std::string_view kSuccess = "\"Success\"";
    const std::string_view view(text);
    for (std::size_t at = view.find(kStatus); at != std::string_view::npos;
         at = view.find(kStatus, at + kStatus.size())) {
        if (view.substr(at + kStatus.size(), kSuccess.size()) != kSuccess)
            return true;
    }
    return false;
}

int PLXParseXMLResponse::Parse(const std::string& reply) {
    contentHandler->ResetRecord();
    parseRan = false;
    HRESULT result = E_FAIL;
    if (reader != nullptr && HasFailedStatus(reply)) {
        parseRan = true;
        // Not zero-filled first: the conversion writes every unit it counts. A reply too
        // large for memory fails like any other reader failure.
        const std::unique_ptr<char16_t[]> text(new (std::nothrow) char16_t[reply.size() + 1]);
        if (text != nullptr) {
            const std::size_t length = platform::utf8ToUtf16(reply, text.get());
            result = reader->parse(text.get(), length);
        }
    }
    if (!parseRan || result != S_OK)
        return 0;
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
    if (ordinal == PlxParseXmlResponseCh::kNoFailedResponse)
        return ErrorNode();
    ErrorNode node = handler.GetErrorNode(ordinal);
    if (!node.IsEmpty())
        elementPath = node.GetElementPath();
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
