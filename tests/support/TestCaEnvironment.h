#pragma once

// Included by a test program whose TLS clients trust the test CA, as a host's would trust its
// own: the CA is made the trusted one (useTestCa) before the first test runs.

#include <gtest/gtest.h>

#include "tests/support/TestPki.h"

namespace plxtest {

class TestCaEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { useTestCa(); }
};

// One registration per program, however many of its files include this header.
inline ::testing::Environment* const kTestCaEnvironment =
    ::testing::AddGlobalTestEnvironment(new TestCaEnvironment);

}  // namespace plxtest
