#pragma once

#include <string>
#include <string_view>

// The XML service address of a session, composed from the host's server address.
namespace service_address {

// Fills serverHost and serviceUrl (without scheme, with "/XmlService") from serverAddress
// (host, optional ":port", optional "/path", optionally a scheme).
void compose(const std::string& serverAddress, std::string& serverHost, std::u16string& serviceUrl);

// The instance path of the composition: "/plx", or for edition "JBX" the "DefaultInstance"
// of "Instance.ini" beside the executable, else "/1".
std::u16string instancePath();

// Whether serverAddress begins with "https://" (in any case, after blanks and control
// characters).
bool impliesHttps(std::string_view serverAddress);

// Why the composed address cannot be used (a control character, a blank or DEL in it, which
// would go into the request line and the Host header as it stands), naming the character and
// where it is; "" when it is usable.
std::string unusableReason(const std::u16string& serviceUrl);

}  // namespace service_address
