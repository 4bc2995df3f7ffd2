/*
 * Checks the handler an XML reader reports parse errors to, first alone and then attached to a
 * reader. Alone, it is asked for interfaces, reference counted and sent reports directly.
 * Attached, it sits behind a counting subclass while the reader parses a truncated reply, and a
 * message box sink and captured output streams show whether anything reaches the user.
 */
#include "response/PlxParseXmlResponseEh.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/ExpatSaxReader.h"
#include "response/PlxParseXmlResponseCh.h"
#include "zebtext/zebtext.h"

namespace {

constexpr IID kUnknownIid = {
    0x12345678, 0x1234, 0x1234, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}};

TEST(PlxParseXmlResponseEhTest, QueryInterfaceAnswersForItsOwnInterfacesOnly) {
    const struct {
        IID iid;
        bool known;
    } ids[] = {
        {IID_IUnknown, true},       {IID_ISAXErrorHandler, true}, {IID_ISAXContentHandler, false},
        {IID_ISAXXMLReader, false}, {IID_ISAXLocator, false},     {kUnknownIid, false}};
    PlxParseXmlResponseEh handler;
    for (std::size_t i = 0; i < std::size(ids); ++i) {
        // The non-null start value means that the null expected for an unsupported interface has
        // to be written by QueryInterface itself.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(handler.QueryInterface(ids[i].iid, &out), ids[i].known ? S_OK : E_NOINTERFACE)
            << "case " << i;
        EXPECT_EQ(out, ids[i].known ? static_cast<void*>(static_cast<ISAXErrorHandler*>(&handler))
                                    : nullptr)
            << "case " << i;
    }
}

TEST(PlxParseXmlResponseEhTest, ReferenceCountingCountsNothingAndNeverDestroys) {
    auto handler = std::make_unique<PlxParseXmlResponseEh>();
    for (int i = 0; i < 1000; ++i) {
        // Release comes before any AddRef, and each round releases twice for one AddRef, so a
        // handler that really counted would run out of references and could delete an object the
        // unique_ptr still owns.
        EXPECT_EQ(handler->Release(), 0u);
        EXPECT_EQ(handler->AddRef(), 0u);
        EXPECT_EQ(handler->Release(), 0u);
    }
    EXPECT_EQ(handler->fatalError(nullptr, u"still here", E_FAIL), S_OK);
}

// Counts the reports it passes on to the real handler.
class CountingEh final : public PlxParseXmlResponseEh {
  public:
    int fatal = 0;
    // Starts as a failure, so the S_OK checked at the end has to come from a call.
    HRESULT lastResult = E_FAIL;
    HRESULT fatalError(ISAXLocator* locator, const char16_t* message, HRESULT code) override {
        ++fatal;
        lastResult = PlxParseXmlResponseEh::fatalError(locator, message, code);
        return lastResult;
    }
};

void recordBox(const char16_t*, const char16_t*, uint32_t, int32_t, void* user) {
    ++*static_cast<int*>(user);
}

// A reply cut off in the middle: one fatalError, answered with success; the parse still
// fails, and nothing reaches the user.
TEST(PlxParseXmlResponseEhTest, CutOffReplyIsReportedSilently) {
    int boxes = 0;
    _setMessageBoxSink(&recordBox, &boxes);
    PlxParseXmlResponseCh content;
    CountingEh errors;
    platform::ExpatSaxReader* reader = platform::ExpatSaxReader::create();
    reader->putContentHandler(&content);
    reader->putErrorHandler(&errors);
    // These are 52 characters with both elements left open, so the input ends at column 53, the
    // position in the expected message.
    const std::u16string reply = u"<Talvex_PLX><Response Status=\"Failed\" ErrorCode=\"1\">";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const HRESULT hr = reader->parse(reply.data(), reply.size());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    reader->Release();
    // The sink was given the address of a local, so it is removed before the test returns. The
    // checks above are EXPECTs, which carry on after a failure and cannot skip this.
    _setMessageBoxSink(nullptr, nullptr);
    EXPECT_NE(hr, S_OK);
    EXPECT_EQ(errors.fatal, 1);
    EXPECT_EQ(errors.lastResult, S_OK);
    EXPECT_EQ(errors.GetFatalError(), "no element found at line 1, column 53");
    EXPECT_EQ(boxes, 0);
}

TEST(PlxParseXmlResponseEhTest, EveryReportIsAcceptedOnlyTheFatalOneKept) {
    PlxParseXmlResponseEh h;
    ISAXErrorHandler& i = h;
    EXPECT_EQ(i.error(nullptr, u"e", E_FAIL), S_OK);
    EXPECT_EQ(h.GetFatalError(), "");
    EXPECT_EQ(i.fatalError(nullptr, u"f\u00e9", SAX_E_NOT_WELL_FORMED), S_OK);
    EXPECT_EQ(h.GetFatalError(), "f\xc3\xa9");
    EXPECT_EQ(i.ignorableWarning(nullptr, u"w", S_FALSE), S_OK);
    EXPECT_EQ(h.GetFatalError(), "f\xc3\xa9");
    // A null message is stored as "error" and replaces the text kept from the earlier fatal
    // report.
    EXPECT_EQ(i.fatalError(nullptr, nullptr, E_FAIL), S_OK);
    EXPECT_EQ(h.GetFatalError(), "error");
    h.Reset();
    EXPECT_EQ(h.GetFatalError(), "");
}

}  // namespace
