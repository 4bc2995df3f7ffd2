#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "../platform/Export.h"

class ISAXXMLReader;
class PlxParseXmlResponseCh;
class PlxParseXmlResponseEh;

// Reads API replies: runs the SAX reader over a reply only when some status attribute in it is
// not "Success" (or its prolog holds a document type declaration), and answers whether the
// reply is an HTML page, whether it is an API reply by its start and its end, whether the
// reader could read it whole, and what the first error of the first failed response is. One
// object serves one session, on one thread at a time.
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
    // False when no element starts the last reply after its prolog (empty, white space, plain
    // text, text before the first element).
    bool HasElement() const { return replyRoot != ReplyRoot::None; }
    // True when the last reply is an API reply by its start and its end (see ReplyShape): its
    // root element is "Talvex_PLX" and ends the reply, and its prolog holds no document type
    // declaration. Says nothing of the text between; ReaderFailed does where the reader ran.
    bool IsApiReply() const {
        return replyRoot == ReplyRoot::Api && rootEnded && !prologDeclaration;
    }
    // The root element of the last reply is "Talvex_PLX" (any prefix).
    bool HasApiRoot() const { return replyRoot == ReplyRoot::Api; }
    // The last reply's root element as written (prefix included), cut to its first 200
    // bytes; empty when HasElement is false.
    const std::string& GetRootName() const { return rootName; }
    // The last reply ends with its root element (its end tag, or the root is empty).
    bool IsRootEnded() const { return rootEnded; }
    // True when the reader ran over the last reply and could not read it whole (not
    // well-formed, cut, a document type declaration, a bound of the
    // content handler). What was recorded before it stopped stays readable.
    bool ReaderFailed() const { return readerFailed; }
    // Why the reader could not read the last reply, in its own words with the position
    // ("unclosed token at line 1, column 40"); empty when ReaderFailed is false.
    const std::string& GetReadFailure() const { return readFailure; }
    // Failed responses the reader recorded in the last reply, also where it then stopped.
    std::size_t GetFailedResponseCount() const;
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
    // white space, processing instructions (the XML declaration among them), comments and
    // declarations (a document type declaration with its internal subset). Api for
    // "Talvex_PLX" and Html for "html" in any letter case, each with any namespace prefix;
    // None when no element start ("<" and a name) comes there.
    enum class ReplyRoot { None, Element, Html, Api };
    // What a look at the start and the end of a reply finds. It reads the prolog, the root's
    // start tag and the last bytes, nothing between: its cost does not grow with the reply.
    struct ReplyShape {
        ReplyRoot root = ReplyRoot::None;
        std::string_view rootName;  // the root's name as written, prefix included
        // The prolog holds a declaration other than a comment ("<!DOCTYPE ...>").
        bool prologDeclaration = false;
        // The reply ends with the root's end tag, or the root is an empty element ("/>") that
        // ends it; XML white space may follow either.
        bool rootEnded = false;
    };
    static ReplyShape LookAtReply(std::string_view text);
    static ReplyRoot FindReplyRoot(std::string_view text) { return LookAtReply(text).root; }
    // The root element's local name of an API reply.
    static constexpr std::string_view kRootName = "Talvex_PLX";

    const PlxParseXmlResponseCh& contentHandlerForTesting() const { return *contentHandler; }

  private:
    std::string serverText;
    bool parseRan = false;
    bool readerFailed = false;
    ReplyRoot replyRoot = ReplyRoot::None;
    bool rootEnded = false;
    bool prologDeclaration = false;
    std::string rootName;
    std::string readFailure;
    ISAXXMLReader* reader = nullptr;
    PlxParseXmlResponseCh* contentHandler = nullptr;
    PlxParseXmlResponseEh* errorHandler = nullptr;
};
