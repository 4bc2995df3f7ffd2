#include "tools/common/CommandLine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

namespace tools {

void usageError(const std::string& program, const std::string& message) {
    std::cerr << program << ": " << printable(message) << "\n"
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

namespace {

// Opens path for reading without blocking on a FIFO that has no writer; the reads that follow
// block as usual. -1 with errno set on failure (EISDIR for a folder).
int openForReading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

}  // namespace

bool readFirstLine(const std::string& path, std::string& line, std::size_t maxBytes) {
    const int fd = openForReading(path);
    if (fd < 0) {
        return false;
    }
    // Up to the first line end, and never more than the longest line allowed with its CR LF.
    std::string text;
    char buf[4096];
    std::size_t end = std::string::npos;
    while (end == std::string::npos && text.size() <= maxBytes + 1) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (n == 0) {
            break;
        }
        const std::size_t before = text.size();
        text.append(buf, static_cast<std::size_t>(n));
        end = text.find('\n', before);
    }
    ::close(fd);
    text.erase(std::min(end, text.size()));
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    if (text.size() > maxBytes) {
        errno = EFBIG;
        return false;
    }
    line.swap(text);
    return true;
}

bool readAtMost(int fd, std::size_t maxBytes, std::string& text) {
    text.clear();
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
            errno = EFBIG;
            return false;
        }
        text.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (text.size() + static_cast<std::size_t>(n) > maxBytes) {
            errno = EFBIG;
            return false;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

bool isUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t value = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            value = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            value = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            value = b & 0x07;
        } else {
            return false;
        }
        if (i + length > n) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                return false;
            }
            value = (value << 6) | (p[i + k] & 0x3F);
        }
        const std::uint32_t least = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0x80;
        if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7F) {
            out.push_back(c);
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
        }
    }
    return out;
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
