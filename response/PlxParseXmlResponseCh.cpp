#include "response/PlxParseXmlResponseCh.h"

#include <cstdint>
#include <iterator>
#include <new>
#include <string_view>
#include <utility>

#include "platform/SaxText.h"
#include "platform/Utf.h"
#include "response/PLXParseXMLResponse.h"
#include "response/Trace.h"
#include "text/MessageText.h"

namespace {

constexpr std::string_view kRootPath = "Talvex_PLX";
constexpr std::string_view kHtmlPath = "HTML";
constexpr std::string_view kResponsePath = PLXParseXMLResponse::kResponsePath;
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

bool isWord(std::string_view text, std::string_view word) {
    return text == word;
}

// The text kept for a value: ToUTF8 of a UTF-16 value; a UTF-8 value from the reader is that
// already.
std::string keptText(std::u16string_view value) {
    return PlxParseXmlResponseCh::ToUTF8(value.data(), static_cast<int>(value.size()));
}

std::string keptText(std::string_view value) {
    return std::string(value);
}

// Makes field the kept text of a value: a UTF-16 value converted into storage, a UTF-8 one
// from the reader as it is.
void assignKept(std::string_view& field, std::string& storage, std::u16string_view value) {
    storage = keptText(value);
    field = storage;
}

void assignKept(std::string_view& field, std::string&, std::string_view value) {
    field = value;
}

}  // namespace

PlxParseXmlResponseCh::PlxParseXmlResponseCh() = default;

PlxParseXmlResponseCh::~PlxParseXmlResponseCh() = default;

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
        locator.share(newLocator);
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
    while (!errorEntries.empty()) {
        auto node = errorEntries.extract(std::prev(errorEntries.end()));
        if (spareEntries.size() < kKeptSpareEntries &&
            node.mapped().TextCapacity() <= kKeptSpareTextBytes) {
            try {
                spareEntries.push_back(std::move(node));
            } catch (const std::bad_alloc&) {
                // Not kept: the node is freed as it goes out of scope.
            }
        }
    }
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
    pushName(localName, localNameLength);
    const Place place = locate();
    if (place == Place::Root) {
        ResetRecord();
    } else if (place == Place::Html) {
        htmlReply = true;
    }
    ErrorFields fields;
    const HRESULT result = readAttributes(place, attributes, fields);
    const bool errorPlace =
        place == Place::Response || place == Place::Error || place == Place::DetailError;
    if (inFailedResponse && errorPlace && !recordError(fields)) {
        recordCut = true;
        return E_OUTOFMEMORY;
    }
    return result;
}

void PlxParseXmlResponseCh::pushName(const char16_t* name, int length) {
    const std::size_t before = elementPath.size();
    if (!elementPath.empty()) {
        elementPath.push_back('.');
    }
    elementPath += ToUTF8(name, length);
    if (detailErrorsFrom == std::string::npos) {
        // A new occurrence of the pattern must end in the part just appended.
        const std::size_t from =
            before + 1 > kDetailErrorPattern.size() ? before + 1 - kDetailErrorPattern.size() : 0;
        if (elementPath.find(kDetailErrorPattern, from) != std::string::npos) {
            detailErrorsFrom = elementPath.size();
        }
    }
}

PlxParseXmlResponseCh::Place PlxParseXmlResponseCh::locate() const {
    // A path holding the detail-error pattern is longer than each of the paths below.
    if (detailErrorsFrom != std::string::npos) {
        return Place::DetailError;
    }
    if (elementPath == kResponsePath) {
        return Place::Response;
    }
    if (elementPath == kRootPath) {
        return Place::Root;
    }
    if (elementPath == kErrorPath) {
        return Place::Error;
    }
    if (elementPath == kHtmlPath) {
        return Place::Html;
    }
    if (elementPath == kBatchStatusPath) {
        return Place::BatchStatus;
    }
    if (elementPath == kSievelistPath) {
        return Place::Sievelist;
    }
    return Place::Other;
}

HRESULT PlxParseXmlResponseCh::readAttributes(Place place, ISAXAttributes* attributes,
                                              ErrorFields& fields) {
    HRESULT result = S_OK;
    int count = 0;
    if (attributes != nullptr && FAILED(attributes->getLength(&count))) {
        count = 0;
    }
    if (count <= 0) {
        return result;
    }
    // The reader's own UTF-8 texts, where it offers them, spare converting every name and
    // value to UTF-16 and back; they give the same answers and the same kept texts.
    ISAXAttributesUtf8* utf8 = nullptr;
    if (FAILED(
            attributes->QueryInterface(IID_ISAXAttributesUtf8, reinterpret_cast<void**>(&utf8)))) {
        utf8 = nullptr;
    }
    if (utf8 != nullptr) {
        for (int i = 0; i < count; ++i) {
            std::string_view name;
            result = utf8->getLocalNameUtf8(i, &name);
            if (FAILED(result) || name.empty()) {
                continue;
            }
            Trace("startElement() attrib: %s", name);
            std::string_view value;
            result = utf8->getValueUtf8(i, &value);
            if (FAILED(result)) {
                value = std::string_view();
            }
            readAttribute(place, name, value, fields);
        }
        utf8->Release();
        return result;
    }
    for (int i = 0; i < count; ++i) {
        const char16_t* nameText = nullptr;
        int nameLength = 0;
        result = attributes->getLocalName(i, &nameText, &nameLength);
        if (FAILED(result) || nameText == nullptr || nameLength <= 0) {
            continue;
        }
        const std::u16string_view name = units(nameText, nameLength);
        Trace("startElement() attrib: %s", name);
        const char16_t* valueText = nullptr;
        int valueLength = 0;
        result = attributes->getValue(i, &valueText, &valueLength);
        if (FAILED(result) || valueText == nullptr) {
            valueText = nullptr;
            valueLength = 0;
        }
        readAttribute(place, name, units(valueText, valueLength), fields);
    }
    return result;
}

template <typename View>
void PlxParseXmlResponseCh::readAttribute(Place place, View name, View value, ErrorFields& fields) {
    // Names and values (UTF-16, or the reader's UTF-8) are compared against ASCII words,
    // which gives the same answers as comparing their ToUTF8 forms; only values that are kept
    // are converted.
    const auto text = [&value] { return keptText(value); };
    switch (place) {
        case Place::Response:
            if (isWord(name, "Status") && !isWord(value, "Success")) {
                inFailedResponse = true;
                failedResponses.push_back(responseOrdinal);
            }
            break;
        case Place::BatchStatus:
            if (isWord(name, "BatchStatId")) {
                batchStatusId = text();
            }
            break;
        case Place::Sievelist:
            if (isWord(name, "SievelistQueryName")) {
                if (sievelistQueryNames != nullptr) {
                    sievelistQueryNames->push_back(text());
                }
            } else if (isWord(name, "VisibilityCode")) {
                if (sievelistVisibilityCodes != nullptr) {
                    sievelistVisibilityCodes->push_back(text());
                }
            }
            break;
        case Place::Root:
            if (isWord(name, "PLXVersion")) {
                plxVersion = text();
            }
            break;
        default:
            break;
    }

    // The error attributes of an error element are collected whatever their order; whether
    // they are recorded is decided once all attributes are read (a failing "Status" may come
    // after them on the response element).
    if (place != Place::Response && place != Place::Error && place != Place::DetailError) {
        return;
    }
    if (isWord(name, "Message")) {
        assignKept(fields.message, fields.keptMessage, value);
    } else if (isWord(name, "ErrorCode")) {
        assignKept(fields.errorCode, fields.keptErrorCode, value);
    } else if (isWord(name, "PropertyName")) {
        assignKept(fields.propertyName, fields.keptPropertyName, value);
    } else if (isWord(name, "PropertyValue")) {
        assignKept(fields.propertyValue, fields.keptPropertyValue, value);
    }
}

bool PlxParseXmlResponseCh::recordError(const ErrorFields& fields) {
    if (!fields.errorCode.empty()) {
        if (elementPath.size() > kPathBytesLimit - entryPathBytes) {
            return false;
        }
        entryPathBytes += elementPath.size();
        // Ordinals only grow within a document, so the entry goes last: the hint spares
        // walking the tree, and an entry goes after those of equal key in any case.
        if (spareEntries.empty()) {
            errorEntries.emplace_hint(
                errorEntries.end(), responseOrdinal,
                ErrorNode(std::string(fields.errorCode), std::string(fields.message),
                          std::string(fields.propertyName), std::string(fields.propertyValue),
                          elementPath));
        } else {
            auto& node = spareEntries.back();
            node.key() = responseOrdinal;
            node.mapped().Assign(fields.errorCode, fields.message, fields.propertyName,
                                 fields.propertyValue, elementPath);
            errorEntries.insert(errorEntries.end(), std::move(node));
            spareEntries.pop_back();
        }
    } else if (!fields.message.empty()) {
        errorNotes.emplace(responseOrdinal, messageText(kMsgErrorNote, {fields.message}));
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
