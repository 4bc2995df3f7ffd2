/*
 * Chooses between a factory named by the seams, whose result passes through unchanged, and a new
 * libexpat reader whose single reference goes to the caller.
 */
#include "platform/SaxReaderFactory.h"

#include "platform/ExpatSaxReader.h"
#include "platform/Seams.h"

namespace platform {

HRESULT createSaxXmlReader(ISAXXMLReader** reader) {
    if (reader == nullptr) {
        return E_POINTER;
    }
    *reader = nullptr;
    if (const auto factory = currentSeams()->createSaxReader) {
        return factory(reader);
    }
    ExpatSaxReader* created = ExpatSaxReader::create();
    if (created == nullptr) {
        return E_OUTOFMEMORY;
    }
    *reader = created;
    return S_OK;
}

}  // namespace platform
