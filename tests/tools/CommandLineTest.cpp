/*
 * Exercises the option reader and the first-line file reader of the command-line tools. The option
 * cases go through readAll, which builds an argv, steps through it to the end and records what the
 * reader reports for each argument. A usage error ends the process, so those cases run as death
 * tests that compare exit status and message.
 */
#include "tools/common/CommandLine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace {

struct Seen {
    std::string argument;
    std::string name;
    std::string value;
};

// Reads every argument; an argument that starts with "--v" takes a value.
std::vector<Seen> readAll(std::vector<std::string> words) {
    std::vector<char*> argv;
    static char program[] = "prog";
    argv.push_back(program);
    for (std::string& w : words) {
        // These pointers lead into the strings of words, the function's own copy, so they hold
        // until the return.
        argv.push_back(w.data());
    }
    tools::OptionReader args("prog", static_cast<int>(argv.size()), argv.data());
    std::vector<Seen> seen;
    while (args.next()) {
        Seen s{args.argument(), args.name(), ""};
        if (s.name.rfind("--v", 0) == 0) {
            // The value has to be taken before the next step: for "--v2" "c" this call consumes
            // "c", which therefore gets no record of its own.
            s.value = args.value();
        }
        seen.push_back(s);
    }
    return seen;
}

TEST(CommandLineTest, OptionsTakeInlineOrFollowingValues) {
    const std::vector<Seen> seen =
        readAll({"--v1=a=b", "--v2", "c", "-x=y", "--flag", "--v3=", "plain=text"});
    // Only the first "=" of a double-dash option splits, so "--v1=a=b" has the value "a=b".
    // "--v3=" has an empty value and does not take the next word.
    const std::vector<Seen> expected = {
        {"--v1=a=b", "--v1", "a=b"}, {"--v2", "--v2", "c"}, {"-x=y", "-x=y", ""},
        {"--flag", "--flag", ""},    {"--v3=", "--v3", ""}, {"plain=text", "plain=text", ""}};
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].argument, expected[i].argument) << "case " << i;
        EXPECT_EQ(seen[i].name, expected[i].name) << "case " << i;
        EXPECT_EQ(seen[i].value, expected[i].value) << "case " << i;
    }
}

TEST(CommandLineTest, MissingAndUnwantedValuesAreUsageErrors) {
    EXPECT_EXIT(readAll({"--v"}), testing::ExitedWithCode(2),
                "prog: option --v needs a value\nTry 'prog --help' for more information.");
    std::string word = "--flag=1";
    char program[] = "prog";
    char* argv[] = {program, word.data()};
    tools::OptionReader args("prog", 2, argv);
    ASSERT_TRUE(args.next());
    EXPECT_EXIT(args.noValue(), testing::ExitedWithCode(2), "option --flag takes no value");
}

TEST(CommandLineTest, ReadFirstLineDropsTheLineEnd) {
    plxtest::TempDir dir;
    const std::string texts[] = {"secret\r\nsecond\n", "secret\n", "secret", "", "\r\n"};
    const std::string expected[] = {"secret", "secret", "secret", "", ""};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        const std::string name = "p" + std::to_string(i);
        dir.write(name, texts[i]);
        const std::string path = dir.file(name);
        // The old text shows that an empty file clears the string and does not leave it as it was.
        std::string line = "old";
        ASSERT_TRUE(tools::readFirstLine(path, line)) << "case " << i;
        EXPECT_EQ(line, expected[i]) << "case " << i;
    }
    std::string line;
    // Cleared first, so that ENOENT can only come from the call below.
    errno = 0;
    EXPECT_FALSE(tools::readFirstLine(dir.file("missing"), line));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
