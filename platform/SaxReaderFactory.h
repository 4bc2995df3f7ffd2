#pragma once

#include "platform/SaxInterfaces.h"

namespace platform {

// Creates the platform's SAX reader (the libexpat reader). On success stores a new reader
// with one reference, which the caller releases, in *reader and returns S_OK. On failure
// stores nullptr and returns a negative result: E_POINTER for a null `reader`,
// E_OUTOFMEMORY when memory is exhausted.
HRESULT createSaxXmlReader(ISAXXMLReader** reader);

// Test seam: while set, createSaxXmlReader calls this function instead and returns its
// result (it may fail, return a positive result, or hand out a reader of the test's own).
// nullptr restores normal creation. Not for use while another thread creates readers.
using SaxReaderFactoryOverride = HRESULT (*)(ISAXXMLReader** reader);
void setSaxReaderFactoryForTesting(SaxReaderFactoryOverride factory);

}  // namespace platform
