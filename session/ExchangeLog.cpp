#include "session/ExchangeLog.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "session/SecretMask.h"

namespace {

// Stamped log names tried before the log is left under its own name.
constexpr int kMaxStampSuffix = 10000;

// Moves from to to unless a file named to exists already. 1 moved, 0 a file named to exists,
// -1 any other failure (nothing changed in either case).
int moveFileKeepingExisting(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 1;
    }
    if (errno == EEXIST) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
    // The file system cannot refuse to replace; check first.
    if (platform::fileExists(to)) {
        return 0;
    }
    return std::rename(from.c_str(), to.c_str()) == 0 ? 1 : -1;
}

}  // namespace

bool ExchangeLog::start(const std::string& fileName, bool renameAtClose, std::string& why) {
    if (file.isOpen()) {
        close();
    }
    name.clear();
    renameOnClose = false;
    if (fileName.empty()) {
        why = "no file name for the exchange log";
        return false;
    }
    std::string reason;
    if (!file.open(fileName, true, &reason)) {
        why = "cannot open the exchange log: " + reason;
        return false;
    }
    name = fileName;
    renameOnClose = renameAtClose;
    writeRecord("\n<ZEB_LOG>\n", {}, {});
    return true;
}

void ExchangeLog::writeRequest(const std::string& envelope) {
    if (!file.isOpen()) {
        return;
    }
    writeRecord("<ZEB_Request>", maskPasswords(envelope), "</ZEB_Request>\n");
}

void ExchangeLog::writeResponse(std::string_view text) {
    writeRecord("<ZEB_Response>\n", text, "\n</ZEB_Response>\n");
}

void ExchangeLog::writeRecord(std::string_view head, std::string_view text, std::string_view tail) {
    if (!file.isOpen()) {
        return;
    }
    // A reply can be megabytes: it is copied only when a secret is in it.
    std::string masked;
    if (mask.mayHoldSecret(text)) {
        masked = mask.masked(text);
        text = masked;
    }
    if (text.size() < 4096) {
        // A small record goes out in one write.
        std::string record;
        record.reserve(head.size() + text.size() + tail.size());
        record.append(head).append(text).append(tail);
        file.write(record);
    } else {
        file.write(head);
        file.write(text);
        file.write(tail);
    }
}

void ExchangeLog::close() {
    // Closing twice (endSession called by the host and again at destruction) must neither
    // write a second marker nor rename again.
    if (!file.isOpen()) {
        return;
    }
    writeRecord("</ZEB_LOG>\n", {}, {});
    file.close();
    if (renameOnClose) {
        stampFileName(name);
    }
}

bool ExchangeLog::stampFileName(const std::string& name) {
    // The extension is taken from the file's own name, not from a folder above it.
    const std::size_t slash = name.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < nameStart) {
        dot = name.size();
    }
    // A name taken already (another log closed in the same minute) gets "-2", "-3", ...:
    // a log left under its plain name would be emptied by the next startExchangeLog.
    const std::string stamped = name.substr(0, dot) + platform::formatLocalTime(".%b-%d-%Y-%H-%M");
    const std::string extension = name.substr(dot);
    for (int n = 1; n <= kMaxStampSuffix; ++n) {
        const std::string newName =
            stamped + (n == 1 ? std::string() : "-" + std::to_string(n)) + extension;
        const int moved = moveFileKeepingExisting(name, newName);
        if (moved != 0) {
            return moved > 0;
        }
    }
    return false;
}

std::string ExchangeLog::maskPasswords(std::string_view text) {
    static constexpr std::string_view kName = "password";
    static constexpr std::string_view kMask = "********";
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    auto isNameByte = [&](char c) {
        return !isBlank(c) && c != '<' && c != '>' && c != '/' && c != '=' && c != '"' && c != '\'';
    };
    // The ranges to mask; an element's content is found before the attributes of its start
    // tag, so they are sorted before use, and a range within one masked already is dropped.
    std::vector<std::pair<std::size_t, std::size_t>> masked;
    for (std::size_t at = 0; at + kName.size() <= text.size(); ++at) {
        std::size_t i = 0;
        while (i < kName.size() && (static_cast<unsigned char>(text[at + i]) | 0x20) == kName[i]) {
            ++i;
        }
        if (i < kName.size()) {
            continue;
        }
        const std::size_t nameEnd = at + kName.size();
        std::size_t p = nameEnd;
        while (p < text.size() && isBlank(text[p])) {
            ++p;
        }
        if (p < text.size() && text[p] == '=') {
            // An attribute: its quoted value.
            ++p;
            while (p < text.size() && isBlank(text[p])) {
                ++p;
            }
            if (p >= text.size() || (text[p] != '"' && text[p] != '\'')) {
                continue;
            }
            const std::size_t valueStart = p + 1;
            std::size_t valueEnd = text.find(text[p], valueStart);
            if (valueEnd == std::string_view::npos) {
                valueEnd = text.size();
            }
            masked.emplace_back(valueStart, valueEnd);
            at = valueEnd;
            continue;
        }
        // An element name: only name bytes back to a "<" that opens a start tag.
        std::size_t lt = at;
        while (lt > 0 && isNameByte(text[lt - 1])) {
            --lt;
        }
        if (lt == 0 || text[lt - 1] != '<' || text[lt] == '!' || text[lt] == '?' ||
            (nameEnd < text.size() && isNameByte(text[nameEnd]))) {
            continue;
        }
        // The end of the start tag, outside quoted attribute values.
        std::size_t gt = nameEnd;
        for (char quote = 0; gt < text.size(); ++gt) {
            if (quote != 0) {
                quote = text[gt] == quote ? 0 : quote;
            } else if (text[gt] == '"' || text[gt] == '\'') {
                quote = text[gt];
            } else if (text[gt] == '>') {
                break;
            }
        }
        if (gt >= text.size() || text[gt - 1] == '/') {
            continue;  // cut short, or an empty element
        }
        // Its content, up to the next end tag (which also covers a CDATA section).
        std::size_t contentEnd = text.find("</", gt + 1);
        if (contentEnd == std::string_view::npos) {
            contentEnd = text.size();
        }
        // The loop goes on after the name: attributes of the tag are masked too.
        masked.emplace_back(gt + 1, contentEnd);
        at = nameEnd - 1;
    }
    std::sort(masked.begin(), masked.end());
    std::string out;
    std::size_t copied = 0;
    for (const auto& [start, end] : masked) {
        if (start < copied) {
            continue;
        }
        out.append(text, copied, start - copied);
        out.append(kMask);
        copied = end;
    }
    out.append(text, copied, std::string_view::npos);
    return out;
}
