/*
 * Parses XML text with expat and passes it on as SAX calls with UTF-16 texts. parse() and
 * parseUtf8() both end in parseDocument(), which sets up a fresh expat parser, feeds it the
 * document, turns the end state into a result, reports a failure to the error handler and cleans
 * up. In between, expat calls the static callbacks, which convert texts into buffers the reader
 * reuses and call the content handler. The first failure is recorded in the reader and silences
 * later callbacks. The locator and the attributes object answer from the live parser's state, so
 * each must be cut off before that state goes away.
 */
#include "platform/ExpatSaxReader.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>
#include <vector>

#include "platform/SaxText.h"
#include "platform/Utf.h"

namespace platform {

// Asks the linked library rather than the header's macros, so the text names the expat that really
// runs.
std::string expatVersion() {
    const XML_Expat_Version v = XML_ExpatVersionInfo();
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.micro);
}
namespace {

// Separates namespace URI, local name and prefix in the names expat reports. U+0001 cannot
// occur in an XML 1.0 document, not even as a character reference.
constexpr char kNsSeparator = '\x01';

// 4 MiB (4,194,304 bytes), used twice in endParse(): as the largest document whose finished parser
// is kept for a late position query, and as the largest documentText capacity kept for the next
// parse.
constexpr std::size_t kKeptDocumentBytes = std::size_t{4} << 20;
// Text buffers larger than this (in code units), and attribute slots beyond this many, are
// freed after a parse.
constexpr std::size_t kKeptTextUnits = std::size_t{64} << 10;
constexpr std::size_t kKeptAttributeSlots = 256;
// The largest piece handed to expat at once (its lengths are int).
constexpr std::size_t kMaxChunkBytes = std::size_t{1} << 30;

// stop() stores only a pointer to its message and the error handler reads it after the callback
// has returned, so these texts must have static lifetime.
constexpr const char16_t* kDoctypeRefused = u"document type declarations are not allowed";
constexpr const char16_t* kHandlerStopped = u"a handler stopped the parse";
constexpr const char16_t* kHandlerThrew = u"a handler raised an exception";

// A namespace-aware parser that reads its input as UTF-8 (the protocol encoding overrides any
// encoding declaration), allocating through the test suite when one is set.
XML_Parser createParser() {
    const ExpatSaxReader::MemorySuite* suite = currentSeams()->xmlMemory;
    if (suite == nullptr) {
        return XML_ParserCreateNS("UTF-8", kNsSeparator);
    }
    // expat copies the three functions into the parser, so a local suite is enough. This creation
    // call takes the separator as a string, and a null one would turn namespace processing off.
    const XML_Memory_Handling_Suite expatSuite{suite->allocate, suite->reallocate, suite->release};
    static constexpr XML_Char kSeparator[] = {kNsSeparator, '\0'};
    return XML_ParserCreate_MM("UTF-8", &expatSuite, kSeparator);
}

// The SAX interface counts in int. A longer text is reported as INT_MAX units instead of wrapping
// to a negative length.
int clampLength(std::size_t n) {
    return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

// A name as expat reports it with namespace triplets: "uri SEP local SEP prefix", "uri SEP
// local" (default namespace) or "local" (no namespace).
struct SplitName {
    // Views into the string expat passed, valid only as long as that string. A part the name lacks
    // stays empty.
    std::string_view uri;
    std::string_view local;
    std::string_view prefix;
};

// With SEP for the separator, "urn:a SEP item SEP p" (no spaces) gives uri "urn:a", local "item"
// and prefix "p"; "urn:a SEP item" leaves the prefix empty; "item" alone has no separator, so the
// whole name is the local part.
SplitName splitName(const char* name) {
    SplitName out;
    const char* sep = std::strchr(name, kNsSeparator);
    if (sep == nullptr) {
        out.local = name;
        return out;
    }
    out.uri = std::string_view(name, static_cast<std::size_t>(sep - name));
    const char* local = sep + 1;
    const char* sep2 = std::strchr(local, kNsSeparator);
    if (sep2 == nullptr) {
        out.local = local;
    } else {
        out.local = std::string_view(local, static_cast<std::size_t>(sep2 - local));
        out.prefix = sep2 + 1;
    }
    return out;
}

// Converts a split name into the buffers; the qualified name is "prefix:local" or the local
// name itself (then *qNameOut is `local`).
void convertName(const SplitName& name, Utf16Buffer& uri, Utf16Buffer& local, Utf16Buffer& qName,
                 const Utf16Buffer** qNameOut) {
    uri.assignUtf8(name.uri);
    local.assignUtf8(name.local);
    if (name.prefix.empty()) {
        *qNameOut = &local;
        // qName is left as it was and may still hold an earlier name, so callers must read the
        // qualified name through *qNameOut only.
        return;
    }
    qName.assignQualified(name.prefix, name.local);
    *qNameOut = &qName;
}

// Compares sizes before contents. A null `b` matches only with length 0, so a caller can ask for
// "no namespace" with (nullptr, 0); a negative length matches nothing.
bool sameText(const Utf16Buffer& a, const char16_t* b, int bLength) {
    if (bLength < 0 || a.size() != static_cast<std::size_t>(bLength)) {
        return false;
    }
    return bLength == 0 ||
           (b != nullptr && std::char_traits<char16_t>::compare(a.data(), b, a.size()) == 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Locator: counts its own references, so that a handler may keep it beyond the reader.

class ExpatSaxLocator final : public RefCounted<ISAXLocator, IID_ISAXLocator> {
  public:
    // The position is fetched from expat when asked for, not tracked per event. With no parser
    // attached, refresh() does nothing and the last stored position is returned.
    HRESULT getColumnNumber(int* column) override {
        if (column == nullptr) {
            return E_POINTER;
        }
        refresh();
        *column = this->column;
        return S_OK;
    }
    HRESULT getLineNumber(int* line) override {
        if (line == nullptr) {
            return E_POINTER;
        }
        refresh();
        *line = this->line;
        return S_OK;
    }
    HRESULT getPublicId(const char16_t** id) override {
        if (id == nullptr) {
            return E_POINTER;
        }
        *id = u"";
        return S_OK;
    }
    HRESULT getSystemId(const char16_t** id) override { return getPublicId(id); }

    void attach(XML_Parser p) {
        parser = p;
        line = 1;
        column = 1;
    }
    // Keeps the last position and forgets the parser.
    void detach() {
        // Must come before the pointer is cleared, since refresh() does nothing without a parser.
        refresh();
        parser = nullptr;
    }
    // Forgets the parser without working out its position (expat scans the text from its
    // last position for that), for when no one can ask any more.
    void forget() { parser = nullptr; }
    // True while someone besides the reader holds a reference.
    using RefCounted::heldElsewhere;

  private:
    // Private, so that the object ends only through Release(), which deletes it by way of the
    // base's virtual destructor.
    ~ExpatSaxLocator() override = default;

    void refresh() {
        if (parser == nullptr) {
            return;
        }
        const XML_Size l = XML_GetCurrentLineNumber(parser);
        const XML_Size c = XML_GetCurrentColumnNumber(parser);
        // expat's lines already start at 1, so this one is only capped.
        line = l > static_cast<XML_Size>(INT_MAX) ? INT_MAX : static_cast<int>(l);
        // expat's columns start at 0 and SAX's at 1: column 0 becomes 1. The comparison is >=
        // because INT_MAX itself would overflow on the + 1.
        column = c >= static_cast<XML_Size>(INT_MAX) ? INT_MAX : static_cast<int>(c) + 1;
    }

    XML_Parser parser = nullptr;
    // Both are 0 until the first parse attaches a parser; from then on positions start at 1.
    int line = 0;
    int column = 0;
};

// ---------------------------------------------------------------------------------------
// Attributes of the current element start. Texts are converted on demand into slots that
// are kept from element to element, so a warm reader allocates nothing here.

class ExpatSaxAttributes final : public ComObject<ISAXAttributes, IID_ISAXAttributes>,
                                 public ISAXAttributesUtf8 {
  public:
    explicit ExpatSaxAttributes(ExpatSaxReader& owner) : owner(owner) {}

    // Adds the UTF-8 interface to the identities ComObject knows. The cast matters, because the
    // second base has its own address inside the object and a void* to the whole object would not
    // point at it. A null output falls through to ComObject, which answers E_POINTER.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object != nullptr && iid == IID_ISAXAttributesUtf8) {
            *object = static_cast<ISAXAttributesUtf8*>(this);
            AddRef();
            return S_OK;
        }
        return ComObject::QueryInterface(iid, object);
    }

    // The expat attribute array (name, value, ..., nullptr) of the element now being
    // reported, or nullptr after the callback.
    void reset(const XML_Char** atts) {
        this->atts = atts;
        count = 0;
        // Makes every slot stale at once without touching any: names() and getValue() convert
        // again when a slot's generation differs from this one.
        ++generation;
        if (atts == nullptr) {
            return;
        }
        // Names sit at even places and values at odd ones, so {"a", "1", "b", "2", nullptr} stops
        // at atts[4] with count 2.
        while (atts[2 * static_cast<std::size_t>(count)] != nullptr && count < INT_MAX) {
            ++count;
        }
        // Slots grow here only, before the handler runs. Texts already given out for one attribute
        // therefore stay in place while the handler asks for others. Growing may move the slots
        // and leave their qName pointers behind, but names() sets them again before use because
        // the generation has just changed.
        if (slots.size() < static_cast<std::size_t>(count)) {
            slots.resize(static_cast<std::size_t>(count));
        }
    }

    // The object is part of the reader and keeps it alive.
    ULONG AddRef() override { return owner.AddRef(); }
    // Forwarded to the reader, so a caller giving back its last reference here can end the reader
    // and this object with it.
    ULONG Release() override { return owner.Release(); }

    HRESULT getLength(int* length) override {
        if (length == nullptr) {
            return E_POINTER;
        }
        *length = count;
        return S_OK;
    }
    // The text returned belongs to the attribute's slot and is overwritten or moved by later
    // elements; a handler that needs it after its callback must copy it.
    HRESULT getURI(int index, const char16_t** uri, int* length) override {
        if (uri == nullptr || length == nullptr) {
            return E_POINTER;
        }
        Slot* s = names(index);
        if (s == nullptr) {
            return E_INVALIDARG;
        }
        give(s->uri, uri, length);
        return S_OK;
    }
    HRESULT getLocalName(int index, const char16_t** localName, int* length) override {
        if (localName == nullptr || length == nullptr) {
            return E_POINTER;
        }
        Slot* s = names(index);
        if (s == nullptr) {
            return E_INVALIDARG;
        }
        give(s->local, localName, length);
        return S_OK;
    }
    HRESULT getQName(int index, const char16_t** qName, int* length) override {
        if (qName == nullptr || length == nullptr) {
            return E_POINTER;
        }
        Slot* s = names(index);
        if (s == nullptr) {
            return E_INVALIDARG;
        }
        give(*s->qName, qName, length);
        return S_OK;
    }
    // All six outputs are checked before any is written, so E_POINTER leaves them untouched.
    HRESULT getName(int index, const char16_t** uri, int* uriLength, const char16_t** localName,
                    int* localNameLength, const char16_t** qName, int* qNameLength) override {
        if (uri == nullptr || uriLength == nullptr || localName == nullptr ||
            localNameLength == nullptr || qName == nullptr || qNameLength == nullptr) {
            return E_POINTER;
        }
        Slot* s = names(index);
        if (s == nullptr) {
            return E_INVALIDARG;
        }
        give(s->uri, uri, uriLength);
        give(s->local, localName, localNameLength);
        give(*s->qName, qName, qNameLength);
        return S_OK;
    }
    HRESULT getIndexFromName(const char16_t* uri, int uriLength, const char16_t* localName,
                             int localNameLength, int* index) override {
        if (index == nullptr) {
            return E_POINTER;
        }
        // A linear search that converts names only as far as the match. Converted names stay for
        // this element, so a second lookup just compares. names(i) cannot be null here, as i is
        // below count.
        for (int i = 0; i < count; ++i) {
            Slot* s = names(i);
            if (sameText(s->uri, uri, uriLength) &&
                sameText(s->local, localName, localNameLength)) {
                *index = i;
                return S_OK;
            }
        }
        *index = -1;
        return E_INVALIDARG;
    }
    HRESULT getIndexFromQName(const char16_t* qName, int qNameLength, int* index) override {
        if (index == nullptr) {
            return E_POINTER;
        }
        for (int i = 0; i < count; ++i) {
            if (sameText(*names(i)->qName, qName, qNameLength)) {
                *index = i;
                return S_OK;
            }
        }
        *index = -1;
        return E_INVALIDARG;
    }
    // Document type declarations stop the parse, so no attribute can have a declared type, and XML
    // treats undeclared attributes as CDATA.
    HRESULT getType(int index, const char16_t** type, int* length) override {
        if (type == nullptr || length == nullptr) {
            return E_POINTER;
        }
        if (index < 0 || index >= count) {
            return E_INVALIDARG;
        }
        *type = u"CDATA";
        *length = 5;
        return S_OK;
    }
    HRESULT getValue(int index, const char16_t** value, int* length) override {
        if (value == nullptr || length == nullptr) {
            return E_POINTER;
        }
        if (index < 0 || index >= count) {
            return E_INVALIDARG;
        }
        Slot& s = slots[static_cast<std::size_t>(index)];
        // Values have their own generation, so reading a value does not convert the names, nor the
        // reverse. For index 1 the value is atts[3].
        if (s.valueGeneration != generation) {
            s.value.assignUtf8(atts[2 * static_cast<std::size_t>(index) + 1]);
            s.valueGeneration = generation;
        }
        give(s.value, value, length);
        return S_OK;
    }
    // expat's own texts, which are well-formed UTF-8: no conversion, nothing kept.
    HRESULT getLocalNameUtf8(int index, std::string_view* localName) override {
        if (localName == nullptr) {
            return E_POINTER;
        }
        if (index < 0 || index >= count) {
            return E_INVALIDARG;
        }
        *localName = splitName(atts[2 * static_cast<std::size_t>(index)]).local;
        return S_OK;
    }
    // The view points into expat's memory and is valid only during the element's callback, unlike
    // the slot texts, which are copies.
    HRESULT getValueUtf8(int index, std::string_view* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        if (index < 0 || index >= count) {
            return E_INVALIDARG;
        }
        *value = atts[2 * static_cast<std::size_t>(index) + 1];
        return S_OK;
    }
    HRESULT getValueFromName(const char16_t* uri, int uriLength, const char16_t* localName,
                             int localNameLength, const char16_t** value,
                             int* valueLength) override {
        if (value == nullptr || valueLength == nullptr) {
            return E_POINTER;
        }
        int index = -1;
        const HRESULT hr = getIndexFromName(uri, uriLength, localName, localNameLength, &index);
        // A failed lookup returns before the outputs are written: *value and *valueLength keep
        // what the caller had in them.
        if (FAILED(hr)) {
            return hr;
        }
        return getValue(index, value, valueLength);
    }
    HRESULT getValueFromQName(const char16_t* qName, int qNameLength, const char16_t** value,
                              int* valueLength) override {
        if (value == nullptr || valueLength == nullptr) {
            return E_POINTER;
        }
        int index = -1;
        const HRESULT hr = getIndexFromQName(qName, qNameLength, &index);
        if (FAILED(hr)) {
            return hr;
        }
        return getValue(index, value, valueLength);
    }

    // Frees what one large element left behind. Only between element starts.
    void trim() {
        // After an element with 1000 attributes the vector is cut back to 256 slots. Resizing
        // alone would keep the capacity, hence shrink_to_fit.
        if (slots.size() > kKeptAttributeSlots) {
            slots.resize(kKeptAttributeSlots);
            slots.shrink_to_fit();
        }
        for (Slot& s : slots) {
            s.uri.trim(kKeptTextUnits);
            s.local.trim(kKeptTextUnits);
            s.qNameBuffer.trim(kKeptTextUnits);
            s.value.trim(kKeptTextUnits);
            // Trimming may have dropped the texts, and shrinking may have moved the slot that
            // qName points into. The live generation starts at 1 and only grows, so 0 marks both
            // conversions as not done.
            s.namesGeneration = 0;
            s.valueGeneration = 0;
        }
    }
    // Counts all slots, including those the current element does not use, since their buffers are
    // kept too.
    std::size_t retainedUnits() const {
        std::size_t units = 0;
        for (const Slot& s : slots) {
            units += s.uri.capacityUnits() + s.local.capacityUnits() +
                     s.qNameBuffer.capacityUnits() + s.value.capacityUnits();
        }
        return units;
    }

  private:
    struct Slot {
        // The value of `generation` for which the names, and separately the value, were converted;
        // 0 means not converted.
        std::uint64_t namesGeneration = 0;
        std::uint64_t valueGeneration = 0;
        Utf16Buffer uri;
        Utf16Buffer local;
        Utf16Buffer qNameBuffer;
        // Points at `local` or `qNameBuffer` of this same slot, so it is good only while
        // namesGeneration is current and the slot has not moved.
        const Utf16Buffer* qName = nullptr;
        Utf16Buffer value;
    };

    Slot* names(int index) {
        if (index < 0 || index >= count) {
            return nullptr;
        }
        Slot& s = slots[static_cast<std::size_t>(index)];
        // The first request for any of the three names converts them all; later ones for the same
        // element reuse them.
        if (s.namesGeneration != generation) {
            convertName(splitName(atts[2 * static_cast<std::size_t>(index)]), s.uri, s.local,
                        s.qNameBuffer, &s.qName);
            // Set only after the conversion, so if that throws for lack of memory the slot still
            // counts as stale.
            s.namesGeneration = generation;
        }
        return &s;
    }

    static void give(const Utf16Buffer& text, const char16_t** out, int* length) {
        *out = text.data();
        *length = clampLength(text.size());
    }

    // A plain reference, not a counted one: the reader owns this object, and a counted reference
    // back would keep the reader alive forever.
    ExpatSaxReader& owner;
    const XML_Char** atts = nullptr;
    // Zero outside an element start, which makes the index checks refuse every access while atts
    // is null.
    int count = 0;
    // 64 bits: a slot's generation must never come round again in a reader's life.
    std::uint64_t generation = 1;
    std::vector<Slot> slots;
};

// ---------------------------------------------------------------------------------------
// expat callbacks. None lets an exception pass into expat: a throwing handler stops the
// parse with a failure.

struct ExpatCallbacks {
    // The pointer is the one startParse() gave to XML_SetUserData, an ExpatSaxReader*; the cast
    // must name that same type.
    static ExpatSaxReader& reader(void* userData) {
        return *static_cast<ExpatSaxReader*>(userData);
    }

    // Runs one handler call and turns a failed result or an exception into stop(). Besides the
    // expat callbacks, startParse() and feed() use it for the document-level calls that expat does
    // not make.
    template <typename F>
    static void guarded(ExpatSaxReader& r, F&& f) {
        // expat may still make a few callbacks after XML_StopParser, for instance the end of an
        // empty element, so the flag is needed to keep them from the handler. It also keeps the
        // first failure from being replaced. The handler is looked up each time, so one set during
        // a parse gets the events that follow.
        if (r.stopped || r.contentHandler == nullptr) {
            return;
        }
        try {
            r.check(f());
        } catch (const std::bad_alloc&) {
            // An exception skips the reset at the end of startElement(). Without this one, the
            // attributes object would go on pointing at an array that expat reuses. It also covers
            // a failed growth of the slots, where count already exceeds the slots there are.
            r.attributes->reset(nullptr);
            r.stop(E_OUTOFMEMORY, kHandlerThrew);
        } catch (...) {
            r.attributes->reset(nullptr);
            r.stop(E_FAIL, kHandlerThrew);
        }
    }

    static void XMLCALL startElement(void* userData, const XML_Char* name, const XML_Char** atts) {
        ExpatSaxReader& r = reader(userData);
        guarded(r, [&] {
            const Utf16Buffer* qName = nullptr;
            convertName(splitName(name), r.uriText, r.localText, r.qNameText, &qName);
            r.attributes->reset(atts);
            const HRESULT hr = r.contentHandler->startElement(
                r.uriText.data(), clampLength(r.uriText.size()), r.localText.data(),
                clampLength(r.localText.size()), qName->data(), clampLength(qName->size()),
                r.attributes.get());
            // expat's array is valid only during this callback. A handler that kept the attributes
            // object finds length 0 from here on.
            r.attributes->reset(nullptr);
            return hr;
        });
    }

    // Shares its three name buffers with startElement(), so the texts a handler got for a start
    // tag do not outlast the next tag.
    static void XMLCALL endElement(void* userData, const XML_Char* name) {
        ExpatSaxReader& r = reader(userData);
        guarded(r, [&] {
            const Utf16Buffer* qName = nullptr;
            convertName(splitName(name), r.uriText, r.localText, r.qNameText, &qName);
            return r.contentHandler->endElement(r.uriText.data(), clampLength(r.uriText.size()),
                                                r.localText.data(), clampLength(r.localText.size()),
                                                qName->data(), clampLength(qName->size()));
        });
    }

    static void XMLCALL characters(void* userData, const XML_Char* s, int len) {
        ExpatSaxReader& r = reader(userData);
        guarded(r, [&] {
            // expat's text is not null-terminated, so the length decides. One run of text may
            // arrive in several calls; they are passed on as they come, not joined.
            r.dataText.assignUtf8(std::string_view(s, len > 0 ? static_cast<std::size_t>(len) : 0));
            return r.contentHandler->characters(r.dataText.data(), clampLength(r.dataText.size()));
        });
    }

    static void XMLCALL processingInstruction(void* userData, const XML_Char* target,
                                              const XML_Char* data) {
        ExpatSaxReader& r = reader(userData);
        guarded(r, [&] {
            // Two buffers, because both texts must be valid in the same handler call.
            r.dataText.assignUtf8(target);
            r.dataText2.assignUtf8(data);
            return r.contentHandler->processingInstruction(
                r.dataText.data(), clampLength(r.dataText.size()), r.dataText2.data(),
                clampLength(r.dataText2.size()));
        });
    }

    static void XMLCALL startNamespace(void* userData, const XML_Char* prefix,
                                       const XML_Char* uri) {
        ExpatSaxReader& r = reader(userData);
        guarded(r, [&] {
            // expat passes a null prefix for a default namespace declaration and a null URI when
            // xmlns="" cancels one; both reach the handler as empty texts.
            r.dataText.assignUtf8(prefix != nullptr ? std::string_view(prefix)
                                                    : std::string_view());
            r.dataText2.assignUtf8(uri != nullptr ? std::string_view(uri) : std::string_view());
            return r.contentHandler->startPrefixMapping(
                r.dataText.data(), clampLength(r.dataText.size()), r.dataText2.data(),
                clampLength(r.dataText2.size()));
        });
    }

    static void XMLCALL endNamespace(void* userData, const XML_Char* prefix) {
        ExpatSaxReader& r = reader(userData);
        guarded(r, [&] {
            r.dataText.assignUtf8(prefix != nullptr ? std::string_view(prefix)
                                                    : std::string_view());
            return r.contentHandler->endPrefixMapping(r.dataText.data(),
                                                      clampLength(r.dataText.size()));
        });
    }

    // Any document type declaration ends the parse before its name, external id or internal
    // subset is looked at.
    static void XMLCALL startDoctype(void* userData, const XML_Char*, const XML_Char*,
                                     const XML_Char*, int) {
        // Does not go through guarded(), which does nothing without a content handler: the refusal
        // must hold even when nobody listens.
        ExpatSaxReader& r = reader(userData);
        if (!r.stopped) {
            r.stop(SAX_E_DOCTYPE_REFUSED, kDoctypeRefused);
        }
    }
};

// ---------------------------------------------------------------------------------------

ExpatSaxReader::ExpatSaxReader() = default;

// create() may drop a reader that has no locator yet, hence the null check. Such a reader has no
// finished parser either.
ExpatSaxReader::~ExpatSaxReader() {
    // A locator still held elsewhere keeps answering the last parse's end position.
    releaseFinishedParser(locator && locator->heldElsewhere());
}

// Returns a reader with one reference for the caller, or nullptr when memory runs out. On an early
// return the ComPtr releases the half-built reader.
ExpatSaxReader* ExpatSaxReader::create() {
    ComPtr<ExpatSaxReader> reader(new (std::nothrow) ExpatSaxReader());
    if (!reader) {
        return nullptr;
    }
    reader->locator.reset(new (std::nothrow) ExpatSaxLocator());
    reader->attributes.reset(new (std::nothrow) ExpatSaxAttributes(*reader.get()));
    if (!reader->locator || reader->attributes == nullptr) {
        return nullptr;
    }
    return reader.release();
}

// The caller gets a reference of its own and must release it; nullptr with S_OK means that no
// handler is set.
HRESULT ExpatSaxReader::getContentHandler(ISAXContentHandler** handler) {
    if (handler == nullptr) {
        return E_POINTER;
    }
    *handler = contentHandler.shareOut();
    return S_OK;
}

HRESULT ExpatSaxReader::putContentHandler(ISAXContentHandler* handler) {
    // share() adds the new reference before dropping the old one, so setting the handler already
    // held does not destroy it. nullptr removes the handler.
    contentHandler.share(handler);
    return S_OK;
}

HRESULT ExpatSaxReader::getErrorHandler(ISAXErrorHandler** handler) {
    if (handler == nullptr) {
        return E_POINTER;
    }
    *handler = errorHandler.shareOut();
    return S_OK;
}

HRESULT ExpatSaxReader::putErrorHandler(ISAXErrorHandler* handler) {
    errorHandler.share(handler);
    return S_OK;
}

// documentText counts in bytes and the other buffers in two-byte units. Memory held by a kept
// expat parser is not included.
std::size_t ExpatSaxReader::retainedTextBytesForTesting() const {
    std::size_t units = attributes->retainedUnits();
    for (const Utf16Buffer* buffer : {&uriText, &localText, &qNameText, &dataText, &dataText2}) {
        units += buffer->capacityUnits();
    }
    return documentText.capacity() + units * sizeof(char16_t);
}

void ExpatSaxReader::setChunkSizeForTesting(std::size_t bytes) {
    // At least 1, since a chunk of 0 would never advance the loop in feed(); at most 2^30, so that
    // the casts to int there keep the value.
    chunkSize = std::clamp<std::size_t>(bytes, 1, kMaxChunkBytes);
}

void ExpatSaxReader::releaseFinishedParser(bool keepPosition) {
    if (finishedParser == nullptr) {
        return;
    }
    // The locator must let go before the parser is freed, or its next refresh() would read freed
    // memory. detach() pays for working out the position, forget() does not.
    if (keepPosition) {
        locator->detach();
    } else {
        locator->forget();
    }
    XML_ParserFree(finishedParser);
    finishedParser = nullptr;
}

// Returns true when the parse was stopped. Only negative results count: a handler returning
// S_FALSE (1) lets the parse go on.
bool ExpatSaxReader::check(HRESULT result) {
    if (FAILED(result)) {
        stop(result, kHandlerStopped);
        return true;
    }
    return false;
}

void ExpatSaxReader::stop(HRESULT result, const char16_t* message) {
    // Recorded here because expat itself would report only that it was aborted; outcome() looks at
    // these fields before asking expat.
    stopped = true;
    stopResult = result;
    stopMessage = message;
    if (parser != nullptr) {
        // XML_FALSE makes the stop final rather than a pause. Its status is ignored: during
        // endDocument() expat has already finished, and the recorded result counts anyway.
        XML_StopParser(parser, XML_FALSE);
    }
}

HRESULT ExpatSaxReader::parse(const char16_t* text, std::size_t length) {
    if (text == nullptr && length != 0) {
        return E_POINTER;
    }
    return parseDocument(std::u16string_view(text, length), nullptr);
}

HRESULT ExpatSaxReader::parseUtf8(const char* text, std::size_t length) {
    if (text == nullptr && length != 0) {
        return E_POINTER;
    }
    const std::string_view utf8(text, length);
    if (isValidUtf8(utf8)) {
        return parseDocument({}, &utf8);
    }
    // Rare: the UTF-16 form carries the same U+FFFD replacements the conversion would make.
    return ISAXXMLReader::parseUtf8(text, length);
}

HRESULT ExpatSaxReader::parseDocument(std::u16string_view source, const std::string_view* utf8) {
    // A handler that calls parse on its own reader would overwrite the buffers and parser in use.
    // The flag stays set through the error handler's call as well, so a retry from there is
    // refused too.
    if (parsing) {
        return SAX_E_REENTRANT;
    }
    // Keeps the reader alive should a handler release the last reference meanwhile.
    AddRef();
    // Knowing the UTF-8 size before converting lets the direct path ask expat for a buffer of
    // exactly that size. With a chunk size of 1000, 600 bytes go direct; 2500 bytes of UTF-16 are
    // converted into documentText and fed as 1000, 1000 and 500; 2500 bytes of UTF-8 are fed the
    // same way from the caller's memory.
    const std::size_t bytes = utf8 != nullptr ? utf8->size() : utf8Length(source);
    // A document of one piece is converted (or copied) straight into expat's own buffer; a
    // UTF-16 one of several pieces (or none) is converted into documentText first.
    const bool direct = bytes > 0 && bytes <= chunkSize;
    std::string_view pieces = utf8 != nullptr ? *utf8 : std::string_view();

    const char16_t* message = nullptr;
    HRESULT result = startParse(source, !direct && utf8 == nullptr, pieces);
    if (result == S_OK) {
        const bool ok = feed(source, utf8, bytes, direct, pieces);
        result = outcome(ok, message);
    }
    // Comes before endParse() so that the locator handed to the error handler still has its parser
    // and can give the place of the error.
    reportFailure(result, message);
    endParse(bytes);
    // May destroy the reader, so nothing after it touches a member; the result is a local.
    Release();
    return result;
}

HRESULT ExpatSaxReader::startParse(std::u16string_view source, bool convert,
                                   std::string_view& pieces) {
    // Set before the first step that can fail. parseDocument() calls endParse() after a failed
    // start too, and that clears the flag.
    parsing = true;
    stopped = false;
    stopResult = S_OK;
    stopMessage = nullptr;
    // The locator is attached to this parse's parser below.
    releaseFinishedParser(false);
    if (convert) {
        try {
            utf16ToUtf8Into(documentText, source);
            pieces = documentText;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    parser = createParser();
    if (parser == nullptr) {
        return E_OUTOFMEMORY;
    }
    XML_SetUserData(parser, this);
    // Without triplets expat leaves out the prefix, and every qualified name would shrink to its
    // local part. Must be set before parsing starts.
    XML_SetReturnNSTriplet(parser, XML_TRUE);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(parser, &ExpatCallbacks::startElement, &ExpatCallbacks::endElement);
    XML_SetCharacterDataHandler(parser, &ExpatCallbacks::characters);
    XML_SetProcessingInstructionHandler(parser, &ExpatCallbacks::processingInstruction);
    XML_SetNamespaceDeclHandler(parser, &ExpatCallbacks::startNamespace,
                                &ExpatCallbacks::endNamespace);
    XML_SetStartDoctypeDeclHandler(parser, &ExpatCallbacks::startDoctype);
    // Attached before putDocumentLocator(), so a handler can ask for a position as soon as it has
    // the locator.
    locator->attach(parser);

    if (contentHandler != nullptr) {
        // The locator goes first, as SAX expects. If the handler fails that call, guarded() skips
        // startDocument().
        ExpatCallbacks::guarded(*this,
                                [&] { return contentHandler->putDocumentLocator(locator.get()); });
        ExpatCallbacks::guarded(*this, [&] { return contentHandler->startDocument(); });
    }
    // S_OK even when the handler has just stopped the parse: feed() then sends nothing and
    // outcome() returns the recorded failure.
    return S_OK;
}

bool ExpatSaxReader::feed(std::u16string_view source, const std::string_view* utf8,
                          std::size_t bytes, bool direct, std::string_view pieces) {
    bool ok = !stopped;
    if (ok && direct) {
        void* buffer = XML_GetBuffer(parser, static_cast<int>(bytes));
        // A null buffer means expat ran out of memory; it sets its error code accordingly, which
        // outcome() turns into E_OUTOFMEMORY.
        ok = buffer != nullptr;
        if (ok) {
            if (utf8 != nullptr) {
                std::memcpy(buffer, utf8->data(), bytes);
            } else {
                utf16ToUtf8(source, static_cast<char*>(buffer));
            }
            ok = XML_ParseBuffer(parser, static_cast<int>(bytes), XML_TRUE) == XML_STATUS_OK;
        }
    }
    std::size_t offset = 0;
    while (ok && !direct) {
        const std::size_t n = std::min(pieces.size() - offset, chunkSize);
        // With 10 bytes and a chunk size of 4 the pieces are 4, 4 and 2, the third being final; 8
        // bytes end with the second. An empty document makes one final call with 0 bytes, which
        // lets expat report the missing root element. A character split between pieces is no
        // problem, as expat keeps its first bytes for the next call.
        const bool last = offset + n == pieces.size();
        ok = XML_Parse(parser, pieces.data() + offset, static_cast<int>(n),
                       last ? XML_TRUE : XML_FALSE) == XML_STATUS_OK;
        offset += n;
        if (last) {
            break;
        }
    }
    // Only after the whole document was accepted; a failed or stopped parse ends without
    // endDocument().
    if (ok && !stopped && contentHandler != nullptr) {
        ExpatCallbacks::guarded(*this, [&] { return contentHandler->endDocument(); });
    }
    return ok;
}

HRESULT ExpatSaxReader::outcome(bool ok, const char16_t*& message) {
    // Checked first, because a stop also makes expat's call fail, and the handler's own result
    // would be lost behind expat's "aborted". It also catches a failure from endDocument(), where
    // ok is true.
    if (stopped) {
        message = stopMessage;
        return stopResult;
    }
    if (ok) {
        return S_OK;
    }
    const XML_Error code = XML_GetErrorCode(parser);
    const XML_LChar* what = XML_ErrorString(code);
    const std::string_view text =
        what != nullptr ? std::string_view(what) : std::string_view("error");
    // Cut to leave room for the terminator. The message lives in the reader's own array, so it
    // holds only until a later failure overwrites it.
    const std::size_t n = std::min(text.size(), std::size(expatMessage) - 1);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), expatMessage);
    expatMessage[n] = u'\0';
    message = expatMessage;
    return code == XML_ERROR_NO_MEMORY ? E_OUTOFMEMORY : SAX_E_NOT_WELL_FORMED;
}

void ExpatSaxReader::reportFailure(HRESULT result, const char16_t* message) {
    if (SUCCEEDED(result) || errorHandler == nullptr) {
        return;
    }
    // A failed startParse() leaves no message, and both of its failures are for lack of memory.
    if (message == nullptr || *message == u'\0') {
        message = u"out of memory";
    }
    try {
        errorHandler->fatalError(locator.get(), message, result);
    } catch (...) {
        // The failure is reported through the result in any case.
    }
}

void ExpatSaxReader::endParse(std::size_t bytes) {
    // Null when startParse() failed before it had a parser.
    if (parser != nullptr) {
        // The end position is worked out only when someone asks for it: kept with its
        // parser until the next parse, or the reader's end, unless the document was large.
        if (bytes <= kKeptDocumentBytes) {
            finishedParser = parser;
        } else {
            // For a large document the position is worked out now, while the parser still has its
            // text, and the memory is freed at once.
            locator->detach();
            XML_ParserFree(parser);
        }
        parser = nullptr;
    }
    // A reader lives as long as its session: keep the buffers of ordinary replies only.
    if (documentText.capacity() > kKeptDocumentBytes) {
        // Swapping with an empty string gives the memory back; clear() would keep the capacity.
        std::string().swap(documentText);
    }
    for (Utf16Buffer* buffer : {&uriText, &localText, &qNameText, &dataText, &dataText2}) {
        buffer->trim(kKeptTextUnits);
    }
    attributes->trim();
    // Cleared last, when the buffers and the parser are ready for another parse.
    parsing = false;
}

}  // namespace platform
