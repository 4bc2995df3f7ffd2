#pragma once

// Command-line pieces shared by plx and plx-mock-server: reading options in the
// "--name value" and "--name=value" forms, usage errors, and the first line of a file (the
// password files).

#include <cstddef>
#include <string>
#include <string_view>

namespace tools {

// Prints "PROGRAM: message" (printable) and a pointer to --help on standard error; exits
// with status 2.
[[noreturn]] void usageError(const std::string& program, const std::string& message);

// Walks the arguments of a command line one by one. For an argument that starts with "--"
// and holds '=', name() is the part before it and the rest is the option's inline value.
class OptionReader {
  public:
    OptionReader(std::string program, int argc, char** argv);

    // Moves to the next argument; false when there is none.
    bool next();
    // The argument as given.
    const std::string& argument() const { return whole; }
    // The argument without an inline value.
    const std::string& name() const { return optionName; }
    // The option's value: the inline one, or else the following argument (which is then
    // consumed). A usage error "option NAME needs a value" when there is none.
    std::string value();
    // A usage error "option NAME takes no value" when an inline value was given.
    void noValue() const;
    [[noreturn]] void fail(const std::string& message) const { usageError(program, message); }

  private:
    std::string program;
    int argc;
    char** argv;
    int index = 0;
    std::string whole;
    std::string optionName;
    std::string inlineValue;
    bool hasInlineValue = false;
};

// Bytes read from a password file at most: its first line, without the line end.
constexpr std::size_t kMaxFirstLineBytes = 4096;

// The first line of the file at path, without its line end (LF, or CR LF). A FIFO without a
// writer reads as empty instead of blocking. False when the file cannot be opened or read (a
// folder among others), or when its first line is longer than maxBytes (EFBIG; only that much
// and a little more is read, so /dev/zero ends at once); errno then says why.
bool readFirstLine(const std::string& path, std::string& line,
                   std::size_t maxBytes = kMaxFirstLineBytes);

// All of what the descriptor fd gives up to its end, into text. False when there is more
// than maxBytes (EFBIG, after reading at most a little more) or a read fails; errno says why.
bool readAtMost(int fd, std::size_t maxBytes, std::string& text);

// True when text is well-formed UTF-8 (no stray, truncated or overlong sequence, no
// surrogate, nothing above U+10FFFF).
bool isUtf8(std::string_view text);

// text with every control character (below 0x20, and DEL) written as an escape: \r, \n, \t,
// or \xHH. What a program prints on a terminal or into a log from texts it did not write
// itself, so that they cannot forge lines or drive the terminal.
std::string printable(std::string_view text);

// Why path cannot serve as an input file ("is a folder, not a file", or the system's reason
// why it cannot be opened for reading); empty when it can.
std::string whyNotReadable(const std::string& path);

}  // namespace tools
