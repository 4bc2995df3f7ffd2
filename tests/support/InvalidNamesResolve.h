#pragma once

// Keeps the tests' unresolvable names on the machine.

#include <netdb.h>

#include <cstring>

#include "tests/support/Seams.h"
#include "transport/NameLookup.h"

namespace plxtest {

// While it lives, a lookup of a name under ".invalid" is answered "no such name" at once, as
// a name server would answer it, without asking one; every other name is looked up as usual.
struct InvalidNamesResolve {
    InvalidNamesResolve() { plxtest::setResolve(&resolve); }
    ~InvalidNamesResolve() { plxtest::setResolve(nullptr); }
    InvalidNamesResolve(const InvalidNamesResolve&) = delete;
    InvalidNamesResolve& operator=(const InvalidNamesResolve&) = delete;

    static int resolve(const char* node, const char* service, const addrinfo* hints,
                       addrinfo** out) {
        constexpr const char* kInvalid = ".invalid";
        const std::size_t n = node != nullptr ? std::strlen(node) : 0;
        if (n >= std::strlen(kInvalid) &&
            std::strcmp(node + n - std::strlen(kInvalid), kInvalid) == 0) {
            return EAI_NONAME;
        }
        return ::getaddrinfo(node, service, hints, out);
    }
};

}  // namespace plxtest
