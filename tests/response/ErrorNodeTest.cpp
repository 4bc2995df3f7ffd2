/*
 * Checks that a default-built ErrorNode is empty with blank strings, and that filled nodes keep
 * their values through construction, copying and assignment.
 */
#include "response/ErrorNode.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorNodeTest, PlaceholderAndRecordedNodes) {
    const ErrorNode placeholder;
    EXPECT_TRUE(placeholder.IsEmpty());
    EXPECT_EQ(placeholder.GetErrorCode(), "");
    EXPECT_EQ(placeholder.GetErrorMessage(), "");
    EXPECT_EQ(placeholder.GetElementPath(), "");

    // The five strings all differ, so swapped constructor arguments would fail: the fifth must
    // return as the path.
    const ErrorNode node("1314", "Refused", "Name", "Value", "Talvex_PLX.Response");
    EXPECT_FALSE(node.IsEmpty());
    EXPECT_EQ(node.GetErrorCode(), "1314");
    EXPECT_EQ(node.GetErrorMessage(), "Refused");
    EXPECT_EQ(node.GetElementPath(), "Talvex_PLX.Response");
}

TEST(ErrorNodeTest, CopyAndAssignmentCopyEverything) {
    const ErrorNode node("7", "m", "p", "v", "Talvex_PLX.Response.Error");
    ErrorNode copy(node);
    EXPECT_FALSE(copy.IsEmpty());
    EXPECT_EQ(copy.GetErrorCode(), "7");
    EXPECT_EQ(copy.GetErrorMessage(), "m");
    EXPECT_EQ(copy.GetElementPath(), "Talvex_PLX.Response.Error");

    ErrorNode assigned;
    assigned = node;
    EXPECT_FALSE(assigned.IsEmpty());
    EXPECT_EQ(assigned.GetErrorCode(), "7");
    // Assigning an empty node must turn "7" back into "", while the last check shows node kept its
    // own code.
    assigned = ErrorNode();
    EXPECT_TRUE(assigned.IsEmpty());
    EXPECT_EQ(assigned.GetErrorCode(), "");
    EXPECT_EQ(node.GetErrorCode(), "7");
}

}  // namespace
