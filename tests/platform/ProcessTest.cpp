/*
 * Checks the platform's process helpers against what the system itself reports: /proc/self/exe for
 * the program's folder, setenv for variables, localtime_r for the year and the page size for
 * memory. The seams can replace the executable folder and the clock. Both replacements would
 * outlast a test body, so the fixture undoes them after each test, even one that a failed ASSERT
 * ends early.
 */
#include "platform/Process.h"
#include "tests/support/Seams.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

std::string realExecutablePath() {
    std::vector<char> buf(4096);
    // readlink writes no terminating null, so the string is built from the returned length. A
    // failure gives -1 and thus an empty string, which the caller asserts against.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

class ProcessTest : public ::testing::Test {
  protected:
    void TearDown() override {
        plxtest::setExecutableDir("");
        plxtest::setClock(nullptr);
    }
};

TEST_F(ProcessTest, ExecutableDirIsTheFolderOfThisProgram) {
    const std::string exe = realExecutablePath();
    ASSERT_FALSE(exe.empty());
    const std::string dir = platform::executableDir();
    EXPECT_EQ(dir, exe.substr(0, exe.rfind('/')));
    EXPECT_NE(dir.back(), '/');
    EXPECT_EQ(platform::pathBesideExecutable("ZebXmlEncoding.txt"), dir + "/ZebXmlEncoding.txt");
    EXPECT_TRUE(platform::fileExists(exe));
}

TEST_F(ProcessTest, TestSeamRedirectsAndRestores) {
    const std::string real = platform::executableDir();
    plxtest::setExecutableDir("/tmp/elsewhere");
    EXPECT_EQ(platform::executableDir(), "/tmp/elsewhere");
    EXPECT_EQ(platform::pathBesideExecutable("Instance.ini"), "/tmp/elsewhere/Instance.ini");
    // A folder that already ends in a slash must not gain a second one.
    plxtest::setExecutableDir("/tmp/slash/");
    EXPECT_EQ(platform::pathBesideExecutable("Instance.ini"), "/tmp/slash/Instance.ini");
    plxtest::setExecutableDir("");
    EXPECT_EQ(platform::executableDir(), real);
}

TEST_F(ProcessTest, DatesAndTimesFollowTheClockOfTheSeams) {
    // 2011-12-18 14:05:00 UTC; "%s" gives the moment whatever the time zone.
    plxtest::setClock([]() -> std::time_t { return 1324217100; });
    EXPECT_EQ(platform::formatLocalTime("%s"), "1324217100");
    std::string date;
    std::string time;
    platform::localDateAndTime(date, time);
    EXPECT_EQ(date, platform::formatLocalTime("%x"));
    EXPECT_EQ(time, platform::formatLocalTime("%H:%M:%S"));
    // The real clock is long past that moment of 2011, so equal text would mean the scripted clock
    // is still in force.
    plxtest::setClock(nullptr);
    EXPECT_NE(platform::formatLocalTime("%s"), "1324217100");
}

TEST_F(ProcessTest, GetEnvTellsUnsetFromEmpty) {
    const char* name = "PLX_PROCESS_TEST_VARIABLE";
    ::unsetenv(name);
    EXPECT_FALSE(platform::getEnv(name).has_value());
    ASSERT_EQ(::setenv(name, "", 1), 0);
    // ASSERT, since the next check dereferences the optional, which is undefined when it holds
    // nothing.
    ASSERT_TRUE(platform::getEnv(name).has_value());
    EXPECT_EQ(*platform::getEnv(name), "");
    ASSERT_EQ(::setenv(name, "value with spaces", 1), 0);
    EXPECT_EQ(platform::getEnv(name).value_or(""), "value with spaces");
    ::unsetenv(name);
    EXPECT_FALSE(platform::getEnv(name).has_value());
}

TEST_F(ProcessTest, FileExistsIsFalseForMissingPaths) {
    EXPECT_FALSE(platform::fileExists("/nonexistent/plx/file.txt"));
    EXPECT_FALSE(platform::fileExists(""));
    EXPECT_TRUE(platform::fileExists("/"));
}

bool matchesTimeOfDay(const std::string& s) {
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') {
        return false;
    }
    // Checking the digits first keeps std::stoi below from throwing on text such as "ab:cd:ef".
    for (std::size_t i : {0, 1, 3, 4, 6, 7}) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    // Seconds may reach 60 because a leap second is a valid time: "23:59:60" passes, "24:00:00"
    // does not.
    return std::stoi(s.substr(0, 2)) < 24 && std::stoi(s.substr(3, 2)) < 60 &&
           std::stoi(s.substr(6, 2)) < 61;
}

TEST_F(ProcessTest, LocalTimeForms) {
    EXPECT_TRUE(matchesTimeOfDay(platform::localTimeOfDay())) << platform::localTimeOfDay();
    EXPECT_TRUE(matchesTimeOfDay(platform::formatLocalTime("%H:%M:%S")));
    EXPECT_FALSE(platform::localShortDate().empty());
    EXPECT_FALSE(platform::localMonthAbbrev().empty());
    EXPECT_EQ(platform::formatLocalTime(""), "");
    EXPECT_EQ(platform::formatLocalTime("plain"), "plain");

    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    const std::string year = platform::formatLocalTime("%Y");
    // Allow for the turn of a year between the two readings.
    EXPECT_TRUE(year == std::to_string(local.tm_year + 1900) ||
                year == std::to_string(local.tm_year + 1901))
        << year;
}

TEST_F(ProcessTest, ResidentSetIsReported) {
    const std::uint64_t rss = platform::residentSetBytes();
    EXPECT_GT(rss, 0u);
    EXPECT_EQ(rss % static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);
    // Touching a few megabytes does not make it shrink to nothing.
    std::vector<char> block(8 << 20, 1);
    // The block is 8 MiB and filled with ones, so its pages are really written. Only half, 4 MiB,
    // is demanded, because the system may keep some pages out of memory.
    EXPECT_GE(platform::residentSetBytes(), block.size() / 2);
}

}  // namespace
