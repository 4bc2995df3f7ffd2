#include "response/PlxParseXmlResponseCh.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/SaxText.h"
#include "platform/Utf.h"
#include "response/Trace.h"
#include "text/MessageText.h"

namespace {

constexpr std::string_view kRootPath = "Talvex_PLX";
constexpr std::string_view kHtmlPath = "HTML";
constexpr std::string_view kResponsePath = "Talvex_PLX.Response";
constexpr std::string_view kErrorPath = "Talvex_PLX.Response.Error";
constexpr std::string_view kDetailErrorPattern = "Talvex_PLX.Response.Error.DetailErrors.Error";
constexpr std::string_view kBatchStatusPath = "Talvex_PLX.Response.ImportBatchStatus";
constexpr std::string_view kSievelistPath = "Talvex_PLX.Response.SievelistQuery";

bool hasSurrogate(std::u16string_view text) {
    for (const char16_t u : text) {
        if (u >= 0xD800 && u <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

std::u16string_view units(const char16_t* text, int length) {
    if (text == nullptr || length <= 0) {
        return std::u16string_view();
    }
    return std::u16string_view(text, static_cast<std::size_t>(length));
}

// True when `text` is exactly the ASCII `word`. For an ASCII word this is the same as
// ToUTF8(text) == word: a surrogate anywhere makes ToUTF8 give non-ASCII bytes.
bool isWord(std::u16string_view text, std::string_view word) {
    if (text.size() != word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (text[i] != static_cast<unsigned char>(word[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

PlxParseXmlResponseCh::PlxParseXmlResponseCh() = default;

PlxParseXmlResponseCh::~PlxParseXmlResponseCh() {
    if (locator != nullptr) {
        locator->Release();
    }
}

std::string PlxParseXmlResponseCh::ToUTF8(const char16_t* text, int length) {
    if (text == nullptr || length <= 0) {
        return std::string();
    }
    const std::u16string_view text16(text, static_cast<std::size_t>(length));
    // One pass gives the length and tells whether there is a surrogate; without one the
    // round trip cannot differ.
    std::size_t bytes = 0;
    bool surrogate = false;
    for (const char16_t u : text16) {
        bytes += 1 + (u >= 0x80) + (u >= 0x800);
        surrogate |= (u & 0xF800) == 0xD800;
    }
    if (!surrogate) {
        std::string out(bytes, '\0');
        platform::utf16ToUtf8(text16, out.data());
        return out;
    }
    // Code units one by one: pairs as their character, a lone surrogate as the three bytes
    // of its own value, so that the round trip below notices it.
    std::string first;
    platform::utf16ToUtf8Into(first, text16, platform::LoneSurrogate::Keep);
    if (platform::utf16ToUtf8(platform::utf8ToUtf16(first)) == first) {
        return first;
    }
    return platform::windows1252ToUtf8(first);
}

HRESULT PlxParseXmlResponseCh::putDocumentLocator(ISAXLocator* newLocator) {
    if (newLocator != nullptr) {
        newLocator->AddRef();
        if (locator != nullptr) {
            locator->Release();
        }
        locator = newLocator;
    }
    return S_OK;
}

HRESULT PlxParseXmlResponseCh::startDocument() {
    Trace("PlxParseXmlResponseCh::startDocument()");
    elementPath.clear();
    detailErrorsFrom = std::string::npos;
    inFailedResponse = false;
    return S_OK;
}

void PlxParseXmlResponseCh::ResetRecord() {
    responseOrdinal = 0;
    failedResponses.clear();
    errorEntries.clear();
    entryPathBytes = 0;
    errorNotes.clear();
    htmlReply = false;
    recordCut = false;
}

std::uint32_t PlxParseXmlResponseCh::GetFirstFailedResponse() const {
    return failedResponses.empty() ? kNoFailedResponse : failedResponses.front();
}

ErrorNode PlxParseXmlResponseCh::GetErrorNode(std::uint32_t ordinal) const {
    // lower_bound, not find: find may give any of several equal keys.
    const auto it = errorEntries.lower_bound(ordinal);
    if (it == errorEntries.end() || it->first != ordinal) {
        return ErrorNode();
    }
    return it->second;
}

void PlxParseXmlResponseCh::AttachSievelistLists(std::vector<std::string>* queryNames,
                                                 std::vector<std::string>* visibilityCodes) {
    sievelistQueryNames = queryNames;
    sievelistVisibilityCodes = visibilityCodes;
}

HRESULT PlxParseXmlResponseCh::startElement(const char16_t*, int, const char16_t* localName,
                                            int localNameLength, const char16_t*, int,
                                            ISAXAttributes* attributes) {
    Trace("startElement: %s", units(localName, localNameLength));

    const std::size_t before = elementPath.size();
    if (!elementPath.empty()) {
        elementPath.push_back('.');
    }
    elementPath += ToUTF8(localName, localNameLength);
    if (detailErrorsFrom == std::string::npos) {
        // A new occurrence of the pattern must end in the part just appended.
        const std::size_t from =
            before + 1 > kDetailErrorPattern.size() ? before + 1 - kDetailErrorPattern.size() : 0;
        if (elementPath.find(kDetailErrorPattern, from) != std::string::npos) {
            detailErrorsFrom = elementPath.size();
        }
    }

    if (elementPath == kRootPath) {
        responseOrdinal = 0;
        failedResponses.clear();
        errorEntries.clear();
        entryPathBytes = 0;
        errorNotes.clear();
    }
    if (elementPath == kHtmlPath) {
        htmlReply = true;
    }

    enum class Place { Other, Root, Response, BatchStatus, Sievelist };
    Place place = Place::Other;
    if (elementPath == kResponsePath) {
        place = Place::Response;
    } else if (elementPath == kRootPath) {
        place = Place::Root;
    } else if (elementPath == kBatchStatusPath) {
        place = Place::BatchStatus;
    } else if (elementPath == kSievelistPath) {
        place = Place::Sievelist;
    }

    std::string errorCode;
    std::string message;
    std::string propertyName;
    std::string propertyValue;
    HRESULT result = S_OK;

    // Names and values are compared as UTF-16 against ASCII words, which gives the same
    // answers as comparing their ToUTF8 forms; only values that are kept are converted.
    int count = 0;
    if (attributes != nullptr && FAILED(attributes->getLength(&count))) {
        count = 0;
    }
    for (int i = 0; i < count; ++i) {
        const char16_t* nameText = nullptr;
        int nameLength = 0;
        result = attributes->getLocalName(i, &nameText, &nameLength);
        if (FAILED(result) || nameText == nullptr || nameLength <= 0) {
            continue;
        }
        const std::u16string_view attribute = units(nameText, nameLength);
        Trace("startElement() attrib: %s", attribute);
        const char16_t* valueText = nullptr;
        int valueLength = 0;
        result = attributes->getValue(i, &valueText, &valueLength);
        if (FAILED(result) || valueText == nullptr) {
            valueText = nullptr;
            valueLength = 0;
        }
        const std::u16string_view value = units(valueText, valueLength);

        switch (place) {
            case Place::Response:
                if (isWord(attribute, "Status") && !isWord(value, "Success")) {
                    inFailedResponse = true;
                    failedResponses.push_back(responseOrdinal);
                }
                break;
            case Place::BatchStatus:
                if (isWord(attribute, "BatchStatId")) {
                    batchStatusId = ToUTF8(valueText, valueLength);
                }
                break;
            case Place::Sievelist:
                if (isWord(attribute, "SievelistQueryName")) {
                    if (sievelistQueryNames != nullptr) {
                        sievelistQueryNames->push_back(ToUTF8(valueText, valueLength));
                    }
                } else if (isWord(attribute, "VisibilityCode")) {
                    if (sievelistVisibilityCodes != nullptr) {
                        sievelistVisibilityCodes->push_back(ToUTF8(valueText, valueLength));
                    }
                }
                break;
            case Place::Root:
                if (isWord(attribute, "PLXVersion")) {
                    plxVersion = ToUTF8(valueText, valueLength);
                }
                break;
            case Place::Other:
                break;
        }

        // A failing "Status" counts for the attributes after it, not before.
        if (inFailedResponse) {
            if (isWord(attribute, "Message")) {
                message = ToUTF8(valueText, valueLength);
            } else if (isWord(attribute, "ErrorCode")) {
                errorCode = ToUTF8(valueText, valueLength);
            } else if (isWord(attribute, "PropertyName")) {
                propertyName = ToUTF8(valueText, valueLength);
            } else if (isWord(attribute, "PropertyValue")) {
                propertyValue = ToUTF8(valueText, valueLength);
            }
        }
    }

    if (inFailedResponse &&
        (elementPath == kResponsePath || elementPath == kErrorPath ||
         detailErrorsFrom != std::string::npos) &&
        !recordError(std::move(errorCode), std::move(message), std::move(propertyName),
                     std::move(propertyValue))) {
        recordCut = true;
        return E_OUTOFMEMORY;
    }
    return result;
}

bool PlxParseXmlResponseCh::recordError(std::string errorCode, std::string message,
                                        std::string propertyName, std::string propertyValue) {
    if (!errorCode.empty()) {
        if (elementPath.size() > kPathBytesLimit - entryPathBytes) {
            return false;
        }
        entryPathBytes += elementPath.size();
        // Ordinals only grow within a document, so the entry goes last: the hint spares
        // walking the tree, and an entry goes after those of equal key in any case.
        errorEntries.emplace_hint(
            errorEntries.end(), responseOrdinal,
            ErrorNode(std::move(errorCode), std::move(message), std::move(propertyName),
                      std::move(propertyValue), elementPath));
    } else if (!message.empty()) {
        errorNotes.emplace(responseOrdinal, messageText(kMsgErrorNote, {message}));
    }
    return true;
}

HRESULT PlxParseXmlResponseCh::endElement(const char16_t*, int, const char16_t* localName,
                                          int localNameLength, const char16_t*, int) {
    const std::u16string_view name = units(localName, localNameLength);
    if (elementPath == kResponsePath) {
        inFailedResponse = false;
        ++responseOrdinal;
    }
    Trace("end element: %s", name);
    // StripLocalName(ToUTF8(name)), needing only the length of the UTF-8 form.
    Trace("StripLocalName start: %s", elementPath);
    Trace("StripLocalName strip: %s", name);
    stripBytes(hasSurrogate(name) ? ToUTF8(localName, localNameLength).size()
                                  : platform::utf8Length(name));
    Trace("StripLocalName end: %s", elementPath);
    return S_OK;
}

HRESULT PlxParseXmlResponseCh::characters(const char16_t* text, int length) {
    if (length > 0 && text != nullptr && text[0] >= 32) {
        Trace("characters: %s", std::u16string_view(text, static_cast<std::size_t>(length)));
    }
    return S_OK;
}

bool PlxParseXmlResponseCh::StripLocalName(const std::string& name) {
    Trace("StripLocalName start: %s", elementPath);
    Trace("StripLocalName strip: %s", name);
    stripBytes(name.size());
    Trace("StripLocalName end: %s", elementPath);
    return true;
}

void PlxParseXmlResponseCh::stripBytes(std::size_t nameBytes) {
    if (elementPath.size() == nameBytes || elementPath.size() < nameBytes + 1) {
        elementPath.clear();
    } else {
        elementPath.resize(elementPath.size() - nameBytes - 1);
    }
    if (elementPath.size() < detailErrorsFrom) {
        detailErrorsFrom = std::string::npos;
    }
}
