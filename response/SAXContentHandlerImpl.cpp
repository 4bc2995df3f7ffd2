/*
 * Answers S_OK to every content event without reading its arguments or keeping state, so none of
 * these defaults ends a parse early.
 */
#include "response/SAXContentHandlerImpl.h"

// No reference to the locator is taken here; a handler that needs it later must override this and
// hold its own.
HRESULT SAXContentHandlerImpl::putDocumentLocator(ISAXLocator*) {
    return S_OK;
}

HRESULT SAXContentHandlerImpl::startDocument() {
    return S_OK;
}

HRESULT SAXContentHandlerImpl::endDocument() {
    return S_OK;
}

HRESULT SAXContentHandlerImpl::startPrefixMapping(const char16_t*, int, const char16_t*, int) {
    return S_OK;
}

HRESULT SAXContentHandlerImpl::endPrefixMapping(const char16_t*, int) {
    return S_OK;
}

// The attributes stay unread; an override can return a failing result to stop the reader, as
// PlxParseXmlResponseCh does.
HRESULT SAXContentHandlerImpl::startElement(const char16_t*, int, const char16_t*, int,
                                            const char16_t*, int, ISAXAttributes*) {
    return S_OK;
}

HRESULT SAXContentHandlerImpl::endElement(const char16_t*, int, const char16_t*, int,
                                          const char16_t*, int) {
    return S_OK;
}

HRESULT SAXContentHandlerImpl::characters(const char16_t*, int) {
    return S_OK;
}

HRESULT SAXContentHandlerImpl::ignorableWhitespace(const char16_t*, int) {
    return S_OK;
}

HRESULT SAXContentHandlerImpl::processingInstruction(const char16_t*, int, const char16_t*, int) {
    return S_OK;
}

HRESULT SAXContentHandlerImpl::skippedEntity(const char16_t*, int) {
    return S_OK;
}

SAXContentHandlerImpl::~SAXContentHandlerImpl() = default;
