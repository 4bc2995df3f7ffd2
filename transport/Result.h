#pragma once

#include <string>
#include <utility>

#include "transport/FailureKind.h"

namespace PLX {

// The outcome of one step of an exchange: success, or the kind of failure with its cause, a
// one-line text written where the failure is seen (what failed, where, the system's or
// OpenSSL's own words). Causes never hold a password or proxy credential.
struct Result {
    FailureKind kind = FailureKind::None;
    std::string cause;

    bool ok() const { return kind == FailureKind::None; }
    explicit operator bool() const { return ok(); }

    static Result success() { return {}; }
    static Result failure(FailureKind kind, std::string cause) {
        return Result{kind, std::move(cause)};
    }
};

}  // namespace PLX
