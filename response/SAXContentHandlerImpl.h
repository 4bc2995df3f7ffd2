#pragma once

#include "platform/SaxInterfaces.h"

// The content handler base: every operation succeeds and does nothing, so that a derived
// handler overrides only what it needs.
//
// Objects are owned by whoever creates them and destroyed through the virtual destructor;
// AddRef and Release count nothing and never destroy the object, so a reader's references
// play no part in its lifetime. The owner must release the reader before destroying the
// handler.
class SAXContentHandlerImpl : public OwnerManaged<ISAXContentHandler, IID_ISAXContentHandler> {
  public:
    SAXContentHandlerImpl() = default;
    SAXContentHandlerImpl(const SAXContentHandlerImpl&) = delete;
    SAXContentHandlerImpl& operator=(const SAXContentHandlerImpl&) = delete;

    // QueryInterface answers IID_IUnknown and IID_ISAXContentHandler (ComObject); AddRef and
    // Release return 0 (OwnerManaged). Derived classes answer the same.

    HRESULT putDocumentLocator(ISAXLocator* locator) override;
    HRESULT startDocument() override;
    HRESULT endDocument() override;
    HRESULT startPrefixMapping(const char16_t* prefix, int prefixLength, const char16_t* uri,
                               int uriLength) override;
    HRESULT endPrefixMapping(const char16_t* prefix, int prefixLength) override;
    HRESULT startElement(const char16_t* uri, int uriLength, const char16_t* localName,
                         int localNameLength, const char16_t* qName, int qNameLength,
                         ISAXAttributes* attributes) override;
    HRESULT endElement(const char16_t* uri, int uriLength, const char16_t* localName,
                       int localNameLength, const char16_t* qName, int qNameLength) override;
    HRESULT characters(const char16_t* text, int length) override;
    HRESULT ignorableWhitespace(const char16_t* text, int length) override;
    HRESULT processingInstruction(const char16_t* target, int targetLength, const char16_t* data,
                                  int dataLength) override;
    HRESULT skippedEntity(const char16_t* name, int length) override;

    virtual ~SAXContentHandlerImpl();
};
