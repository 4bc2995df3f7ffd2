#include "response/PlxParseXmlResponseEh.h"

HRESULT PlxParseXmlResponseEh::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (iid == IID_IUnknown || iid == IID_ISAXErrorHandler) {
        *object = static_cast<ISAXErrorHandler*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG PlxParseXmlResponseEh::AddRef() {
    return 0;
}

ULONG PlxParseXmlResponseEh::Release() {
    return 0;
}

HRESULT PlxParseXmlResponseEh::error(ISAXLocator*, const char16_t*, HRESULT) {
    return S_OK;
}

HRESULT PlxParseXmlResponseEh::fatalError(ISAXLocator*, const char16_t*, HRESULT) {
    return S_OK;
}

HRESULT PlxParseXmlResponseEh::ignorableWarning(ISAXLocator*, const char16_t*, HRESULT) {
    return S_OK;
}

PlxParseXmlResponseEh::~PlxParseXmlResponseEh() = default;
