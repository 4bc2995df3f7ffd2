#include "session/HTTPSession.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "platform/Utf.h"
#include "protocol/PLXSession.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/Seams.h"
#include "tests/support/TempDir.h"
#include "zebtext/zebtext.h"

// The protocol session never raises, so this test reaches the session's guard for raised
// errors through the send of the seams its settings carry: while `failPosts` is set, the
// send raises std::bad_alloc; otherwise the real post runs.

namespace {

bool failPosts = false;

// Settings whose sessions send through the raising post.
PLX::ConnectionSettings raisingPost() {
    return plxtest::settingsWith([](platform::Seams& seams) {
        seams.post = [](PLX::PLXSession& session, const std::string& request) {
            if (failPosts) {
                throw std::bad_alloc();
            }
            return session.post(request);
        };
    });
}

const std::string kOk = "<Talvex_PLX><Response Status=\"Success\"/></Talvex_PLX>";

TEST(HTTPSessionRaisedErrorTest, RaisedErrorGivesMessage333AndKeepsThePreviousReply) {
    _setTextMsg(333, "Request to %s failed.");
    plxtest::TempDir dir;
    plxtest::LoopbackServer server(plxtest::reply(plxtest::httpOk(kOk)));
    const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/plx";
    HTTPSession session(address.c_str(), "u", "p", false, false, raisingPost());
    ASSERT_TRUE(session.startExchangeLog(dir.file("x.log"), false));

    ASSERT_TRUE(session.executeRequest(std::string("<A/>")));
    EXPECT_EQ(session.getResponseText(), kOk);

    failPosts = true;
    EXPECT_FALSE(session.executeRequest(std::string("<B/>")));
    failPosts = false;

    const std::string expected =
        "Request to " + platform::utf16ToUtf8(session.getServiceUrl()) + " failed.";
    EXPECT_EQ(session.getErrorText(), expected);
    EXPECT_EQ(session.getFailureKind(), PLX::FailureKind::OutOfMemory);
    // No reply arrived, so the previous one stays; the log records the failure text.
    EXPECT_EQ(session.getResponseText(), kOk);
    const std::string log = dir.read("x.log");
    EXPECT_NE(log.find("<ZEB_Request><TALVEX_PLX VERSION='1.0'><B/></TALVEX_PLX></ZEB_Request>\n"
                       "<ZEB_Response>\n" +
                       expected + "\n</ZEB_Response>\n"),
              std::string::npos)
        << log;

    // The session goes on working.
    EXPECT_TRUE(session.executeRequest(std::string("<C/>")));
    EXPECT_EQ(session.getErrorText(), "");
    EXPECT_EQ(session.getFailureKind(), PLX::FailureKind::None);
    _setTextMsg(333, nullptr);
}

}  // namespace
