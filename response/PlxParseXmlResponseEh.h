#pragma once

#include <string>

#include "platform/SaxInterfaces.h"

// The error handler of the response parser: accepts every report of the reader. Errors and
// warnings are dropped; the last fatal error is kept as a text, so that the parser can say
// why a reply could not be read (whether it could is told by the result of the parse).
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

    // All three return S_OK and show nothing. fatalError keeps its message (see
    // GetFatalError); the other two record nothing.
    HRESULT error(ISAXLocator* locator, const char16_t* message, HRESULT code) override;
    HRESULT fatalError(ISAXLocator* locator, const char16_t* message, HRESULT code) override;
    HRESULT ignorableWarning(ISAXLocator* locator, const char16_t* message, HRESULT code) override;

    // The last fatal error since Reset, in UTF-8: the reader's message, followed by " at line
    // L, column C" when the locator gives a position. Empty when there was none.
    const std::string& GetFatalError() const { return fatalErrorText; }
    void Reset() { fatalErrorText.clear(); }

    virtual ~PlxParseXmlResponseEh();

  private:
    std::string fatalErrorText;
};
