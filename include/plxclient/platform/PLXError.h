#pragma once

#include <stdexcept>
#include <string>

#include "Export.h"

// The exception that plxclient raises; what() is the message shown to the host.
// Raised only by construction of the response parser (and so of HTTPSession); every other
// failure is reported through result codes and texts.
class PLX_API PLXError : public std::runtime_error {
  public:
    explicit PLXError(const std::string& message) : std::runtime_error(message) {}
};
