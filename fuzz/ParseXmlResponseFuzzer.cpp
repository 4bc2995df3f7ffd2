// Fuzz target: PLXParseXMLResponse::Parse (the SAX reader with the response content handler)
// on arbitrary reply texts. Checks the reading contract: nothing is parsed without a failed
// status or a declaration in the prolog, an HTML root is seen with or without one, a reader
// failure always comes with its reason, an error code always comes with its element path, an
// API reply has its root at the start and ends with it (a byte more or less at the end and it
// is none), and the next reply starts from an empty record. The pre-check looked at in pieces
// answers as the one-pass pre-check.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "response/FailedStatusScan.h"
#include "response/PLXParseXMLResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static PLXParseXMLResponse* parser = new PLXParseXMLResponse("http://fuzz/plx/XmlService");
    const std::string reply(reinterpret_cast<const char*>(data), size);

    const int failed = parser->Parse(reply);
    FUZZ_CHECK(failed >= 0);
    using Root = PLXParseXMLResponse::ReplyRoot;
    const PLXParseXMLResponse::ReplyShape shape = PLXParseXMLResponse::LookAtReply(reply);
    const Root root = shape.root;
    FUZZ_CHECK(PLXParseXMLResponse::FindReplyRoot(reply) == root);
    FUZZ_CHECK(parser->HasElement() == (root != Root::None));
    FUZZ_CHECK(parser->HasApiRoot() == (root == Root::Api));
    FUZZ_CHECK(parser->IsRootEnded() == shape.rootEnded);
    FUZZ_CHECK(parser->GetRootName() == shape.rootName.substr(0, 200));
    FUZZ_CHECK(shape.rootName.empty() == (root == Root::None));
    if (root == Root::Html) {
        FUZZ_CHECK(parser->IsHTMLResponse());
    }
    if (parser->IsApiReply()) {
        FUZZ_CHECK(root == Root::Api && shape.rootEnded && !shape.prologDeclaration);
        FUZZ_CHECK(!parser->IsHTMLResponse());
        // The root ends the reply: only white space may follow its last ">", and any other
        // byte after it, or the loss of that ">", makes it no API reply.
        const std::size_t last = reply.find_last_not_of(" \t\r\n");
        FUZZ_CHECK(last != std::string::npos && reply[last] == '>');
        FUZZ_CHECK(!PLXParseXMLResponse::LookAtReply(reply + "x").rootEnded);
        FUZZ_CHECK(!PLXParseXMLResponse::LookAtReply(std::string(reply) + '\0').rootEnded);
        FUZZ_CHECK(
            !PLXParseXMLResponse::LookAtReply(std::string_view(reply).substr(0, last)).rootEnded);
        FUZZ_CHECK(PLXParseXMLResponse::LookAtReply(reply + " \r\n\t").rootEnded);
    }
    if (!PLXParseXMLResponse::HasFailedStatus(reply) && !shape.prologDeclaration) {
        FUZZ_CHECK(failed == 0);
        FUZZ_CHECK(!parser->ReaderFailed());
        FUZZ_CHECK(parser->IsHTMLResponse() == (root == Root::Html));
    }
    FUZZ_CHECK(parser->ReaderFailed() != parser->GetReadFailure().empty());
    if (parser->ReaderFailed()) {
        FUZZ_CHECK(failed == 0);
    }
    std::string codePath = "unchanged";
    const std::string code = parser->GetFirstErrorCode(codePath);
    std::string messagePath = "unchanged";
    const std::string message = parser->GetFirstErrorMessage(messagePath);
    // Invalid UTF-8 bytes come back as U+FFFD (three bytes each), nothing more.
    FUZZ_CHECK(message.size() <= 3 * reply.size());
    if (code.empty()) {
        FUZZ_CHECK(codePath == "unchanged");
    } else {
        FUZZ_CHECK(codePath != "unchanged" && !codePath.empty());
        FUZZ_CHECK(messagePath == codePath);
    }

    // The pre-check looked at in pieces (as while a reply is read) answers as in one pass.
    std::size_t length = 0;
    const std::size_t failedAt = PLXParseXMLResponse::FindFailedStatus(reply, length);
    FailedStatusScan scan;
    const std::size_t cut = size == 0 ? 0 : data[size - 1] * size / 256;
    scan.advance(std::string_view(reply).substr(0, cut), false);
    scan.advance(std::string_view(reply).substr(0, cut + (size - cut) / 2), false);
    scan.advance(reply, true);
    FUZZ_CHECK(scan.failedAt() == failedAt && scan.length() == length);

    // The record of one reply never leaks into the next.
    static const std::string success =
        "<Talvex_PLX><Response Status=\"Success\" ErrorCode=\"1\"/></Talvex_PLX>";
    FUZZ_CHECK(parser->Parse(success) == 0);
    FUZZ_CHECK(parser->IsApiReply());
    FUZZ_CHECK(!parser->IsHTMLResponse());
    FUZZ_CHECK(!parser->ReaderFailed() && parser->GetReadFailure().empty());
    std::string path = "unchanged";
    FUZZ_CHECK(parser->GetFirstErrorCode(path).empty() && path == "unchanged");
    return 0;
}
