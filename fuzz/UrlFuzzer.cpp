// Fuzz target: PLX::URL on arbitrary address texts. Beyond "no crash, no undefined
// behaviour" it checks what every parse must give: the text kept as given, a host without
// "/" and without ":" unless it is an IPv6 address written in brackets (with an optional zone
// of interface-name characters), a path that ends the trimmed text, a port in 1..65535 for
// the two schemes unless the address has a problem, no port at all for a port problem, and a
// problem for every other scheme.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "transport/URL.h"

namespace {

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string trimmed(const std::string& text) {
    const char* set = " \n\t";
    const std::size_t first = text.find_first_not_of(set);
    if (first == std::string::npos) {
        return std::string();
    }
    const std::size_t last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    PLX::URL url(text);

    FUZZ_CHECK(url.getUrlText() == text);
    const PLX::URL::Kind kind = url.getKind();
    FUZZ_CHECK(kind == PLX::URL::Http || kind == PLX::URL::Https || kind == PLX::URL::Other);

    const std::string host = url.getHost();
    const std::string path = url.getPath();
    FUZZ_CHECK(host.find('/') == std::string::npos);
    const std::string address(PLX::URL::withoutZone(host));
    const bool bracketed = host.find(':') != std::string::npos;
    if (bracketed) {
        in6_addr v6{};
        FUZZ_CHECK(::inet_pton(AF_INET6, address.c_str(), &v6) == 1);
        FUZZ_CHECK(text.find("[" + address) != std::string::npos);
        FUZZ_CHECK(url.hostForHeader() == "[" + address + "]");
        if (address.size() < host.size()) {
            const std::string zone = host.substr(address.size() + 1);
            FUZZ_CHECK(!zone.empty() &&
                       zone.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789-._~") == std::string::npos);
        }
    } else {
        FUZZ_CHECK(address == host);
        FUZZ_CHECK(url.hostForHeader() == host);
    }
    FUZZ_CHECK(host == url.hostRef() && path == url.pathRef());
    FUZZ_CHECK(url.getLocalAddress().empty());

    const std::string work = trimmed(text);
    FUZZ_CHECK(host.size() + path.size() <= work.size());
    FUZZ_CHECK(work.find(address) != std::string::npos);
    FUZZ_CHECK(endsWith(work, path));

    const std::string& problem = url.problem();
    for (const char c : problem) {
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
    if (kind == PLX::URL::Http || kind == PLX::URL::Https) {
        FUZZ_CHECK(url.getScheme() == (kind == PLX::URL::Http ? "HTTP" : "HTTPS"));
        if (problem.empty()) {
            FUZZ_CHECK(url.getPort() >= 1 && url.getPort() <= 65535);
        } else if (problem.rfind("port ", 0) == 0) {
            FUZZ_CHECK(url.getPort() == 0);
        }
    } else {
        FUZZ_CHECK(url.getScheme() != "http" && url.getScheme() != "https");
        FUZZ_CHECK(!problem.empty());
    }
    if (url.getScheme().empty()) {
        FUZZ_CHECK(kind == PLX::URL::Other && host.empty() && path.empty() && url.getPort() == 0);
    }

    // A copy parses the same way.
    PLX::URL again(text);
    FUZZ_CHECK(again.getKind() == kind && again.getHost() == host && again.getPath() == path &&
               again.getPort() == url.getPort() && again.problem() == problem);
    return 0;
}
