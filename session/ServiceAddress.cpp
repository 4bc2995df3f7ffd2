#include "session/ServiceAddress.h"

#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/Process.h"
#include "platform/Utf.h"
#include "text/MessageText.h"
#include "transport/HttpSyntax.h"

namespace service_address {

void compose(const std::string& serverAddress, std::string& serverHost,
             std::u16string& serviceUrl) {
    // Blanks and control characters (code 32 or below) around the address; bytes of
    // multi-byte UTF-8 characters are all above 127, so this works on the bytes.
    std::size_t begin = 0;
    std::size_t end = serverAddress.size();
    while (begin < end && static_cast<unsigned char>(serverAddress[begin]) <= 32) {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(serverAddress[end - 1]) <= 32) {
        --end;
    }
    if (end > begin && serverAddress[end - 1] == '/') {
        --end;
    }

    serverHost.assign(serverAddress, begin, end - begin);
    serviceUrl = platform::utf8ToUtf16(serverHost);

    const std::size_t scheme = serviceUrl.find(u"://");
    if (scheme == std::u16string::npos) {
        serviceUrl += instancePath();
    } else {
        serviceUrl.erase(0, scheme + 3);
        std::size_t p = serviceUrl.find(u':');
        const std::size_t close = serviceUrl.find(u']');
        if (!serviceUrl.empty() && serviceUrl.front() == u'[' && close != std::u16string::npos &&
            close < serviceUrl.find(u'/')) {
            p = close + 1;  // an IPv6 address in brackets is the server, brackets included
        } else if (p == std::u16string::npos) {
            p = serviceUrl.find(u'/');
        }
        serverHost = platform::utf16ToUtf8(std::u16string_view(serviceUrl).substr(0, p));

        const std::size_t firstSlash = serviceUrl.find(u'/');
        if (firstSlash == std::u16string::npos) {
            serviceUrl += instancePath();
        } else {
            const std::size_t secondSlash = serviceUrl.find(u'/', firstSlash + 1);
            if (secondSlash != std::u16string::npos) {
                serviceUrl.erase(secondSlash);
            }
        }
    }
    serviceUrl += u"/XmlService";
}

std::u16string instancePath() {
    if (getTextMsg(kMsgEditionCode) != "JBX") {
        return u"/plx";
    }

    std::string result = "/1";
    const std::string file = platform::pathBesideExecutable("Instance.ini");
    // Only a regular file is read: a FIFO or a device of that name counts as no file (it
    // could block the host or feed it without end).
    const int fd = platform::openRegularFileForReading(file);
    if (fd < 0) {
        return platform::utf8ToUtf16(result);
    }
    std::FILE* in = ::fdopen(fd, "r");
    if (in == nullptr) {
        ::close(fd);
        return platform::utf8ToUtf16(result);
    }

    // Lines are read in pieces of at most 254 characters. Only a piece that begins a line
    // counts: the rest of a long line is never taken for a line of its own.
    char piece[255];
    bool lineStart = true;
    while (std::fgets(piece, sizeof piece, in) != nullptr) {
        std::string_view line(piece, std::strlen(piece));
        const bool pieceBeginsLine = lineStart;
        lineStart = !line.empty() && line.back() == '\n';
        if (!pieceBeginsLine || line.substr(0, 15) != "DefaultInstance") {
            continue;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        const std::size_t eq = line.find('=');
        if (eq != std::string_view::npos) {
            line.remove_prefix(eq + 1);
        }
        result.clear();
        if (line.empty() || line.front() != '/') {
            result.push_back('/');
        }
        result.append(line);
        break;
    }
    std::fclose(in);
    return platform::utf8ToUtf16(result);
}

bool impliesHttps(std::string_view serverAddress) {
    constexpr std::string_view kHttps = "https://";
    // Blanks and control characters around the address are dropped as the composition drops
    // them.
    while (!serverAddress.empty() && static_cast<unsigned char>(serverAddress.front()) <= 32) {
        serverAddress.remove_prefix(1);
    }
    return serverAddress.size() >= kHttps.size() &&
           PLX::http::equalsIgnoreCase(serverAddress.substr(0, kHttps.size()), kHttps);
}

std::string unusableReason(const std::u16string& serviceUrl) {
    // Which character makes the address unusable, and where (counted in characters from 1).
    for (std::size_t i = 0; i < serviceUrl.size(); ++i) {
        const char16_t u = serviceUrl[i];
        if (u <= 0x20 || u == 0x7F) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            return std::string("the service address ") +
                   (u == 0x20 ? "holds a blank" : "holds the control character 0x") +
                   (u == 0x20 ? "" : std::string{kHex[u >> 4], kHex[u & 15]}) + " at character " +
                   std::to_string(i + 1) + "; nothing was connected or sent";
        }
    }
    return std::string();
}

}  // namespace service_address
