/*
 * Checks the request counter that writes a memory line to XML_MEM.LOG when an environment variable
 * is set. The fixture points the executable directory at a temporary folder and resets the shared
 * count around each test. A test sets or unsets the variable, lets MemoryLog::open act on a
 * LogFile, drives it with countRequest and reads the file back from the folder. The variable has
 * to be in place before open, and TearDown removes it again.
 */
#include "session/MemoryLog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "tests/support/Seams.h"
#include "tests/support/TempDir.h"

namespace {

class MemoryLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plxtest::setExecutableDir(dir.path());
        // The count belongs to the process and not to a stream, so one left over from an earlier
        // test would shift which call is the tenth.
        MemoryLog::resetRecordCountForTesting();
    }
    void TearDown() override {
        ::unsetenv(MemoryLog::kVariable);
        plxtest::setExecutableDir("");
        MemoryLog::resetRecordCountForTesting();
    }
    plxtest::TempDir dir;
};

TEST_F(MemoryLogTest, RecordLine) {
    EXPECT_EQ(MemoryLog::formatRecord(10, 0), "Record count 10  Application memory (MB) 0\n");
    // Whole mebibytes, rounded down.
    EXPECT_EQ(MemoryLog::formatRecord(20, (5u << 20) + (1u << 20) - 1),
              "Record count 20  Application memory (MB) 5\n");
    // 12 GiB, a size that does not fit in 32 bits: 12884901888 / 1048576 = 12288.
    EXPECT_EQ(MemoryLog::formatRecord(30, 3ull << 32),
              "Record count 30  Application memory (MB) 12288\n");
}

TEST_F(MemoryLogTest, StaysClosedWithoutTheVariable) {
    ::unsetenv(MemoryLog::kVariable);
    platform::LogFile stream;
    MemoryLog::open(stream);
    EXPECT_FALSE(stream.isOpen());
    EXPECT_FALSE(platform::fileExists(dir.file("XML_MEM.LOG")));
}

TEST_F(MemoryLogTest, AnyValueSwitchesItOnAndEmptiesTheFile) {
    // Content from before, so that the empty read below proves the opening truncated the file.
    dir.write("XML_MEM.LOG", "old content\n");
    ::setenv(MemoryLog::kVariable, "", 1);
    platform::LogFile stream;
    MemoryLog::open(stream);
    ASSERT_TRUE(stream.isOpen());
    EXPECT_EQ(dir.read("XML_MEM.LOG"), "");
}

TEST_F(MemoryLogTest, FileThatCannotBeCreatedLeavesTheLogClosed) {
    // The parent folder does not exist, so the file cannot be created in it.
    plxtest::setExecutableDir(dir.file("missing-folder"));
    ::setenv(MemoryLog::kVariable, "1", 1);
    platform::LogFile stream;
    MemoryLog::open(stream);
    EXPECT_FALSE(stream.isOpen());
}

// A FIFO named "XML_MEM.LOG", with or without a reader, is never written: the log stays
// closed and the opening returns at once (a FIFO opened blocking would wait for a reader).
TEST_F(MemoryLogTest, FifoIsNeverOpened) {
    ::setenv(MemoryLog::kVariable, "1", 1);
    const std::string fifo = dir.file("XML_MEM.LOG");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (bool reader : {false, true}) {
        // Both rounds are needed: a non-blocking open for writing fails by itself on a FIFO
        // without a reader, but would succeed once this descriptor is there. O_NONBLOCK lets the
        // reader open without waiting for a writer.
        const int fd = reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        platform::LogFile stream;
        MemoryLog::open(stream);
        EXPECT_FALSE(stream.isOpen()) << "reader " << reader;
        if (fd >= 0) {
            char byte = 0;
            // 0 means no writer has the FIFO open and -1 that nothing is there to read; 1 would be
            // a byte from the log.
            EXPECT_LE(::read(fd, &byte, 1), 0) << "nothing was written";
            ::close(fd);
        }
    }
}

TEST_F(MemoryLogTest, EveryTenthCountWritesOneRecord) {
    ::setenv(MemoryLog::kVariable, "1", 1);
    platform::LogFile stream;
    MemoryLog::open(stream);
    ASSERT_TRUE(stream.isOpen());
    for (int i = 0; i < 9; ++i) {
        MemoryLog::countRequest(stream);
    }
    EXPECT_EQ(dir.read("XML_MEM.LOG"), "");
    MemoryLog::countRequest(stream);
    const std::string log = dir.read("XML_MEM.LOG");
    EXPECT_EQ(log.rfind("Record count 10  Application memory (MB) ", 0), 0u) << log;
    // The first line end is also the last character, so the file holds exactly one line.
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
    EXPECT_EQ(MemoryLog::recordCount(), 10);
}

// Two streams on the same file (two sessions) from two threads: the count is shared, every
// record appears exactly once and no line is torn or overwritten.
TEST_F(MemoryLogTest, CountIsSharedAcrossThreadsAndStreams) {
    ::setenv(MemoryLog::kVariable, "1", 1);
    platform::LogFile first;
    platform::LogFile second;
    MemoryLog::open(first);
    // Both streams are opened before any counting, because opening empties the file.
    MemoryLog::open(second);
    ASSERT_TRUE(first.isOpen());
    ASSERT_TRUE(second.isOpen());
    auto run = [](platform::LogFile* stream) {
        for (int i = 0; i < 500; ++i) {
            MemoryLog::countRequest(*stream);
        }
    };
    std::thread a(run, &first);
    std::thread b(run, &second);
    a.join();
    b.join();
    first.close();
    second.close();
    EXPECT_EQ(MemoryLog::recordCount(), 1000);

    const std::string log = dir.read("XML_MEM.LOG");
    std::set<int> counts;
    std::size_t lines = 0;
    std::size_t pos = 0;
    while (pos < log.size()) {
        const std::size_t end = log.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << "last line has no line end";
        const std::string line = log.substr(pos, end - pos);
        const std::string label = "Record count ";
        ASSERT_EQ(line.rfind(label, 0), 0u) << line;
        const std::size_t sep = line.find("  Application memory (MB) ");
        ASSERT_NE(sep, std::string::npos) << line;
        // The number lies between label and separator: in "Record count 10  Application..." the
        // label takes 13 characters and sep is 15, which leaves "10".
        counts.insert(std::stoi(line.substr(label.size(), sep - label.size())));
        ++lines;
        pos = end + 1;
    }
    // Two threads with 500 calls each make 1000 counts, and every tenth writes. The set would hide
    // a record written twice, so the lines are counted as well.
    EXPECT_EQ(lines, 100u);
    std::set<int> expected;
    for (int c = 10; c <= 1000; c += 10) {
        expected.insert(c);
    }
    EXPECT_EQ(counts, expected);
}

}  // namespace
