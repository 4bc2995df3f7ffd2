#pragma once

#include "platform/SaxInterfaces.h"

namespace platform {

// Creates the platform's SAX reader (the libexpat reader). On success stores a new reader
// with one reference, which the caller releases, in *reader and returns S_OK. On failure
// stores nullptr and returns a negative result: E_POINTER for a null `reader`,
// E_OUTOFMEMORY when memory is exhausted. When the seams in force name a reader factory
// (Seams::createSaxReader), that is called instead and its result returned (it may fail,
// return a positive result, or hand out a reader of its own).
HRESULT createSaxXmlReader(ISAXXMLReader** reader);

}  // namespace platform
