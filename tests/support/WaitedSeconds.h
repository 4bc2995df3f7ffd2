#pragma once

// Reads the time a failure detail says was waited ("... timed out after 1.0 s ...").

#include <cstdlib>
#include <string>

namespace plxtest {

// The seconds written right after marker in text, or -1 when marker is not there or no
// number follows it. Tests compare it with a range, not a fixed text: on a loaded machine a
// wait ends some tenths after its bound.
inline double waitedSeconds(const std::string& text, const std::string& marker) {
    const std::string::size_type at = text.find(marker);
    if (at == std::string::npos) {
        return -1;
    }
    const char* start = text.c_str() + at + marker.size();
    char* end = nullptr;
    const double seconds = std::strtod(start, &end);
    return end == start || std::string(end).rfind(" s", 0) != 0 ? -1 : seconds;
}

}  // namespace plxtest
