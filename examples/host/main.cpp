// A host of the C++ API: logs on to the server (argument 1, default 127.0.0.1:8080) as "plx"
// with the password in PLX_PASSWORD, reads a customer and logs off.
#include <plxclient/platform/PLXError.h>
#include <plxclient/session/HTTPSession.h>

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    const char* server = argc > 1 ? argv[1] : "127.0.0.1:8080";
    const char* password = std::getenv("PLX_PASSWORD");
    try {
        // Server, user, password, HTTPS, logon mode.
        HTTPSession session(server, "plx", password ? password : "", false, true);
        session.startExchangeLog("exchange.log", false);  // passwords appear as "********"
        if (!session.executeRequest(std::string("<Request Object='System' Action='Logon'/>"))) {
            std::cerr << session.getErrorText() << "\n";  // the logon was refused
            return 1;
        }
        if (!session.executeRequest(std::string("<Request Object='Customer' Action='Read'/>"))) {
            std::cerr << session.getErrorText() << "\n";
            return 1;
        }
        std::cout << session.getResponseText() << "\n";
    } catch (const PLXError& e) {  // only construction throws
        std::cerr << e.what() << "\n";
        return 2;
    }
    return 0;
}  // the session logs off when it goes
