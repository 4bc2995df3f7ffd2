// The C++ API from the installed headers: one request without logon mode.
#include <plxclient/platform/PLXError.h>
#include <plxclient/session/HTTPSession.h>

#include <iostream>

static_assert(__cplusplus >= 201703L, "the installed headers need C++17");

// Exits with 0 when the request is accepted, 1 when it is not, and 2 for wrong usage or a
// PLXError.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: consumer_cpp SERVER REQUEST\n";
        return 2;
    }
    try {
        // The last argument turns logon mode off, so the first executeRequest sends the caller's
        // request itself.
        HTTPSession session(argv[1], "", "", false, false);
        if (session.executeRequest(std::string(argv[2]))) {
            std::cout << session.getResponseText() << "\n";
            return 0;
        }
        std::cerr << session.getErrorText() << "\n";
        return 1;
    } catch (const PLXError& e) {
        std::cerr << e.what() << "\n";
        return 2;
    }
}
