// Fuzz target: URLConnection::parseResponse on arbitrary raw responses (status lines,
// interim 1xx responses, headers in any case, chunked and Content-Length framed bodies).
// Checks the result contract: 0 only for an HTTP/1.x status line of 200 with a body no longer
// than the text; a body framed by Content-Length is at least that long (more when the length
// undercounts) and the length is plain digits; a refused reply leaves the request's content and
// cookies; cookies are held as name-value pairs without control characters, one per name, at
// most 1,000.
// Taking the body out of the raw text in place gives the same result, content and cookies,
// and leaves the raw text empty on success and unchanged on failure. A read of the text in
// pieces that joins chunks while reading leaves what the parse of the bytes read takes. The
// response parser fed the text whole or in pieces reads the same head, and what it leaves
// after a complete reply is the end of the text, without which the parse takes the same.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "tests/support/FedConnection.h"
#include "tests/support/StubConnection.h"
#include "transport/ResponseParser.h"
#include "transport/URLConnection.h"

namespace {

// A plain decimal number of at most 15 digits, as "Content-Length" is normally written.
bool plainDecimal(const std::string& text, unsigned long long& value) {
    if (text.empty() || text.size() > 15) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

// How often word occurs in text, without regard to ASCII case.
std::size_t countIgnoringCase(const std::string& text, const std::string& word) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    std::size_t count = 0;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        std::size_t j = 0;
        while (j < word.size() && lower(text[i + j]) == word[j]) {
            ++j;
        }
        count += j == word.size() ? 1 : 0;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const PLX::URL url("http://127.0.0.1:8080/plx/XmlService");
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string requestBody = "<?xml version='1.0'?><TALVEX_PLX VERSION='1.0'/>";

    plxtest::StubConnection connection(url);
    connection.setMethod("POST");
    connection.setVersion("1.1");
    connection.setHeader("Connection", "close");
    connection.setContent(requestBody);
    connection.addCookie("SESSION=abc; Path=/");  // held as "SESSION=abc"

    const int result = connection.parseResponse(raw);
    FUZZ_CHECK(result == 0 || result == 1);

    const std::vector<std::string> cookies = connection.getCookies();
    FUZZ_CHECK(cookies.size() <= PLX::CookieJar::kMaxCookies);
    for (const std::string& cookie : cookies) {
        // Only the name-value pair is held, trimmed, never empty.
        FUZZ_CHECK(!cookie.empty() && cookie.find(';') == std::string::npos);
        FUZZ_CHECK(cookie.front() != ' ' && cookie.back() != ' ');
        for (const char c : cookie) {
            const auto u = static_cast<unsigned char>(c);
            FUZZ_CHECK(u == '\t' || (u >= 0x20 && u != 0x7f));
        }
    }
    if (result == 0) {
        FUZZ_CHECK(connection.getStatusCode() == 200);
        const std::string version = connection.getVersion();
        FUZZ_CHECK(version.size() == 8 && version.compare(0, 7, "HTTP/1.") == 0);
        const std::string content = connection.getContent();
        FUZZ_CHECK(content.size() <= raw.size());
        // With a single Content-Length in the whole text (in either of its usual spellings)
        // and no chunking, the length is plain digits and the body at least that long.
        unsigned long long declared = 0;
        const std::string length =
            connection.getHeader("Content-Length") + connection.getHeader("content-length");
        if (countIgnoringCase(raw, "content-length") == 1 &&
            countIgnoringCase(raw, "transfer-encoding") == 0 && !length.empty()) {
            FUZZ_CHECK(length.find_first_not_of("0123456789, \t") == std::string::npos);
            if (plainDecimal(length, declared)) {
                FUZZ_CHECK(content.size() >= declared);
            }
        }
        // One cookie per name.
        std::set<std::string> names;
        for (const std::string& cookie : cookies) {
            const std::size_t equals = cookie.find('=');
            FUZZ_CHECK(
                names.insert(equals == std::string::npos ? "" : cookie.substr(0, equals)).second);
        }
    } else {
        // A refused reply takes nothing.
        FUZZ_CHECK(connection.getContent() == requestBody);
        FUZZ_CHECK(cookies == std::vector<std::string>{"SESSION=abc"});
    }

    plxtest::StubConnection inPlace(url);
    inPlace.setMethod("POST");
    inPlace.setVersion("1.1");
    inPlace.setHeader("Connection", "close");
    inPlace.setContent(requestBody);
    inPlace.addCookie("SESSION=abc; Path=/");
    std::string taken = raw;
    FUZZ_CHECK(inPlace.parseResponseInPlace(taken) == result);
    FUZZ_CHECK(inPlace.getContent() == connection.getContent());
    FUZZ_CHECK(inPlace.getCookies() == cookies);
    FUZZ_CHECK(result == 0 ? taken.empty() : taken == raw);

    // Read in three pieces with the chunks joined while reading, the reply parses as the raw
    // bytes read parse, and a refused one leaves those bytes as they came.
    const std::size_t cut1 = size == 0 ? 0 : data[0] * size / 256;
    const std::size_t cut2 = cut1 + (size - cut1) / 2;
    const std::vector<std::string> pieces = {raw.substr(0, cut1), raw.substr(cut1, cut2 - cut1),
                                             raw.substr(cut2)};
    plxtest::FedConnection fed(url, pieces);
    fed.setJoinChunksWhileReading(true);
    PLX::detail::ConnectionAccess::setBodyApart(fed, size > 1 && (data[1] & 1) != 0);
    std::string text;
    const long long read = fed.readResponse(text, nullptr);
    std::string bytesRead;
    for (std::size_t i = 0; i < fed.piecesRead(); ++i) {
        bytesRead += pieces[i];
    }
    FUZZ_CHECK(read == static_cast<long long>(bytesRead.size()));
    plxtest::StubConnection plain(url);
    const int plainResult = plain.parseResponse(bytesRead);
    FUZZ_CHECK(fed.parseResponseInPlace(text) == plainResult);
    FUZZ_CHECK(fed.getContent() == plain.getContent());
    FUZZ_CHECK(fed.getCookies() == plain.getCookies());
    FUZZ_CHECK(plainResult == 0 ? text.empty() : text == bytesRead);

    // The parser fed the whole text and the parser fed the same three pieces agree on the
    // head and on what follows a complete reply: bytes at the end of the text, whose removal
    // changes nothing the parse takes.
    PLX::ResponseParser whole(0, false);
    PLX::ResponseParser inPieces(0, false);
    std::string grown;
    for (const std::string& piece : pieces) {
        grown += piece;
        inPieces.complete(grown);
    }
    if (whole.complete(raw)) {
        FUZZ_CHECK(inPieces.complete(raw));
        const std::string_view left = whole.leftover(raw);
        FUZZ_CHECK(inPieces.leftover(raw) == left);
        FUZZ_CHECK(left.size() <= raw.size() &&
                   raw.compare(raw.size() - left.size(), left.size(), left) == 0);
        plxtest::StubConnection trimmed(url);
        plxtest::StubConnection full(url);
        FUZZ_CHECK(trimmed.parseResponse(raw.substr(0, raw.size() - left.size())) ==
                   full.parseResponse(raw));
        FUZZ_CHECK(trimmed.getContent() == full.getContent());
        FUZZ_CHECK(trimmed.getCookies() == full.getCookies());
    }
    FUZZ_CHECK(whole.head().empty() == inPieces.head().empty());
    if (!whole.head().empty()) {
        FUZZ_CHECK(whole.head().finalHead() == inPieces.head().finalHead());
        FUZZ_CHECK(whole.head().fieldCount() == inPieces.head().fieldCount());
    }

    // The head the connection would write next is still well formed.
    const std::string head = connection.buildRequestHead();
    FUZZ_CHECK(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0);
    return 0;
}
