#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/SaxInterfaces.h"
#include "platform/SaxText.h"
#include "platform/Seams.h"

struct XML_ParserStruct;

namespace platform {

// The version of the libexpat library in use ("2.5.0").
std::string expatVersion();

class ExpatSaxAttributes;
class ExpatSaxLocator;
struct ExpatCallbacks;

// The SAX reader, built on libexpat.
//
// parse converts the UTF-16 text to UTF-8 (a lone surrogate becomes U+FFFD) and hands it to
// expat as UTF-8 whatever an encoding declaration in the document says, so a declaration
// such as encoding="UTF-16" or "ISO-8859-1" changes nothing. parseUtf8 hands well-formed UTF-8
// text to expat as it is, with no conversion of its own; text with invalid sequences is first
// mended as a conversion to UTF-16 would (each becomes U+FFFD), so both give the same result.
// Parsing is namespace-aware: handlers get the namespace URI, the local name and the qualified name
// of every element and attribute, and prefix mappings through start/endPrefixMapping; an unbound
// prefix is a well-formedness error. Namespace declarations are not reported as attributes.
//
// A document type declaration stops the parse (SAX_E_DOCTYPE_REFUSED) before anything of it
// is read, so no entity is ever declared, expanded or loaded from outside. Comments are
// dropped; element text is reported through characters (ignorableWhitespace is never
// called without a document type).
//
// Every failure of a parse is reported once through the error handler's fatalError before
// parse returns it; the reader stops at that point. No callback is made after a handler
// returned a failure.
//
// Texts handed to the handlers live in buffers of the reader that are reused from callback
// to callback; they are valid only during the call.
//
// Reference counted: the object is destroyed when the last reference is released. The
// locator it hands out counts on its own and may outlive the reader.
class ExpatSaxReader final : public RefCounted<ISAXXMLReader, IID_ISAXXMLReader> {
  public:
    // Allocation functions handed to expat in place of malloc, realloc and free: every later
    // parse of every reader takes the suite of the seams in force (Seams::xmlMemory; tests
    // that make allocations fail set it), or expat's own allocation when there is none.
    using MemorySuite = XmlMemorySuite;

    // A new reader with one reference, owned by the caller; nullptr when memory is exhausted.
    static ExpatSaxReader* create();

    HRESULT getContentHandler(ISAXContentHandler** handler) override;
    HRESULT putContentHandler(ISAXContentHandler* handler) override;
    HRESULT getErrorHandler(ISAXErrorHandler** handler) override;
    HRESULT putErrorHandler(ISAXErrorHandler* handler) override;
    HRESULT parse(const char16_t* text, std::size_t length) override;
    HRESULT parseUtf8(const char* text, std::size_t length) override;

    // The document goes to expat in pieces of at most this many bytes (1 GiB unless set,
    // and never more); tests feed it in small pieces to check that piece borders change
    // nothing. Zero is taken as 1.
    void setChunkSizeForTesting(std::size_t bytes);
    // Bytes of the reader's own text buffers held between parses.
    std::size_t retainedTextBytesForTesting() const;

    ExpatSaxReader(const ExpatSaxReader&) = delete;
    ExpatSaxReader& operator=(const ExpatSaxReader&) = delete;

  private:
    friend struct ExpatCallbacks;
    friend class ExpatSaxAttributes;

    ExpatSaxReader();
    ~ExpatSaxReader() override;

    // One parse of the UTF-16 source, or of utf8 when it is not null (well-formed UTF-8).
    HRESULT parseDocument(std::u16string_view source, const std::string_view* utf8);
    // Set-up of one parse: state, the UTF-8 document in documentText when convert (pieces then
    // views it), a configured parser with the locator attached, putDocumentLocator and
    // startDocument. S_OK, or E_OUTOFMEMORY when the text or the parser could not be made.
    HRESULT startParse(std::u16string_view source, bool convert, std::string_view& pieces);
    // Feeds the document to expat (direct: in one piece into its buffer, else pieces of
    // chunkSize) and calls endDocument after a complete parse. False when expat failed.
    bool feed(std::u16string_view source, const std::string_view* utf8, std::size_t bytes,
              bool direct, std::string_view pieces);
    // The parse's result, with the failure's text in message (nullptr for none). Allocates
    // nothing: a parse that ran out of memory must still end (and leave the reader usable).
    HRESULT outcome(bool ok, const char16_t*& message);
    // A failure goes to the error handler's fatalError ("out of memory" without a text).
    void reportFailure(HRESULT result, const char16_t* message);
    // Keeps or frees the parser and trims the buffers after a parse of `bytes` bytes.
    void endParse(std::size_t bytes);
    // Frees the parser of the last parse, if kept; with keepPosition the locator first takes
    // its end position from it.
    void releaseFinishedParser(bool keepPosition);
    // Stops the parse with `result` when it is a failure; returns true when stopped.
    bool check(HRESULT result);
    void stop(HRESULT result, const char16_t* message);

    ComPtr<ISAXContentHandler> contentHandler;
    ComPtr<ISAXErrorHandler> errorHandler;
    ComPtr<ExpatSaxLocator> locator;
    std::unique_ptr<ExpatSaxAttributes> attributes;
    XML_ParserStruct* parser = nullptr;  // only during parse
    // The parser of the last parse, kept so that the locator can still answer its end
    // position without working it out at every parse.
    XML_ParserStruct* finishedParser = nullptr;
    bool parsing = false;
    bool stopped = false;
    HRESULT stopResult = S_OK;
    const char16_t* stopMessage = nullptr;
    // expat's text of the last failure, as UTF-16 (its texts are short and ASCII).
    char16_t expatMessage[128] = {};
    std::size_t chunkSize = std::size_t{1} << 30;

    // The document as UTF-8 when it goes to expat in several pieces, kept from parse to parse
    // unless it was large.
    std::string documentText;
    // Reused conversion buffers for the texts of one callback.
    Utf16Buffer uriText;
    Utf16Buffer localText;
    Utf16Buffer qNameText;
    Utf16Buffer dataText;
    Utf16Buffer dataText2;
};

}  // namespace platform
