/*
 * Checks that PLX::openConnection chooses the connection class from the URL's scheme and gives
 * null for a URL it can't serve. A second test takes the returned base pointer through a whole
 * exchange with a loopback server, once plain and once over TLS, in the order connect, send, read,
 * parse, close.
 */
#include "transport/URLConnection.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/LoopbackServer.h"
#include "tests/support/TestCaEnvironment.h"
#include "transport/HTTPSURLConnection.h"
#include "transport/HTTPURLConnection.h"
#include "transport/URL.h"

using namespace std::chrono_literals;
using plxtest::LoopbackServer;

TEST(ConnectionFactoryTest, PicksTheClassByTheUrlKind) {
    struct Case {
        const char* text;
        int kind;  // 0 plain, 1 TLS, 2 none
        // The scheme's default when the URL names no port, so https gives 443 while ":8443"
        // overrides it; 0 for the two URLs that get no connection.
        int port;
    } cases[] = {{"http://localhost/plx", 0, 80},
                 {"https://localhost/plx", 1, 443},
                 {"https://localhost:8443/plx", 1, 8443},
                 {"ftp://localhost/plx", 2, 0},
                 {"localhost/plx", 2, 0}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        PLX::URL url(cases[i].text);
        EXPECT_EQ(url.getPort(), cases[i].port) << "case " << i;
        std::unique_ptr<PLX::URLConnection> c(PLX::openConnection(url));
        switch (cases[i].kind) {
            case 0:
                // A dynamic_cast of a null pointer gives null, so this also fails when the factory
                // returned nothing.
                EXPECT_NE(dynamic_cast<PLX::HTTPURLConnection*>(c.get()), nullptr) << "case " << i;
                break;
            case 1:
                EXPECT_NE(dynamic_cast<PLX::HTTPSURLConnection*>(c.get()), nullptr) << "case " << i;
                break;
            default:
                EXPECT_EQ(c, nullptr) << "case " << i;
        }
    }
}

TEST(ConnectionFactoryTest, ConnectionsServeAnExchangeThroughTheBase) {
    const std::string response = plxtest::httpOk("via base");
    for (auto mode : {LoopbackServer::Mode::Plain, LoopbackServer::Mode::Tls}) {
        LoopbackServer server(plxtest::reply(response), mode);
        PLX::URL url(server.url());
        std::unique_ptr<PLX::URLConnection> c(PLX::openConnection(url));
        ASSERT_NE(c, nullptr);
        c->setMethod("POST");
        c->setVersion("1.1");
        // Set by hand to match the three bytes of "abc" below.
        c->setHeader("Content-Length", "3");
        c->setContent("abc");
        c->setTimeoutSeconds(5);
        ASSERT_EQ(c->connect(), 0);
        EXPECT_GT(c->sendRequest(), 0);
        std::string text;
        // The count covers the whole raw response, head included; only parseResponse separates out
        // the body that getContent returns.
        EXPECT_EQ(c->readResponse(text), static_cast<long long>(response.size()));
        EXPECT_EQ(c->parseResponse(text), 0);
        EXPECT_EQ(c->getContent(), "via base");
        EXPECT_EQ(c->close(), 0);
    }  // destroyed through the base's virtual destructor
}
