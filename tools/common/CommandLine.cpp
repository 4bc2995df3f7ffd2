/*
 * Steps through command-line arguments, ends the program on usage errors and reads the first line
 * of a file. A caller moves on with next and then asks for the option's value or states that it
 * takes none; both depend on the split that next has just made.
 */
#include "tools/common/CommandLine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <utility>

namespace tools {

void usageError(const std::string& program, const std::string& message) {
    std::cerr << program << ": " << message << "\n"
              << "Try '" << program << " --help' for more information.\n";
    std::exit(2);
}

OptionReader::OptionReader(std::string program, int argc, char** argv)
    : program(std::move(program)), argc(argc), argv(argv) {}

bool OptionReader::next() {
    // index starts at 0, the program name, so the first call delivers argv[1].
    if (index + 1 >= argc) {
        return false;
    }
    whole = argv[++index];
    optionName = whole;
    inlineValue.clear();
    hasInlineValue = false;
    const std::size_t eq = whole.find('=');
    // The split is at the first "=", so later ones stay in the value. The flag is needed because
    // "--name=" has an inline value that is empty.
    if (whole.rfind("--", 0) == 0 && eq != std::string::npos) {
        inlineValue = whole.substr(eq + 1);
        optionName = whole.substr(0, eq);
        hasInlineValue = true;
    }
    return true;
}

std::string OptionReader::value() {
    if (hasInlineValue) {
        return inlineValue;
    }
    if (index + 1 >= argc) {
        fail("option " + optionName + " needs a value");
    }
    // Advances index, so the next step does not see the value as an option. Asking twice would
    // consume a second argument.
    return argv[++index];
}

void OptionReader::noValue() const {
    if (hasInlineValue) {
        fail("option " + optionName + " takes no value");
    }
}

bool readFirstLine(const std::string& path, std::string& line) {
    struct stat st {};
    // Opening a folder as a stream can succeed on Linux, so it is refused here with its own error
    // code.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    line.clear();
    std::getline(in, line);
    // An empty file sets the fail state but not the bad one, so it counts as read and gives an
    // empty line.
    if (in.bad()) {
        errno = EIO;
        return false;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

std::string whyNotReadable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return "is a folder, not a file";
    }
    // O_NONBLOCK: a FIFO without a writer must not hang the check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::strerror(errno);
    }
    ::close(fd);
    return std::string();
}

}  // namespace tools
