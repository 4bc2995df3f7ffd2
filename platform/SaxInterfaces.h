#pragma once

// The SAX interfaces of the XML reader layer: a reader, the content and error handlers it
// calls, and the attribute and locator objects it hands to them.
//
// Texts are UTF-16 (char16_t) given as a pointer and a length in code units; they need not
// end with a zero and are valid only during the call that hands them out. Results are COM
// result codes: zero (S_OK) is success, negative is failure.

#include <cstddef>
#include <new>
#include <string>
#include <string_view>

#include "platform/Com.h"
#include "platform/Utf.h"

// Result codes of the reader.
// The document is not well-formed XML (or breaks off).
constexpr HRESULT SAX_E_NOT_WELL_FORMED = static_cast<HRESULT>(0x80045001u);
// The document has a document type declaration, which the reader refuses.
constexpr HRESULT SAX_E_DOCTYPE_REFUSED = static_cast<HRESULT>(0x80045002u);
// parse was called again from inside one of its own callbacks.
constexpr HRESULT SAX_E_REENTRANT = static_cast<HRESULT>(0x80045003u);

// 46c4a3f7-6233-4db0-91a6-63254a8fdc95
inline constexpr IID IID_ISAXLocator = {
    0x46c4a3f7, 0x6233, 0x4db0, {0x91, 0xa6, 0x63, 0x25, 0x4a, 0x8f, 0xdc, 0x95}};
// ec68d038-975f-440c-be9a-5baca19a0322
inline constexpr IID IID_ISAXAttributes = {
    0xec68d038, 0x975f, 0x440c, {0xbe, 0x9a, 0x5b, 0xac, 0xa1, 0x9a, 0x03, 0x22}};
// 5f0b6d2e-8c41-4e57-a3d9-2b7e90c4f16a
inline constexpr IID IID_ISAXAttributesUtf8 = {
    0x5f0b6d2e, 0x8c41, 0x4e57, {0xa3, 0xd9, 0x2b, 0x7e, 0x90, 0xc4, 0xf1, 0x6a}};
// d88d7287-1420-496f-9c78-6b00ba0bb771
inline constexpr IID IID_ISAXContentHandler = {
    0xd88d7287, 0x1420, 0x496f, {0x9c, 0x78, 0x6b, 0x00, 0xba, 0x0b, 0xb7, 0x71}};
// c3c56529-5a8e-4c1e-81bb-13eb22d0d8b7
inline constexpr IID IID_ISAXErrorHandler = {
    0xc3c56529, 0x5a8e, 0x4c1e, {0x81, 0xbb, 0x13, 0xeb, 0x22, 0xd0, 0xd8, 0xb7}};
// 3a89a0d5-a46b-4a2d-b1a0-2519f50454a3
inline constexpr IID IID_ISAXXMLReader = {
    0x3a89a0d5, 0xa46b, 0x4a2d, {0xb1, 0xa0, 0x25, 0x19, 0xf0, 0x54, 0x54, 0xa3}};

// Where in the document the reader is. Line and column count from 1; both are 0 when the
// reader is not parsing and has not parsed yet. A locator handed to putDocumentLocator may be
// kept (AddRef) beyond the parse and beyond the reader's life; after the parse it keeps
// answering the position where the parse ended.
class ISAXLocator : public IUnknown {
  public:
    virtual HRESULT getColumnNumber(int* column) = 0;
    virtual HRESULT getLineNumber(int* line) = 0;
    // The reader parses strings only: both ids are empty texts.
    virtual HRESULT getPublicId(const char16_t** publicId) = 0;
    virtual HRESULT getSystemId(const char16_t** systemId) = 0;

  protected:
    ~ISAXLocator() = default;
};

// The attributes of one element start, in document order, index 0 to getLength() - 1.
// Namespace declarations (xmlns, xmlns:p) are not among them. Valid only during the
// startElement call that hands it out. Every operation returns E_POINTER for a null output
// and E_INVALIDARG for an index out of range or a name that is not there.
class ISAXAttributes : public IUnknown {
  public:
    virtual HRESULT getLength(int* length) = 0;
    // The namespace URI (empty when the attribute has no prefix), the local name and the
    // qualified name as written ("p:name" or "name").
    virtual HRESULT getURI(int index, const char16_t** uri, int* length) = 0;
    virtual HRESULT getLocalName(int index, const char16_t** localName, int* length) = 0;
    virtual HRESULT getQName(int index, const char16_t** qName, int* length) = 0;
    virtual HRESULT getName(int index, const char16_t** uri, int* uriLength,
                            const char16_t** localName, int* localNameLength,
                            const char16_t** qName, int* qNameLength) = 0;
    virtual HRESULT getIndexFromName(const char16_t* uri, int uriLength, const char16_t* localName,
                                     int localNameLength, int* index) = 0;
    virtual HRESULT getIndexFromQName(const char16_t* qName, int qNameLength, int* index) = 0;
    // Without a document type every attribute has the type "CDATA".
    virtual HRESULT getType(int index, const char16_t** type, int* length) = 0;
    virtual HRESULT getValue(int index, const char16_t** value, int* length) = 0;
    virtual HRESULT getValueFromName(const char16_t* uri, int uriLength, const char16_t* localName,
                                     int localNameLength, const char16_t** value,
                                     int* valueLength) = 0;
    virtual HRESULT getValueFromQName(const char16_t* qName, int qNameLength,
                                      const char16_t** value, int* valueLength) = 0;

  protected:
    ~ISAXAttributes() = default;
};

// An optional companion of ISAXAttributes, asked for with QueryInterface on the attributes
// handed to startElement: the local name and the value of an attribute as the reader's own
// UTF-8 text. The texts are exactly the UTF-8 forms of what getLocalName and getValue give
// (the reader's texts are well-formed, so they convert both ways without loss), and valid as
// long as those are. E_INVALIDARG for an index out of range, E_POINTER for a null output.
class ISAXAttributesUtf8 : public IUnknown {
  public:
    virtual HRESULT getLocalNameUtf8(int index, std::string_view* localName) = 0;
    virtual HRESULT getValueUtf8(int index, std::string_view* value) = 0;

  protected:
    ~ISAXAttributesUtf8() = default;
};

// Receives the document's content, in document order, on the thread that called parse. A
// negative result from any operation stops the parse; parse then returns that result.
class ISAXContentHandler : public IUnknown {
  public:
    // Called once per parse, before startDocument.
    virtual HRESULT putDocumentLocator(ISAXLocator* locator) = 0;
    // startDocument opens every parse; endDocument follows only a parse that succeeded.
    virtual HRESULT startDocument() = 0;
    virtual HRESULT endDocument() = 0;
    virtual HRESULT startPrefixMapping(const char16_t* prefix, int prefixLength,
                                       const char16_t* uri, int uriLength) = 0;
    virtual HRESULT endPrefixMapping(const char16_t* prefix, int prefixLength) = 0;
    // uri is the element's namespace (empty for none), localName the name without prefix,
    // qName the name as written.
    virtual HRESULT startElement(const char16_t* uri, int uriLength, const char16_t* localName,
                                 int localNameLength, const char16_t* qName, int qNameLength,
                                 ISAXAttributes* attributes) = 0;
    virtual HRESULT endElement(const char16_t* uri, int uriLength, const char16_t* localName,
                               int localNameLength, const char16_t* qName, int qNameLength) = 0;
    // Element text may come in several pieces.
    virtual HRESULT characters(const char16_t* text, int length) = 0;
    virtual HRESULT ignorableWhitespace(const char16_t* text, int length) = 0;
    virtual HRESULT processingInstruction(const char16_t* target, int targetLength,
                                          const char16_t* data, int dataLength) = 0;
    virtual HRESULT skippedEntity(const char16_t* name, int length) = 0;

  protected:
    ~ISAXContentHandler() = default;
};

// Receives the reader's error reports; message is a zero-terminated UTF-16 text, code the
// result that parse will return. The reader stops at the first fatal error whatever the
// handler returns.
class ISAXErrorHandler : public IUnknown {
  public:
    virtual HRESULT error(ISAXLocator* locator, const char16_t* message, HRESULT code) = 0;
    virtual HRESULT fatalError(ISAXLocator* locator, const char16_t* message, HRESULT code) = 0;
    virtual HRESULT ignorableWarning(ISAXLocator* locator, const char16_t* message,
                                     HRESULT code) = 0;

  protected:
    ~ISAXErrorHandler() = default;
};

// A SAX reader. It holds one reference to each handler given to it (released when replaced
// and when the reader is destroyed). It refuses document type declarations and never loads
// external entities.
class ISAXXMLReader : public IUnknown {
  public:
    // The get operations store the handler (with a reference added) or nullptr.
    virtual HRESULT getContentHandler(ISAXContentHandler** handler) = 0;
    virtual HRESULT putContentHandler(ISAXContentHandler* handler) = 0;
    virtual HRESULT getErrorHandler(ISAXErrorHandler** handler) = 0;
    virtual HRESULT putErrorHandler(ISAXErrorHandler* handler) = 0;
    // Parses a whole document given as UTF-16 text of `length` code units; an encoding
    // declaration in it is ignored. Calls the handlers before it returns. Zero when the
    // whole document was parsed; otherwise the failure (SAX_E_NOT_WELL_FORMED,
    // SAX_E_DOCTYPE_REFUSED, E_OUTOFMEMORY, SAX_E_REENTRANT, or a handler's own failure).
    virtual HRESULT parse(const char16_t* text, std::size_t length) = 0;
    // The same for a document given as UTF-8 text of `length` bytes; invalid UTF-8 sequences
    // read as U+FFFD, as they would after a conversion to UTF-16. This default converts and
    // calls parse; a reader that takes UTF-8 itself spares the copy.
    virtual HRESULT parseUtf8(const char* text, std::size_t length) {
        if (text == nullptr && length != 0) {
            return E_POINTER;
        }
        std::u16string wide;
        try {
            wide = platform::utf8ToUtf16(std::string_view(text, length));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return parse(wide.data(), wide.size());
    }

  protected:
    ~ISAXXMLReader() = default;
};
