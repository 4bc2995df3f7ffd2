/*
 * Checks the do-nothing base for SAX content handlers: which interfaces it hands out, that
 * reference counting leaves its lifetime alone, and that its callbacks all report success. The
 * interface check also runs on a derived response handler, since a subclass must not change those
 * answers.
 */
#include "response/SAXContentHandlerImpl.h"

#include <gtest/gtest.h>

#include <memory>

#include "response/PlxParseXmlResponseCh.h"

namespace {

constexpr IID kUnknownIid = {
    0x12345678, 0x1234, 0x1234, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}};

// The base and a class derived from it answer QueryInterface alike.
TEST(SAXContentHandlerImplTest, QueryInterfaceAnswersForItsOwnInterfacesOnly) {
    const struct {
        IID iid;
        bool known;
    } ids[] = {{IID_IUnknown, true},          {IID_ISAXContentHandler, true},
               {IID_ISAXErrorHandler, false}, {IID_ISAXXMLReader, false},
               {IID_ISAXLocator, false},      {IID_ISAXAttributes, false},
               {kUnknownIid, false}};
    // Both objects are held by base pointer, so the same loop and the same expected answers serve
    // for each.
    std::unique_ptr<SAXContentHandlerImpl> objects[] = {std::make_unique<SAXContentHandlerImpl>(),
                                                        std::make_unique<PlxParseXmlResponseCh>()};
    for (auto& object : objects) {
        for (std::size_t i = 0; i < std::size(ids); ++i) {
            void* out = reinterpret_cast<void*>(1);
            const HRESULT hr = object->QueryInterface(ids[i].iid, &out);
            EXPECT_EQ(hr, ids[i].known ? S_OK : E_NOINTERFACE) << "case " << i;
            // IUnknown and ISAXContentHandler must both give the address of the ISAXContentHandler
            // part, because a caller casts the void pointer straight back to that interface.
            EXPECT_EQ(out, ids[i].known
                               ? static_cast<void*>(static_cast<ISAXContentHandler*>(object.get()))
                               : nullptr)
                << "case " << i;
        }
    }
}

TEST(SAXContentHandlerImplTest, ReferenceCountingCountsNothingAndNeverDestroys) {
    auto handler = std::make_unique<SAXContentHandlerImpl>();
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(handler->AddRef(), 0u);
        // Two releases against one AddRef leave a real count below where it began after the first
        // round; the unique_ptr alone decides when the object dies.
        EXPECT_EQ(handler->Release(), 0u);
        EXPECT_EQ(handler->Release(), 0u);
    }
    // Still alive and usable (the sanitizer build would report a use after free).
    EXPECT_EQ(handler->startDocument(), S_OK);
}

TEST(SAXContentHandlerImplTest, EveryOperationSucceedsDoingNothing) {
    SAXContentHandlerImpl h;
    // Calls go through the interface, as a reader would make them, so the overrides are reached by
    // virtual dispatch.
    ISAXContentHandler& i = h;
    EXPECT_EQ(i.putDocumentLocator(nullptr), S_OK);
    EXPECT_EQ(i.startDocument(), S_OK);
    EXPECT_EQ(i.endDocument(), S_OK);
    EXPECT_EQ(i.startPrefixMapping(u"p", 1, u"urn:x", 5), S_OK);
    EXPECT_EQ(i.endPrefixMapping(u"p", 1), S_OK);
    // Strings come as pointer and length pairs, and the null attribute list must be accepted
    // because the base never needs to look at it.
    EXPECT_EQ(i.startElement(u"", 0, u"a", 1, u"a", 1, nullptr), S_OK);
    EXPECT_EQ(i.endElement(u"", 0, u"a", 1, u"a", 1), S_OK);
    EXPECT_EQ(i.characters(u"text", 4), S_OK);
    EXPECT_EQ(i.ignorableWhitespace(u" ", 1), S_OK);
    EXPECT_EQ(i.processingInstruction(u"t", 1, u"d", 1), S_OK);
    EXPECT_EQ(i.skippedEntity(u"e", 1), S_OK);
}

}  // namespace
