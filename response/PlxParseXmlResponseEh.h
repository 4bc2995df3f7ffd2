#pragma once

#include "platform/SaxInterfaces.h"

// The error handler of the response parser: accepts every report of the reader and drops
// it. The parser learns of a malformed reply only from the result of the reader's parse.
//
// Owned by its creator and destroyed through the virtual destructor; AddRef and Release
// count nothing and never destroy the object. The owner must release the reader before
// destroying the handler.
class PlxParseXmlResponseEh : public ISAXErrorHandler {
  public:
    PlxParseXmlResponseEh() = default;
    PlxParseXmlResponseEh(const PlxParseXmlResponseEh&) = delete;
    PlxParseXmlResponseEh& operator=(const PlxParseXmlResponseEh&) = delete;

    // IID_IUnknown and IID_ISAXErrorHandler give this object (as ISAXErrorHandler) and S_OK;
    // any other identifier gives nullptr and E_NOINTERFACE.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    // Both return 0.
    ULONG AddRef() override;
    ULONG Release() override;

    // All three return S_OK; nothing is recorded or shown.
    HRESULT error(ISAXLocator* locator, const char16_t* message, HRESULT code) override;
    HRESULT fatalError(ISAXLocator* locator, const char16_t* message, HRESULT code) override;
    HRESULT ignorableWarning(ISAXLocator* locator, const char16_t* message, HRESULT code) override;

    virtual ~PlxParseXmlResponseEh();
};
