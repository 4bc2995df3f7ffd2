#include "text/XmlText.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Process.h"

namespace {

// What escapeXml does with each byte value.
enum ByteClass : unsigned char {
    kKeep = 0,
    kDrop,       // control byte XML does not allow
    kReplace,    // markup character, tab, line feed or carriage return: always a reference
    kAmpersand,  // a reference unless one of the five named references begins here
};

struct ByteTable {
    ByteClass cls[256];
    const char* ref[256];
    unsigned char refLen[256];

    constexpr ByteTable() : cls(), ref(), refLen() {
        for (int b = 0; b < 0x20; ++b) {
            cls[b] = kDrop;
        }
        // Tab, line feed and carriage return as references: a reader turns them into blanks
        // in an attribute value when they stand as they are.
        set('\t', "&#x9;");
        set('\n', "&#xA;");
        set('\r', "&#xD;");
        set('"', "&quot;");
        set('\'', "&apos;");
        set('<', "&lt;");
        set('>', "&gt;");
        cls[static_cast<unsigned char>('&')] = kAmpersand;
    }

    constexpr void set(unsigned char b, const char* reference) {
        cls[b] = kReplace;
        ref[b] = reference;
        unsigned char n = 0;
        while (reference[n] != '\0') {
            ++n;
        }
        refLen[b] = n;
    }
};

constexpr ByteTable kTable;

// Expects the text from the "&" onwards. Names are matched exactly, so "&LT;" or "&#10;" is not
// recognised and its "&" gets escaped.
bool startsNamedReference(std::string_view rest) {
    static constexpr std::string_view kNamed[] = {"&amp;", "&lt;", "&gt;", "&apos;", "&quot;"};
    for (std::string_view ref : kNamed) {
        if (rest.substr(0, ref.size()) == ref) {
            return true;
        }
    }
    return false;
}

constexpr const char kEncodingFile[] = "ZebXmlEncoding.txt";
constexpr std::size_t kEncodingReadLimit = 500;

}  // namespace

std::string escapeXml(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 16);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const ByteClass cls = kTable.cls[p[i]];
        if (cls == kKeep) {
            continue;
        }
        // Writes the unchanged bytes since the last special one. For "a<b" this adds "a" at index
        // 1, then the reference follows, and "b" is added after the loop.
        out.append(text.data() + runStart, i - runStart);
        runStart = i + 1;
        if (cls == kReplace) {
            out.append(kTable.ref[p[i]], kTable.refLen[p[i]]);
        } else if (cls == kAmpersand) {
            if (startsNamedReference(text.substr(i))) {
                // The rest of the reference, such as "lt;", consists of kept bytes and follows
                // with the next stretch.
                out.push_back('&');
            } else {
                out.append("&amp;", 5);
            }
        }
        // kDrop: the byte is left out.
    }
    out.append(text.data() + runStart, n - runStart);
    return out;
}

std::string readXmlEncoding() {
    const std::string path = platform::pathBesideExecutable(kEncodingFile);
    // Only a regular file is read: a FIFO or a device of that name counts as no file.
    const int fd = platform::openRegularFileForReading(path);
    if (fd < 0) {
        return std::string();
    }
    char buf[kEncodingReadLimit];
    std::size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t r = ::read(fd, buf + got, sizeof buf - got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    std::size_t end = 0;
    while (end < got && buf[end] != '\r' && buf[end] != '\n' && buf[end] != '\0') {
        ++end;
    }
    return std::string(buf, end);
}

std::string xmlDeclaration() {
    const std::string encoding = readXmlEncoding();
    std::string decl = "<?xml version='1.0'";
    // Without a name the attribute is left out, because an empty encoding name is not valid XML.
    if (!encoding.empty()) {
        decl += " encoding='";
        decl += encoding;
        decl += '\'';
    }
    decl += "?>";
    return decl;
}
