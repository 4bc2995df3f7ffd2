/*
 * Copies each named variable before removing it, and the destructor writes the copies back.
 */
#include "tests/support/ScopedEnvironment.h"

#include <cstdlib>

namespace plxtest {

ScopedEnvironment::ScopedEnvironment(std::initializer_list<const char*> names) {
    for (const char* n : names) {
        const char* v = std::getenv(n);
        saved.push_back({n, v != nullptr, v != nullptr ? v : ""});
        unsetenv(n);
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    for (const Saved& s : saved) {
        if (s.set) {
            setenv(s.name.c_str(), s.value.c_str(), 1);
        } else {
            unsetenv(s.name.c_str());
        }
    }
}

ScopedEnvironment ScopedEnvironment::withoutProxyVariables() {
    // Built directly in the caller's object, which the deleted copy constructor requires; a second
    // object would restore the variables too early.
    return ScopedEnvironment(
        {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"});
}

}  // namespace plxtest
