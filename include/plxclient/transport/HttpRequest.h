#pragma once

#include <string>
#include <utility>
#include <vector>

namespace PLX {

// A request apart from the connection that carries it: method, target (the path, or the
// whole URL in absolute form), version digits ("1.1"), header fields in the order they go
// out, and the body.
struct HttpRequest {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

}  // namespace PLX
