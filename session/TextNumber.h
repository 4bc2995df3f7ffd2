#pragma once

#include <cstdint>
#include <string_view>

// Reads a decimal number at the start of a text: leading white space (blank, tab, line feed,
// vertical tab, form feed, carriage return) is skipped, one "+" or "-" is allowed, and digits
// are read up to the first byte that is not one. A text without digits gives 0. Values
// beyond the 32-bit range saturate at its bounds instead of wrapping.
std::int32_t readTextNumber(std::string_view text);
