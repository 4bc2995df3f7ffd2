// Fuzz target: HTTPSession::composeServiceAddress on arbitrary server address texts. Any text
// gives some address; the checks are what every composition must keep: the address ends in
// "/XmlService", carries no scheme of its own, and the host for messages is taken from the
// given text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "platform/Utf.h"
#include "session/HTTPSession.h"

namespace {

bool validUtf8(const std::string& text) {
    return platform::utf16ToUtf8(platform::utf8ToUtf16(text)) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string address(reinterpret_cast<const char*>(data), size);
    std::string serverHost = "unset";
    std::u16string serviceUrl = u"unset";
    HTTPSession::composeServiceAddress(address, serverHost, serviceUrl);

    static const std::u16string tail = u"/XmlService";
    FUZZ_CHECK(serviceUrl.size() >= tail.size());
    FUZZ_CHECK(serviceUrl.compare(serviceUrl.size() - tail.size(), tail.size(), tail) == 0);

    static const std::u16string instance = HTTPSession::instancePath();
    const std::u16string given = platform::utf8ToUtf16(address);
    FUZZ_CHECK(serviceUrl.size() <= given.size() + instance.size() + tail.size());

    if (validUtf8(address)) {
        FUZZ_CHECK(address.find(serverHost) != std::string::npos);
        FUZZ_CHECK(serverHost.size() <= address.size());
    }
    // The same text composes the same way every time.
    std::string host2;
    std::u16string url2;
    HTTPSession::composeServiceAddress(address, host2, url2);
    FUZZ_CHECK(host2 == serverHost && url2 == serviceUrl);
    return 0;
}
