#pragma once

// XML text operations used when requests are written: attribute escaping, the encoding
// name from "ZebXmlEncoding.txt" and the XML declaration put in front of request bodies.

#include <string>
#include <string_view>

#include "../platform/Export.h"

// Makes a UTF-8 text safe inside an XML attribute value: removes the control bytes XML does
// not allow (all below 0x20 except tab, line feed and carriage return), replaces & < > ' ",
// tab, line feed and carriage return by references (so that they reach the reader as they
// are instead of as blanks), and leaves "&amp;", "&lt;", "&gt;", "&apos;" and "&quot;"
// that are already present alone. Bytes 0x80 and above pass unchanged.
PLX_API std::string escapeXml(std::string_view text);

// The encoding name: the first line (up to CR, LF or NUL) of the first 500 bytes of
// "ZebXmlEncoding.txt" beside the executable; empty when the file is missing or empty.
// Reads the file at every call.
PLX_API std::string readXmlEncoding();

// "<?xml version='1.0'?>", or "<?xml version='1.0' encoding='NAME'?>" when readXmlEncoding()
// gives a name.
PLX_API std::string xmlDeclaration();
