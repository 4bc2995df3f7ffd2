#pragma once

// Trace points of the response parser. The sink produces no output: unless the build defines
// PLX_RESPONSE_TRACE to 1, Trace compiles to nothing, and its argument is neither converted
// nor formatted. With it, each trace point writes one line to standard error (for debugging
// a parser build only).

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/Utf.h"
#include "text/MessageText.h"

#ifndef PLX_RESPONSE_TRACE
#define PLX_RESPONSE_TRACE 0
#endif

constexpr bool kTraceEnabled = PLX_RESPONSE_TRACE != 0;

namespace trace_detail {
inline std::string traceText(std::string_view text) {
    return std::string(text);
}
inline std::string traceText(std::u16string_view text) {
    return platform::utf16ToUtf8(text);
}
}  // namespace trace_detail

// A trace point with a printf-style text of one "%s" and its argument (UTF-8 or UTF-16).
template <typename Arg>
inline void Trace(const char* format, const Arg& argument) {
    if constexpr (kTraceEnabled) {
        const std::string line = formatMessage(format, {trace_detail::traceText(argument)});
        std::fprintf(stderr, "%s\n", line.c_str());
    } else {
        (void)format;
        (void)argument;
    }
}

// A trace point without argument.
inline void Trace(const char* text) {
    if constexpr (kTraceEnabled) {
        std::fprintf(stderr, "%s\n", text);
    } else {
        (void)text;
    }
}
