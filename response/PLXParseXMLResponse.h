#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/Export.h"

class ISAXXMLReader;
class PlxParseXmlResponseCh;
class PlxParseXmlResponseEh;

// Reads API replies: runs the SAX reader over a reply only when some status attribute in it is
// not "Success", and answers whether the reply is an HTML page, whether it holds an element at
// all, whether the reader could read it whole, and what the first error of the first failed
// response is. One object serves one session, on one thread at a time.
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
    // could not read the reply whole. Empties the previous reply's record and answers first.
    // The text is only read during the call. Throws std::bad_alloc when memory ran out before
    // the reply was read to its end (the record would miss what came after, and a refused
    // reply could pass for an accepted one).
    int Parse(std::string_view reply);
    // Parse for a caller that has run the pre-check already: hasFailedStatus must be
    // HasFailedStatus(reply). Saves a pass over a large reply.
    int Parse(std::string_view reply, bool hasFailedStatus);
    // True when the last reply's root element is "html" in any letter case (found by a look at
    // the start of the reply, whether or not the reader ran), or the reader reached a root
    // element "HTML".
    bool IsHTMLResponse() const;
    // False when the last reply holds no element at all (empty, white space, plain text).
    bool HasElement() const { return replyRoot != ReplyRoot::None; }
    // True when the reader ran over the last reply and could not read it whole (not
    // well-formed, cut, a document type declaration, a bound of the
    // content handler). What was recorded before it stopped stays readable.
    bool ReaderFailed() const { return readerFailed; }
    // Why the reader could not read the last reply, in its own words with the position
    // ("unclosed token at line 1, column 40"); empty when ReaderFailed is false.
    const std::string& GetReadFailure() const { return readFailure; }
    // Code (or message) of the first error entry of the first failed response, or empty;
    // elementPath receives that entry's path and is left unchanged when there is none.
    std::string GetFirstErrorCode(std::string& elementPath) const;
    std::string GetFirstErrorMessage(std::string& elementPath) const;

    // The element path of a response element: the path GetFirstErrorCode gives for an error
    // carried by the response element itself.
    static constexpr std::string_view kResponsePath = "Talvex_PLX.Response";

    // The pre-check: true when some "Status" followed by optional white space and "=" (as
    // XML reads an attribute) is not followed by optional white space and "Success" in
    // double or single quotes. Exact and case-sensitive on the bytes.
    static bool HasFailedStatus(std::string_view text);
    // The pre-check and the search for a reply's first zero byte in one pass: length
    // receives the position of that byte (text's size when there is none). Returns the
    // position of the first failed status (as above) in text cut there, or
    // std::string_view::npos.
    static std::size_t FindFailedStatus(std::string_view text, std::size_t& length);

    // The root element as a look at the start of a reply finds it: after a byte-order mark,
    // white space, processing instructions, comments and a document type declaration. None
    // when the reply holds no element start ("<" and a name) anywhere.
    enum class ReplyRoot { None, Element, Html };
    static ReplyRoot FindReplyRoot(std::string_view text);

    const PlxParseXmlResponseCh& contentHandlerForTesting() const { return *contentHandler; }

  private:
    std::string serverText;
    bool parseRan = false;
    bool readerFailed = false;
    ReplyRoot replyRoot = ReplyRoot::None;
    std::string readFailure;
    ISAXXMLReader* reader = nullptr;
    PlxParseXmlResponseCh* contentHandler = nullptr;
    PlxParseXmlResponseEh* errorHandler = nullptr;
};
