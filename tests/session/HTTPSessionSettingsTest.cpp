// Connection settings reaching the connection through the session, and what the session tells
// about a failure.
#include "session/HTTPSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "protocol/PLXSession.h"
#include "tests/support/LoopbackServer.h"

namespace {

using namespace std::chrono_literals;
using plxtest::LoopbackServer;
using plxtest::Script;

std::string addressOf(const LoopbackServer& server) {
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/plx";
}

}  // namespace

TEST(HTTPSessionSettingsTest, TimeoutReachesEveryWaitOfTheExchange) {
    LoopbackServer server(Script().readRequest().sleep(20s).close());
    PLX::ConnectionSettings settings;
    ASSERT_TRUE(settings.set("timeout", "1"));
    HTTPSession byConstructor(addressOf(server).c_str(), "u", "p", false, false, settings);
    HTTPSession bySetter(addressOf(server).c_str(), "u", "p", false, false);
    std::string why;
    ASSERT_TRUE(bySetter.setConnectionSetting("timeout", "2", &why)) << why;
    EXPECT_EQ(bySetter.getConnectionSettings().timeoutSeconds, 2);

    for (HTTPSession* session : {&byConstructor, &bySetter}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(session->executeRequest(u"<R/>"));
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(session->getResponseText(), PLX::kExchangeTimedOutText);
        EXPECT_GE(waited, 900ms);
        EXPECT_LT(waited, 12s);
    }
}

TEST(HTTPSessionSettingsTest, BadSettingChangesNothing) {
    HTTPSession session("127.0.0.1:1", "u", "p", false, false);
    std::string why;
    EXPECT_FALSE(session.setConnectionSetting("timeout", "0", &why));
    EXPECT_EQ(why, "timeout: '0' is not a whole number from 1 to 3599");
    EXPECT_FALSE(session.setConnectionSetting("colour", "red", &why));
    EXPECT_EQ(why, "unknown setting 'colour'");
    EXPECT_EQ(session.getConnectionSettings().timeoutSeconds, 30);
}
