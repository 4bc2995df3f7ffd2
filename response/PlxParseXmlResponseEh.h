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
class PlxParseXmlResponseEh : public OwnerManaged<ISAXErrorHandler, IID_ISAXErrorHandler> {
  public:
    PlxParseXmlResponseEh() = default;
    PlxParseXmlResponseEh(const PlxParseXmlResponseEh&) = delete;
    PlxParseXmlResponseEh& operator=(const PlxParseXmlResponseEh&) = delete;

    // QueryInterface answers IID_IUnknown and IID_ISAXErrorHandler (ComObject); AddRef and
    // Release return 0 (OwnerManaged).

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
