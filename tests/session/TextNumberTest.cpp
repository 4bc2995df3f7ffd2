/*
 * Checks how a number is read from the start of a text: leading white space and one sign are
 * accepted, reading ends at the first non-digit, no digits give 0, and values out of range stop at
 * the int32 limits.
 */
#include "session/TextNumber.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct NumberCase {
    std::string text;
    std::int32_t expected;
};

TEST(TextNumberTest, ReadsLeadingNumber) {
    // In the last row the literal is split because \034 would be one octal escape; the length 5
    // keeps the NUL inside.
    const std::vector<NumberCase> cases = {
        {"10001", 10001},
        {"10002", 10002},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {"+", 0},
        {" \t\r\n\v\f1314", 1314},
        {"1314abc", 1314},
        {"12 34", 12},
        {"+29001", 29001},
        {"-42", -42},
        {"--42", 0},
        {"+-42", 0},
        {"- 42", 0},
        {"x123", 0},
        {"00001201", 1201},
        {"<Talvex_PLX>", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"99999999999999999999999999", 2147483647},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999999999", INT32_MIN},
        // 2^32 + 1201 must not wrap around to a session-level code.
        {"4294968497", 2147483647},
        {std::string("12\0"
                     "34",
                     5),
         12},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(readTextNumber(cases[i].text), cases[i].expected) << "case " << i;
    }
}

TEST(TextNumberTest, ReadsOnlyTheGivenBytes) {
    // Reading past the view would give 100012345.
    const std::string reply = "100012345";
    EXPECT_EQ(readTextNumber(std::string_view(reply).substr(0, 5)), 10001);
}

}  // namespace
