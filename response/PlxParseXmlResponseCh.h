#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "response/ErrorNode.h"
#include "response/SAXContentHandlerImpl.h"

// The content handler of the response parser. It follows the dotted path of local element
// names ("Talvex_PLX.Response.Error"), recognises the reply vocabulary and keeps the
// response record of the reply: which responses failed, their error entries and notes, the
// HTML mark, the batch status id and the API version. Only element starts and their
// attributes are read; element text is not recorded. All comparisons are exact and
// case-sensitive on the UTF-8 bytes.
//
// Owned by PLXParseXMLResponse, which empties the record (ResetRecord) before every reply.
// One document at a time, on the thread that runs the reader.
class PlxParseXmlResponseCh : public SAXContentHandlerImpl {
  public:
    // GetFirstFailedResponse when no response failed.
    static constexpr std::uint32_t kNoFailedResponse = 0xFFFFFFFFu;
    // Every error entry keeps its whole element path, so nested error elements would make
    // the record grow with the square of their depth (a 340 KiB reply needed 420 MiB). The
    // paths held by one reply's entries stay below this many bytes; the entry that would
    // pass it is not recorded and stops the parse, keeping the entries before it.
    static constexpr std::size_t kPathBytesLimit = std::size_t{64} << 20;
    // ResetRecord keeps up to this many emptied entries, each holding at most
    // kKeptSpareTextBytes of text storage, for the next replies to reuse (some MiB at most,
    // left by the largest failed reply so far).
    static constexpr std::size_t kKeptSpareEntries = std::size_t{16} << 10;
    static constexpr std::size_t kKeptSpareTextBytes = 256;

    PlxParseXmlResponseCh();
    // Releases the locator held.
    ~PlxParseXmlResponseCh() override;

    // Holds one reference to the given locator (releasing the one held before).
    HRESULT putDocumentLocator(ISAXLocator* locator) override;
    // Empties the element path and the failed-response mark.
    HRESULT startDocument() override;
    // Records what the element and its attributes say, once all of them are read: a failing
    // "Status" of a response makes its error attributes count in whatever order they come.
    // Returns the result of the last
    // getLocalName/getValue call made on the attributes (S_OK without attributes), so a
    // failing attribute object stops the reader; E_OUTOFMEMORY instead when the element's
    // error entry would take the element paths held by the record past kPathBytesLimit.
    HRESULT startElement(const char16_t* uri, int uriLength, const char16_t* localName,
                         int localNameLength, const char16_t* qName, int qNameLength,
                         ISAXAttributes* attributes) override;
    HRESULT endElement(const char16_t* uri, int uriLength, const char16_t* localName,
                       int localNameLength, const char16_t* qName, int qNameLength) override;
    // Traced only; nothing is recorded.
    HRESULT characters(const char16_t* text, int length) override;

    // Empties the record for a new reply: ordinal 0, no failed responses, entries or notes,
    // not HTML. The batch status id and the version are kept.
    void ResetRecord();

    std::size_t GetFailedResponseCount() const { return failedResponses.size(); }
    // The first failed response's ordinal, or kNoFailedResponse.
    std::uint32_t GetFirstFailedResponse() const;
    // A copy of the first entry (in document order) recorded under `ordinal`, or the
    // placeholder node.
    ErrorNode GetErrorNode(std::uint32_t ordinal) const;
    bool IsHTML() const { return htmlReply; }
    // True when kPathBytesLimit refused an entry of this reply (the parse stopped there).
    bool IsRecordCut() const { return recordCut; }

    const std::vector<std::uint32_t>& GetFailedResponses() const { return failedResponses; }
    const std::multimap<std::uint32_t, ErrorNode>& GetErrorEntries() const { return errorEntries; }
    // Text 329 filled with the message of each error element that had no error code.
    const std::multimap<std::uint32_t, std::string>& GetErrorNotes() const { return errorNotes; }
    const std::string& GetBatchStatusId() const { return batchStatusId; }
    const std::string& GetPLXVersion() const { return plxVersion; }
    const std::string& GetElementPath() const { return elementPath; }
    bool IsInFailedResponse() const { return inFailedResponse; }

    // Lists that receive the "SievelistQueryName" and "VisibilityCode" values of
    // "Talvex_PLX.Response.SievelistQuery" elements; nullptr (the default) records nothing.
    // The lists are the caller's and must outlive their attachment.
    void AttachSievelistLists(std::vector<std::string>* queryNames,
                              std::vector<std::string>* visibilityCodes);

    // `length` UTF-16 code units as UTF-8, checked by a round trip: when encoding, decoding
    // and encoding again does not give the same bytes (only a lone surrogate does that), the
    // result is the first encoding's bytes read as Windows-1252. Empty for a null text or a
    // length of 0 or less.
    static std::string ToUTF8(const char16_t* text, int length);

    // Removes `name` (and the "." before it) from the end of the element path. True.
    bool StripLocalName(const std::string& name);

  private:
    // Where an element stands in the reply vocabulary, by its whole path.
    enum class Place { Other, Root, Html, Response, Error, DetailError, BatchStatus, Sievelist };
    // The error attributes collected from one element of a failed response.
    struct ErrorFields {
        // Valid during the element's startElement: the reader's own texts, or the kept
        // conversions below.
        std::string_view errorCode;
        std::string_view message;
        std::string_view propertyName;
        std::string_view propertyValue;
        // Storage for the texts converted from UTF-16.
        std::string keptErrorCode;
        std::string keptMessage;
        std::string keptPropertyName;
        std::string keptPropertyValue;
    };

    // Appends the name (and a "." before it) to the path and notes where the path starts to
    // contain the detail-error pattern.
    void pushName(const char16_t* name, int length);
    // Cuts the last name, of nameBytes UTF-8 bytes, and the "." before it from the path.
    void stripBytes(std::size_t nameBytes);
    // The place of the element the path ends in.
    Place locate() const;
    // Reads every attribute in order; the result of the last getLocalName/getValue call.
    HRESULT readAttributes(Place place, ISAXAttributes* attributes, ErrorFields& fields);
    // What one attribute (name and value as given by the reader, both UTF-16 or both the
    // reader's UTF-8) means at this place.
    template <typename View>
    void readAttribute(Place place, View name, View value, ErrorFields& fields);
    // The element's entry (with an error code) or note (with a message only). False when the
    // entry was refused by kPathBytesLimit.
    bool recordError(const ErrorFields& fields);

    // The response record.
    std::uint32_t responseOrdinal = 0;
    std::vector<std::uint32_t> failedResponses;
    std::multimap<std::uint32_t, ErrorNode> errorEntries;
    // Entries of earlier replies, reused by later ones so that a warm handler does not
    // allocate per error element; bounded by kKeptSpareEntries and kKeptSpareTextBytes.
    std::vector<std::multimap<std::uint32_t, ErrorNode>::node_type> spareEntries;
    std::size_t entryPathBytes = 0;  // sum of the element paths of errorEntries
    std::multimap<std::uint32_t, std::string> errorNotes;
    bool htmlReply = false;
    bool recordCut = false;
    std::string batchStatusId;
    std::string plxVersion;

    ComPtr<ISAXLocator> locator;
    std::string elementPath;
    bool inFailedResponse = false;
    // Path length from which on the path contains the detail-error pattern; npos while it
    // does not. Spares searching the whole path at every element of a deep document.
    std::size_t detailErrorsFrom = std::string::npos;

    std::vector<std::string>* sievelistQueryNames = nullptr;
    std::vector<std::string>* sievelistVisibilityCodes = nullptr;
};
