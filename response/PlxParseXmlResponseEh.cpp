/*
 * Turns the reader's fatal report into one line of text and answers S_OK to every report, so
 * failure must be read from the parse result.
 */
#include "response/PlxParseXmlResponseEh.h"

#include <string_view>

#include "platform/Utf.h"

HRESULT PlxParseXmlResponseEh::error(ISAXLocator*, const char16_t*, HRESULT) {
    return S_OK;
}

HRESULT PlxParseXmlResponseEh::fatalError(ISAXLocator* locator, const char16_t* message, HRESULT) {
    try {
        // The assignment replaces the text of an earlier report; the message must end in a zero
        // unit, as no length is given.
        fatalErrorText = message != nullptr ? platform::utf16ToUtf8(std::u16string_view(message))
                                            : std::string("error");
        int line = 0;
        int column = 0;
        if (locator != nullptr && SUCCEEDED(locator->getLineNumber(&line)) &&
            SUCCEEDED(locator->getColumnNumber(&column)) && line > 0) {
            fatalErrorText +=
                " at line " + std::to_string(line) + ", column " + std::to_string(column);
        }
    } catch (...) {
        // Out of memory: the reason is lost, the failure is still told by the parse result.
        fatalErrorText.clear();
    }
    return S_OK;
}

HRESULT PlxParseXmlResponseEh::ignorableWarning(ISAXLocator*, const char16_t*, HRESULT) {
    return S_OK;
}

PlxParseXmlResponseEh::~PlxParseXmlResponseEh() = default;
