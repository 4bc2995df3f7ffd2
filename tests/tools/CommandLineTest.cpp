/*
 * Checks the helpers that command-line tools use for their arguments and input: the option reader,
 * the bounded file readers and the text checks. Option tests build an argv from words and walk it
 * with next(), asking for a value only where the option takes one; usage errors end the process,
 * so they are tested as exits. The file tests sit on either side of each size limit and look at
 * errno as well as the result.
 */
#include "tools/common/CommandLine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace {

// What the reader reported for one argument, copied out of it. value stays empty when no value was
// asked for.
struct Seen {
    std::string argument;
    std::string name;
    std::string value;
};

// Reads every argument; an argument that starts with "--v" takes a value.
std::vector<Seen> readAll(std::vector<std::string> words) {
    // The pointers refer to the strings in words, which is a by-value copy and must not change
    // size while args is in use.
    std::vector<char*> argv;
    static char program[] = "prog";
    argv.push_back(program);
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    tools::OptionReader args("prog", static_cast<int>(argv.size()), argv.data());
    std::vector<Seen> seen;
    while (args.next()) {
        Seen s{args.argument(), args.name(), ""};
        // rfind from position 0 matches only at the start, so this is a prefix test.
        if (s.name.rfind("--v", 0) == 0) {
            s.value = args.value();
        }
        seen.push_back(s);
    }
    return seen;
}

TEST(CommandLineTest, OptionsTakeInlineOrFollowingValues) {
    const std::vector<Seen> seen =
        readAll({"--v1=a=b", "--v2", "c", "-x=y", "--flag", "--v3=", "plain=text"});
    // Seven words give six entries because "--v2" consumes "c". The split is at the first "=", so
    // "--v1" keeps "a=b", and "--v3=" has an empty value of its own and leaves "plain=text" alone.
    // Words without two leading dashes are not split.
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
    // The statement runs in a child process, so the exit does not end the test program. The helper
    // asks for a value because the name starts with "--v", and no word follows.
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
        // The old content shows that a successful read replaces the line, even with "" for an
        // empty file.
        std::string line = "old";
        ASSERT_TRUE(tools::readFirstLine(path, line)) << "case " << i;
        EXPECT_EQ(line, expected[i]) << "case " << i;
    }
    std::string line;
    // Cleared so that the ENOENT below can only come from this call.
    errno = 0;
    EXPECT_FALSE(tools::readFirstLine(dir.file("missing"), line));
    EXPECT_EQ(errno, ENOENT);
}

TEST(CommandLineTest, ReadFirstLineIsBounded) {
    plxtest::TempDir dir;
    struct Case {
        std::string text;
        bool read;
    };
    // The limit of 4096 counts the line without its end: the first file passes although "\r\n" and
    // more text follow, while 4097 characters fail even with a line feed right after them.
    const std::vector<Case> cases = {
        {std::string(4096, 'p') + "\r\nrest", true},
        {std::string(4096, 'p'), true},
        {std::string(4097, 'p') + "\n", false},
        {std::string(100000, 'p'), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        dir.write("p", cases[i].text);
        std::string line = "old";
        errno = 0;
        EXPECT_EQ(tools::readFirstLine(dir.file("p"), line), cases[i].read) << "case " << i;
        if (cases[i].read) {
            EXPECT_EQ(line, std::string(4096, 'p')) << "case " << i;
        } else {
            EXPECT_EQ(errno, EFBIG) << "case " << i;
            // A refused line leaves the caller's string untouched.
            EXPECT_EQ(line, "old") << "case " << i;
        }
    }
    std::string line;
    // This device never ends and never supplies a line feed, so only the limit can stop the read.
    EXPECT_FALSE(tools::readFirstLine("/dev/zero", line));
    EXPECT_EQ(errno, EFBIG);
    EXPECT_FALSE(tools::readFirstLine(dir.path(), line));
    EXPECT_EQ(errno, EISDIR);
}

TEST(CommandLineTest, ReadAtMostRefusesMore) {
    std::string text;
    const int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(tools::readAtMost(fd, 1 << 20, text));
    EXPECT_EQ(errno, EFBIG);
    // After a refusal text may hold part of the input, but not more than the limit.
    EXPECT_LE(text.size(), std::size_t(1) << 20);
    ::close(fd);
    plxtest::TempDir dir;
    dir.write("r", "<Request/>");
    const int file = ::open(dir.file("r").c_str(), O_RDONLY | O_CLOEXEC);
    // "<Request/>" is exactly 10 bytes, so a limit of 10 accepts it and 9 refuses it. The file is
    // rewound in between, since the first read leaves the offset at the end.
    EXPECT_TRUE(tools::readAtMost(file, 10, text));
    EXPECT_EQ(text, "<Request/>");
    ::lseek(file, 0, SEEK_SET);
    EXPECT_FALSE(tools::readAtMost(file, 9, text));
    ::close(file);
}

TEST(CommandLineTest, Utf8AndPrintableText) {
    for (const char* good :
         {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"}) {
        EXPECT_TRUE(tools::isUtf8(good)) << good;
    }
    // Besides cut or stray bytes, the list has overlong forms, a surrogate and the first value
    // past U+10FFFF, whose highest valid encoding is the last good case.
    for (const char* bad : {"caf\xE9", "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                            "\xF4\x90\x80\x80", "\xFF", "\x80"}) {
        EXPECT_FALSE(tools::isUtf8(bad)) << bad;
    }
    EXPECT_EQ(tools::printable("a\r\nX-Injected: 1\t\x1B[2J\x7F caf\xC3\xA9"),
              "a\\r\\nX-Injected: 1\\t\\x1b[2J\\x7f caf\xC3\xA9");
    // The length is given because construction from a plain literal would stop at the NUL.
    EXPECT_EQ(tools::printable(std::string("a\0b", 3)), "a\\x00b");
}

}  // namespace
