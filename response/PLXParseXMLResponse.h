#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/Export.h"

class ISAXXMLReader;
class PlxParseXmlResponseCh;
class PlxParseXmlResponseEh;

// Reads API replies: runs the SAX reader over a reply only when some "Status=" in it is not
// "Success", and answers whether the reply is an HTML page and what the first error of the
// first failed response is. One object serves one session, on one thread at a time.
class PLX_API PLXParseXMLResponse {
  public:
    // serverText is kept for the object's life (the session passes its service address).
    // Throws PLXError("Response DOM is NULL") when the reader or its handlers cannot be set
    // up; when the reader itself cannot be created, message 565 is shown in a message box
    // first.
    explicit PLXParseXMLResponse(const std::string& serverText);
    ~PLXParseXMLResponse();
    PLXParseXMLResponse(const PLXParseXMLResponse&) = delete;
    PLXParseXMLResponse& operator=(const PLXParseXMLResponse&) = delete;

    // Number of failed responses in the reply (UTF-8), or 0 when the reader did not run or
    // reported a malformed document. Empties the previous reply's record first. The text
    // is only read during the call. Throws std::bad_alloc when memory ran out before the
    // reply was read to its end (the record would miss what came after, and a refused reply
    // could pass for an accepted one).
    int Parse(std::string_view reply);
    // Parse for a caller that has run the pre-check already: hasFailedStatus must be
    // HasFailedStatus(reply). Saves a pass over a large reply.
    int Parse(std::string_view reply, bool hasFailedStatus);
    bool IsHTMLResponse() const;
    // Code (or message) of the first error entry of the first failed response, or empty;
    // elementPath receives that entry's path and is left unchanged when there is none.
    std::string GetFirstErrorCode(std::string& elementPath) const;
    std::string GetFirstErrorMessage(std::string& elementPath) const;

    // The pre-check: true when some "Status=" is not followed by "\"Success\"".
    static bool HasFailedStatus(std::string_view text);
    // The pre-check and the search for a reply's first zero byte in one pass: length
    // receives the position of that byte (text's size when there is none). Returns the
    // position of the first "Status=" before it that is not followed, in text cut there, by
    // "\"Success\"", or std::string_view::npos.
    static std::size_t FindFailedStatus(std::string_view text, std::size_t& length);

    const PlxParseXmlResponseCh& contentHandlerForTesting() const { return *contentHandler; }

  private:
    std::string serverText;
    bool parseRan = false;
    ISAXXMLReader* reader = nullptr;
    PlxParseXmlResponseCh* contentHandler = nullptr;
    PlxParseXmlResponseEh* errorHandler = nullptr;
};
