#pragma once

#include <string>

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
    // reported a malformed document. Empties the previous reply's record first.
    int Parse(const std::string& reply);
    bool IsHTMLResponse() const;
    // Code (or message) of the first error entry of the first failed response, or empty;
    // elementPath receives that entry's path and is left unchanged when there is none.
    std::string GetFirstErrorCode(std::string& elementPath) const;
    std::string GetFirstErrorMessage(std::string& elementPath) const;

    // The pre-check: true when some "Status=" is not followed by "\"Success\"".
    static bool HasFailedStatus(const std::string& text);

    const PlxParseXmlResponseCh& contentHandlerForTesting() const { return *contentHandler; }

  private:
    std::string serverText;
    bool parseRan = false;
    ISAXXMLReader* reader = nullptr;
    PlxParseXmlResponseCh* contentHandler = nullptr;
    PlxParseXmlResponseEh* errorHandler = nullptr;
};
