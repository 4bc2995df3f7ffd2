#include "zebtext/zebtext.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Utf.h"

namespace {

// Built-in English texts. Placeholders are "%s" only, filled by the caller in the order
// noted beside each text.
struct BuiltIn {
    int32_t number;
    const char* text;
};

constexpr BuiltIn kBuiltIns[] = {
    // Edition code.
    {252, "PLX"},
    // %s: the message the server gave for an error without an error code.
    {329, "The server reported an error without an error code: %s"},
    // %s: the start of the reply.
    {331,
     "The server answered with an HTML page instead of an XML API reply. Check the server "
     "address and that the XML service is running there. The reply began with: %s"},
    // %s: the service address.
    {333,
     "An unexpected error occurred while the request was sent to the XML service at %s. "
     "The request was not completed."},
    // %s date, %s time, %s server.
    {376,
     "On %s at %s the server %s did not answer: the connection failed or timed out. Check "
     "that the server is running and can be reached from this computer."},
    // %s date, %s time.
    {377,
     "On %s at %s the server refused the request. Log on again, or ask the administrator "
     "to check your access rights."},
    // %s date, %s time, %s server.
    {378,
     "On %s at %s the server %s answered, but its reply is not an XML API reply. Check the "
     "server address and that the XML service is running there."},
    // %s date, %s time, %s server.
    {379,
     "On %s at %s the name of the server %s could not be resolved to an address. Check the "
     "server address for typing errors, and that this computer's name service (DNS) works."},
    // %s date, %s time, %s server.
    {380,
     "On %s at %s the server %s could not be trusted: its certificate did not verify or names "
     "another host, so nothing was sent. Check the server address, or ask the administrator "
     "for a valid server certificate or for the certificate of its CA (cacert)."},
    // %s date, %s time.
    {381,
     "On %s at %s the server refused the logon: the user name or the password is not "
     "valid."},
    // %s date, %s time, %s server.
    {382,
     "On %s at %s no secure (TLS) connection could be made with the server %s. Check that the "
     "server address names an HTTPS service, and that the server and this computer share a "
     "TLS version and cipher (tls-min, ciphers)."},
    // %s date, %s time, %s server.
    {383,
     "On %s at %s no secure connection to the server %s was tried: a certificate or key file "
     "(cacert, capath, cert, key, or the default trusted certificates) cannot be read or "
     "used. Check those files and their permissions."},
    // %s date, %s time, %s server.
    {384,
     "On %s at %s the proxy for the server %s could not be reached. Check the proxy setting "
     "(or the http_proxy and https_proxy variables) and that the proxy is running."},
    // %s date, %s time, %s server.
    {385,
     "On %s at %s the proxy refused the connection to the server %s. Ask the proxy's "
     "administrator to allow it, or set noproxy for this server."},
    // %s date, %s time, %s server.
    {386,
     "On %s at %s the proxy asked for a user name and password for the connection to the "
     "server %s, or refused the ones given. Check the credentials in the proxy setting."},
    // %s date, %s time, %s server.
    {387,
     "On %s at %s the server %s answered with an HTTP error status instead of an XML API "
     "reply. Check the server address and its instance path, and that the XML service is "
     "running there."},
    // %s date, %s time, %s server.
    {388,
     "On %s at %s the reply of the server %s was larger than max-reply-size allows and was "
     "not taken. Ask for less in one request, or raise max-reply-size."},
    // %s date, %s time, %s server.
    {389,
     "On %s at %s the server %s answered, but not with an HTTP response that can be read. "
     "Check that the server address names the XML service, and any proxy or gateway on the "
     "way."},
    {565,
     "The XML reader could not be created, so the server's replies cannot be read. The "
     "installation may be incomplete."},
};

const char* builtInText(int32_t number) {
    for (const BuiltIn& b : kBuiltIns) {
        if (b.number == number) {
            return b.text;
        }
    }
    return nullptr;
}

// Shared state of the library; every access holds `mutex`.
struct State {
    std::mutex mutex;
    std::map<int32_t, std::string> replacements;
    bool environmentCatalogLoaded = false;
    ZebMessageBoxSink sink = nullptr;
    void* sinkUser = nullptr;
};

State& state() {
    static State s;
    return s;
}

// Decodes the "\n", "\t" and "\\" escapes of a catalog text; any other backslash is kept.
std::string unescape(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\\' && i + 1 < raw.size()) {
            const char next = raw[i + 1];
            if (next == 'n') {
                out.push_back('\n');
                ++i;
                continue;
            }
            if (next == 't') {
                out.push_back('\t');
                ++i;
                continue;
            }
            if (next == '\\') {
                out.push_back('\\');
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

bool isBlank(const std::string& s) {
    for (char c : s) {
        if (c != ' ' && c != '\t') {
            return false;
        }
    }
    return true;
}

// Parses "NUMBER" (spaces and tabs around it allowed) into an int32.
bool parseNumber(const std::string& s, int32_t& number) {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) {
        ++b;
    }
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) {
        --e;
    }
    if (b == e) {
        return false;
    }
    bool negative = false;
    if (s[b] == '-' || s[b] == '+') {
        negative = s[b] == '-';
        ++b;
    }
    if (b == e) {
        return false;
    }
    long long value = 0;
    for (std::size_t i = b; i < e; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        value = value * 10 + (s[i] - '0');
        if (value > 2147483648LL) {
            return false;
        }
    }
    if (negative) {
        value = -value;
    }
    if (value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    number = static_cast<int32_t>(value);
    return true;
}

// Reads a whole file; false when it cannot be opened or read (a directory, for one).
bool readFile(const char* path, std::string& content) {
    if (path == nullptr || *path == '\0') {
        return false;
    }
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return false;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        content.append(buf, n);
    }
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    return !failed;
}

// Reads a catalog file into entries, in file order. False when the file cannot be read.
bool readCatalog(const char* path, std::vector<std::pair<int32_t, std::string>>& entries) {
    std::string content;
    if (!readFile(path, content)) {
        return false;
    }
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t eol = content.find('\n', pos);
        if (eol == std::string::npos) {
            eol = content.size();
        }
        std::string line = content.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (isBlank(line) || line[0] == '#') {
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        int32_t number = 0;
        if (!parseNumber(line.substr(0, eq), number)) {
            continue;
        }
        entries.emplace_back(number, unescape(line.substr(eq + 1)));
    }
    return true;
}

// Loads the file named by ZEBTEXT_CATALOG once (until the next reset). Caller holds the lock.
void loadEnvironmentCatalogLocked(State& s) {
    if (s.environmentCatalogLoaded) {
        return;
    }
    s.environmentCatalogLoaded = true;
    const char* path = std::getenv("ZEBTEXT_CATALOG");
    std::vector<std::pair<int32_t, std::string>> entries;
    if (path == nullptr || !readCatalog(path, entries)) {
        return;
    }
    for (auto& e : entries) {
        s.replacements[e.first] = std::move(e.second);
    }
}

char* copyOut(const char* text, std::size_t length) {
    char* out = static_cast<char*>(std::malloc(length + 1));
    if (out == nullptr) {
        return nullptr;
    }
    std::memcpy(out, text, length);
    out[length] = '\0';
    return out;
}

// UTF-16 to UTF-8 (inline from platform/Utf.h; this library links no plx library).
std::string toUtf8(const char16_t* text) {
    std::string out;
    if (text != nullptr) {
        platform::utf16ToUtf8Into(out, std::u16string_view(text));
    }
    return out;
}

const char16_t kEmpty16[] = {0};

}  // namespace

extern "C" {

char* _getTextMsg(int32_t number) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    loadEnvironmentCatalogLocked(s);
    const auto it = s.replacements.find(number);
    if (it != s.replacements.end()) {
        return copyOut(it->second.data(), it->second.size());
    }
    const char* text = builtInText(number);
    if (text == nullptr) {
        text = "";
    }
    return copyOut(text, std::strlen(text));
}

void _freeTextMsg(char* text) {
    std::free(text);
}

namespace {

// Writes all of text to standard error such that a closed pipe there never ends the host: SIGPIPE
// is blocked on this thread for the write, one the write raised is taken before the mask is put
// back, and one pending before stays pending.
void writeStandardError(const std::string& text) {
    sigset_t pipeOnly;
    sigset_t previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous) != 0) {
        return;  // cannot write safely
    }
    sigset_t pending;
    sigemptyset(&pending);
    const bool pendingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    std::fflush(stderr);  // what the host wrote there first
    bool brokenPipe = false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            brokenPipe = n < 0 && errno == EPIPE;
            break;
        }
    }
    if (brokenPipe && !pendingBefore) {
        const timespec noWait{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

int32_t _KMessageBoxW(const char16_t* text, const char16_t* caption, uint32_t style, int32_t flag) {
    if (text == nullptr) {
        text = kEmpty16;
    }
    if (caption == nullptr) {
        caption = kEmpty16;
    }
    ZebMessageBoxSink sink;
    void* user;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        sink = s.sink;
        user = s.sinkUser;
    }
    // The sink runs outside the lock, so it may call back into this library.
    if (sink != nullptr) {
        sink(text, caption, style, flag, user);
        return 1;
    }
    std::string line = toUtf8(caption);
    line += ": ";
    line += toUtf8(text);
    line += '\n';
    writeStandardError(line);
    return 1;
}

void _setMessageBoxSink(ZebMessageBoxSink sink, void* user) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sink = sink;
    s.sinkUser = sink != nullptr ? user : nullptr;
}

void _setTextMsg(int32_t number, const char* text) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The automatic catalog comes first, so that an explicit text is never overwritten by it.
    loadEnvironmentCatalogLocked(s);
    if (text == nullptr) {
        s.replacements.erase(number);
    } else {
        s.replacements[number] = text;
    }
}

int32_t _loadTextCatalog(const char* path) {
    std::vector<std::pair<int32_t, std::string>> entries;
    if (!readCatalog(path, entries)) {
        return -1;
    }
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    loadEnvironmentCatalogLocked(s);
    for (auto& e : entries) {
        s.replacements[e.first] = std::move(e.second);
    }
    return static_cast<int32_t>(entries.size());
}

void _resetTextCatalog(void) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.replacements.clear();
    s.environmentCatalogLoaded = false;
}

}  // extern "C"
