/*
 * Walks the failure kinds by number and checks that each has its own text, so a kind added without
 * a name, or with one already taken, fails here.
 */
#include "transport/FailureKind.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Every kind has its own name, and the values hosts already store keep their numbers.
TEST(FailureKindTest, EveryKindHasItsOwnNameAndFixedNumber) {
    std::set<std::string> names;
    // Internal must stay the last kind: the loop stops at its number, and last + 1 must name
    // nothing.
    const int last = static_cast<int>(PLX::FailureKind::Internal);
    for (int value = 0; value <= last; ++value) {
        const std::string name = PLX::failureKindName(static_cast<PLX::FailureKind>(value));
        EXPECT_NE(name, "unknown") << value;
        EXPECT_TRUE(names.insert(name).second) << name;
    }
    EXPECT_STREQ(PLX::failureKindName(PLX::FailureKind::None), "none");
    EXPECT_STREQ(PLX::failureKindName(PLX::FailureKind::CertificateNotTrusted),
                 "certificate-not-trusted");
    EXPECT_EQ(static_cast<int>(PLX::FailureKind::HttpStatus), 13);
    EXPECT_STREQ(PLX::failureKindName(static_cast<PLX::FailureKind>(last + 1)), "unknown");
}

}  // namespace
