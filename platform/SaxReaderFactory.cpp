/*
 * Hands out a SAX reader from the override function when one is set, otherwise a newly created
 * Expat reader.
 */
#include "platform/SaxReaderFactory.h"

#include <atomic>

#include "platform/ExpatSaxReader.h"

namespace platform {
namespace {

std::atomic<SaxReaderFactoryOverride> factoryOverride{nullptr};

}  // namespace

HRESULT createSaxXmlReader(ISAXXMLReader** reader) {
    if (reader == nullptr) {
        return E_POINTER;
    }
    *reader = nullptr;
    // One load serves both test and call, so a concurrent reset cannot leave a null pointer to
    // call.
    if (const SaxReaderFactoryOverride factory = factoryOverride.load()) {
        return factory(reader);
    }
    ExpatSaxReader* created = ExpatSaxReader::create();
    if (created == nullptr) {
        return E_OUTOFMEMORY;
    }
    *reader = created;
    return S_OK;
}

void setSaxReaderFactoryForTesting(SaxReaderFactoryOverride factory) {
    factoryOverride.store(factory);
}

}  // namespace platform
