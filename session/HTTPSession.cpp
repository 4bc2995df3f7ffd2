#include "session/HTTPSession.h"

#include <fcntl.h>
#include <stdio.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Process.h"
#include "platform/Utf.h"
#include "protocol/PLXSession.h"
#include "response/FailedStatusScan.h"
#include "response/PLXParseXMLResponse.h"
#include "session/MemoryLog.h"
#include "session/TextNumber.h"
#include "text/MessageText.h"
#include "text/XmlText.h"
#include "transport/HttpSyntax.h"
#include "transport/ProxyRoute.h"

namespace {

constexpr std::string_view kEnvelopeStart = "<TALVEX_PLX VERSION='1.0'>";
constexpr std::string_view kEnvelopeEnd = "</TALVEX_PLX>";
constexpr std::string_view kLogoffRequest = "<REQUEST OBJECT='SYSTEM' ACTION='LOGOFF'/>";
constexpr std::string_view kTimedOutRecord = "PLX API call response timed out";
constexpr std::size_t kHtmlPreviewBytes = 500;
// Stamped log names tried before the log is left under its own name.
constexpr int kMaxStampSuffix = 10000;

std::string_view orEmpty(const char* text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// The number that the first five bytes of a reply give (PLX::ExchangeFailed,
// PLX::ExchangeTimedOut).
std::int32_t replyCode(std::string_view reply) {
    return readTextNumber(reply.substr(0, 5));
}

bool isSessionLevelCode(std::int32_t code) {
    switch (code) {
        case 1201:
        case 1300:
        case 1314:
        case 29001:
        case 29002:
        case 29003:
            return true;
        default:
            return false;
    }
}

// At most max bytes from the start of text, shortened so that no UTF-8 sequence is cut in
// two (a cut in the middle of a character would leave the failure text invalid UTF-8).
std::string_view utf8Prefix(std::string_view text, std::size_t max) {
    if (text.size() <= max) {
        return text;
    }
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t end = max;
    if ((byte(end) & 0xC0) == 0x80) {
        // The first byte left out continues a character: leave out that whole character.
        std::size_t lead = end;
        while (lead > 0 && end - lead < 3 && (byte(lead) & 0xC0) == 0x80) {
            --lead;
        }
        if (byte(lead) >= 0xC0) {
            end = lead;
        }
    }
    return text.substr(0, end);
}

// The request as the exchange log shows it: the value of every attribute whose name ends in
// "password" (in any letter case; Password, NewPassword) and the content of every element
// whose name ends so (<Password>...</Password>) replaced by "********", so that a logon the
// host sends itself never reaches the log in the clear.
std::string maskPasswords(std::string_view text) {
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

// Length of the XML prolog at the start of a reply: a byte-order mark or white space, then
// an XML declaration up to and including its ">", unless that ">" is the last byte. 0 when
// the reply does not begin so: a "<?xml" further in is the reply's own text.
std::size_t prologLength(std::string_view text) {
    std::size_t p = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (p < text.size() &&
           (text[p] == ' ' || text[p] == '\t' || text[p] == '\r' || text[p] == '\n')) {
        ++p;
    }
    if (text.compare(p, 5, "<?xml") != 0) {
        return 0;
    }
    const std::size_t gt = text.find('>', p);
    return gt != std::string_view::npos && gt + 1 < text.size() ? gt + 1 : 0;
}

// Secret forms shorter than this count only as whole words (HTTPSession::maskSecrets).
constexpr std::size_t kWholeWordBelow = 8;

// text with every byte outside RFC 3986's unreserved set as "%XX" (hex digits upper or lower
// case).
std::string percentEncoded(std::string_view text, bool upper) {
    const char* const digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (std::isalnum(b) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 15]);
        }
    }
    return out;
}

// The forms in which a secret can come back in a text: as given, escaped for XML (also once
// more, as a server shows the attribute it received), and percent-encoded (also as a form
// field, blanks as "+").
std::vector<std::string> secretFormsOf(std::string_view raw, const std::string& escaped) {
    std::vector<std::string> forms;
    if (raw.empty()) {
        return forms;
    }
    forms.emplace_back(raw);
    forms.push_back(escaped);
    std::string twice;
    for (const char c : escaped) {
        twice += c == '&' ? std::string_view("&amp;") : std::string_view(&c, 1);
    }
    forms.push_back(std::move(twice));
    forms.push_back(percentEncoded(raw, true));
    forms.push_back(percentEncoded(raw, false));
    std::string plus = forms[3];
    for (std::size_t at = 0; (at = plus.find("%20", at)) != std::string::npos;) {
        plus.replace(at, 3, "+");
    }
    forms.push_back(plus);
    return forms;
}

// Longest first (a form inside a longer one is masked with it), each once, none empty.
void sortForms(std::vector<std::string>& forms) {
    forms.erase(std::remove(forms.begin(), forms.end(), std::string()), forms.end());
    std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
}

// The bytes a base64 text stands for (padding and unknown characters ignored).
std::string decodeBase64(std::string_view text) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            v = c - '0' + 52;
        } else if (c == '+') {
            v = 62;
        } else if (c == '/') {
            v = 63;
        }
        if (v < 0) {
            continue;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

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

struct HTTPSession::StatusWatch : PLX::BodyWatcher {
    void bodyGrew(std::string_view body) override { scan.advance(body, false); }
    FailedStatusScan scan;
};

struct HTTPSession::MaskingTrace : PLX::ExchangeTrace {
    explicit MaskingTrace(const HTTPSession& session) : session(session) {}
    void step(const std::string& line) override {
        if (host != nullptr) {
            host->step(session.maskSecrets(line));
        }
    }
    const HTTPSession& session;
    PLX::ExchangeTrace* host = nullptr;
};

HTTPSession::HTTPSession(const char* serverAddress, const char* userName, const char* password,
                         bool useHttps, bool logonMode)
    : HTTPSession(serverAddress, userName, password, useHttps, logonMode,
                  PLX::ConnectionSettings()) {}

bool HTTPSession::addressImpliesHttps(std::string_view serverAddress) {
    constexpr std::string_view kHttps = "https://";
    // Blanks and control characters around the address are dropped as the composition drops
    // them.
    while (!serverAddress.empty() && static_cast<unsigned char>(serverAddress.front()) <= 32) {
        serverAddress.remove_prefix(1);
    }
    return serverAddress.size() >= kHttps.size() &&
           PLX::http::equalsIgnoreCase(serverAddress.substr(0, kHttps.size()), kHttps);
}

HTTPSession::HTTPSession(const char* serverAddress, const char* userName, const char* password,
                         bool useHttps, bool logonMode, const PLX::ConnectionSettings& settings)
    : logonMode(logonMode) {
    exchangeLog = std::make_unique<platform::LogFile>();
    memoryLog = std::make_unique<platform::LogFile>();
    this->userName = escapeXml(orEmpty(userName));
    this->password = escapeXml(orEmpty(password));
    passwordForms = secretFormsOf(orEmpty(password), this->password);
    sortForms(passwordForms);
    secretForms = passwordForms;

    composeServiceAddress(std::string(orEmpty(serverAddress)), serverHost, serviceUrl);

    xmlEncodingName = readXmlEncoding();
    xmlDeclarationText = xmlDeclaration();

    // A control character, a blank or DEL in the host or the path (CR LF from a host's
    // configuration, "DefaultInstance = prod") would go into the request line and the Host
    // header as it stands: such an address fails every request instead.
    serviceAddressUsable = true;
    for (const char16_t u : serviceUrl) {
        if (u <= 0x20 || u == 0x7F) {
            serviceAddressUsable = false;
            break;
        }
    }

    // An https:// address means HTTPS whatever the flag says: the host wrote it, and the
    // logon must not go out in clear. The flag turns HTTPS on for any other address.
    this->useHttps = useHttps || addressImpliesHttps(orEmpty(serverAddress));
    serviceUrl.insert(0, this->useHttps ? u"https://" : u"http://");
    const std::string serviceUrlUtf8 = platform::utf16ToUtf8(serviceUrl);

    maskingTrace = std::make_unique<MaskingTrace>(*this);
    protocolSession = std::make_unique<PLX::PLXSession>(serviceUrlUtf8);
    statusWatch = std::make_unique<StatusWatch>();
    protocolSession->setBodyWatcher(statusWatch.get());
    protocolSession->setCharset(xmlEncodingName);
    protocolSession->setBodyPrefix(xmlDeclarationText);
    protocolSession->setSettings(settings);
    noteProxySecrets();

    switchMemoryLogOn();

    parser = std::make_unique<PLXParseXMLResponse>(serviceUrlUtf8);
}

HTTPSession::~HTTPSession() {
    if (logonMode) {
        try {
            endSession();
        } catch (...) {
            // Nothing may leave a destructor; the logoff is best effort.
        }
    }
    // The protocol session logs off on its own while it is still marked logged on.
    protocolSession.reset();
    parser.reset();
    if (memoryLog->isOpen()) {
        memoryLog->close();
    }
    // An exchange log still open here is closed by its stream, without the closing marker.
}

// ---------------------------------------------------------------------------------------
// Address composition

void HTTPSession::composeServiceAddress(const std::string& serverAddress, std::string& serverHost,
                                        std::u16string& serviceUrl) {
    // Blanks and control characters (code 32 or below) around the address; bytes of
    // multi-byte UTF-8 characters are all above 127, so this works on the bytes.
    std::size_t begin = 0;
    std::size_t end = serverAddress.size();
    while (begin < end && static_cast<unsigned char>(serverAddress[begin]) <= 32) {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(serverAddress[end - 1]) <= 32) {
        --end;
    }
    if (end > begin && serverAddress[end - 1] == '/') {
        --end;
    }

    serverHost.assign(serverAddress, begin, end - begin);
    serviceUrl = platform::utf8ToUtf16(serverHost);

    const std::size_t scheme = serviceUrl.find(u"://");
    if (scheme == std::u16string::npos) {
        serviceUrl += instancePath();
    } else {
        serviceUrl.erase(0, scheme + 3);
        std::size_t p = serviceUrl.find(u':');
        const std::size_t close = serviceUrl.find(u']');
        if (!serviceUrl.empty() && serviceUrl.front() == u'[' && close != std::u16string::npos &&
            close < serviceUrl.find(u'/')) {
            p = close + 1;  // an IPv6 address in brackets is the server, brackets included
        } else if (p == std::u16string::npos) {
            p = serviceUrl.find(u'/');
        }
        serverHost = platform::utf16ToUtf8(std::u16string_view(serviceUrl).substr(0, p));

        const std::size_t firstSlash = serviceUrl.find(u'/');
        if (firstSlash == std::u16string::npos) {
            serviceUrl += instancePath();
        } else {
            const std::size_t secondSlash = serviceUrl.find(u'/', firstSlash + 1);
            if (secondSlash != std::u16string::npos) {
                serviceUrl.erase(secondSlash);
            }
        }
    }
    serviceUrl += u"/XmlService";
}

std::u16string HTTPSession::instancePath() {
    if (getTextMsg(kMsgEditionCode) != "JBX") {
        return u"/plx";
    }

    std::string result = "/1";
    const std::string file = platform::pathBesideExecutable("Instance.ini");
    // Only a regular file is read: a FIFO or a device of that name counts as no file (it
    // could block the host or feed it without end).
    const int fd = platform::openRegularFileForReading(file);
    if (fd < 0) {
        return platform::utf8ToUtf16(result);
    }
    std::FILE* in = ::fdopen(fd, "r");
    if (in == nullptr) {
        ::close(fd);
        return platform::utf8ToUtf16(result);
    }

    // Lines are read in pieces of at most 254 characters. Only a piece that begins a line
    // counts: the rest of a long line is never taken for a line of its own.
    char piece[255];
    bool lineStart = true;
    while (std::fgets(piece, sizeof piece, in) != nullptr) {
        std::string_view line(piece, std::strlen(piece));
        const bool pieceBeginsLine = lineStart;
        lineStart = !line.empty() && line.back() == '\n';
        if (!pieceBeginsLine || line.substr(0, 15) != "DefaultInstance") {
            continue;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        const std::size_t eq = line.find('=');
        if (eq != std::string_view::npos) {
            line.remove_prefix(eq + 1);
        }
        result.clear();
        if (line.empty() || line.front() != '/') {
            result.push_back('/');
        }
        result.append(line);
        break;
    }
    std::fclose(in);
    return platform::utf8ToUtf16(result);
}

void HTTPSession::setExchangeTrace(PLX::ExchangeTrace* trace) {
    maskingTrace->host = trace;
    protocolSession->setTrace(trace != nullptr ? maskingTrace.get() : nullptr);
}

void HTTPSession::setConnectionSettings(const PLX::ConnectionSettings& settings) {
    protocolSession->setSettings(settings);
    noteProxySecrets();
}

const PLX::ConnectionSettings& HTTPSession::getConnectionSettings() const {
    return protocolSession->getSettings();
}

bool HTTPSession::setConnectionSetting(std::string_view name, std::string_view value,
                                       std::string* why) {
    PLX::ConnectionSettings changed = protocolSession->getSettings();
    if (!changed.set(name, value, why)) {
        return false;
    }
    protocolSession->setSettings(changed);
    noteProxySecrets();
    return true;
}

// ---------------------------------------------------------------------------------------
// Requests

bool HTTPSession::executeRequest(const std::u16string& requestText, bool recordRequest) {
    std::string envelope;
    try {
        // The envelope's own pieces are ASCII, so converting the host's text alone gives the
        // same bytes as converting the whole envelope.
        const std::string body = platform::utf16ToUtf8(requestText);
        envelope.reserve(kEnvelopeStart.size() + body.size() + kEnvelopeEnd.size());
        envelope.append(kEnvelopeStart).append(body).append(kEnvelopeEnd);
    } catch (...) {
        return failWithRaisedError();
    }
    return execute(envelope, recordRequest);
}

bool HTTPSession::executeRequest(const std::string& requestTextUtf8, bool recordRequest) {
    std::string envelope;
    try {
        envelope.reserve(kEnvelopeStart.size() + requestTextUtf8.size() + kEnvelopeEnd.size());
        envelope.append(kEnvelopeStart).append(requestTextUtf8).append(kEnvelopeEnd);
    } catch (...) {
        return failWithRaisedError();
    }
    return execute(envelope, recordRequest);
}

bool HTTPSession::failWithRaisedError() {
    describeRaisedError(true);
    if (memoryLog->isOpen()) {
        writeMemoryRecord();
    }
    return false;
}

void HTTPSession::describeRaisedError(bool recordIt) {
    errorText.clear();
    failureDetail.clear();
    try {
        failureDetail = "the request failed inside the library";
        if (std::current_exception()) {
            try {
                throw;
            } catch (const std::exception& e) {
                failureDetail += std::string(": ") + e.what();
            } catch (...) {
            }
        }
        errorText = messageText(kMsgRequestError, {platform::utf16ToUtf8(serviceUrl)});
        if (recordIt && !exchangeLogName.empty()) {
            writeResponseRecord(errorText);
        }
    } catch (...) {
        // Out of memory while describing the failure: the result is still false.
    }
}

bool HTTPSession::execute(const std::string& envelope, bool recordRequest) {
    // The proxy follows the environment of the moment, and so do its credentials.
    try {
        noteProxySecrets();
    } catch (...) {
        // Out of memory: the forms noted before still hold.
    }
    const bool accepted = executeAndJudge(envelope, recordRequest);
    try {
        maskSecretsIn(errorText);
        maskSecretsIn(failureDetail);
        maskSecretsIn(serverErrorCode);
    } catch (...) {
        // Out of memory: nothing that could hold a secret is shown.
        errorText.clear();
        failureDetail.clear();
        serverErrorCode.clear();
    }
    return accepted;
}

std::string HTTPSession::maskSecrets(std::string_view text) const {
    std::string masked(text);
    maskSecretsIn(masked);
    return masked;
}

void HTTPSession::maskSecretsIn(std::string& text) const {
    // Texts are shown to users and logged by hosts: no secret appears in them, even where a
    // server or a proxy echoed it back. A short form counts only as a whole word, so that it
    // does not mask parts of other words; a long one counts anywhere.
    static constexpr std::string_view kMask = "********";
    auto isWordByte = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    };
    for (const std::string& form : secretForms) {
        const bool anywhere = form.size() >= kWholeWordBelow;
        std::size_t at = 0;
        while ((at = text.find(form, at)) != std::string::npos) {
            const std::size_t end = at + form.size();
            const bool whole =
                anywhere ||
                ((at == 0 || !isWordByte(text[at - 1]) || !isWordByte(form.front())) &&
                 (end == text.size() || !isWordByte(text[end]) || !isWordByte(form.back())));
            if (whole) {
                text.replace(at, form.size(), kMask);
                at += kMask.size();
            } else {
                at += 1;
            }
        }
    }
}

std::string HTTPSession::maskedPrefix(std::string_view text, std::size_t max) const {
    // A secret that straddles the bound is masked whole before the text is cut.
    std::size_t longest = 0;
    for (const std::string& form : secretForms) {
        longest = std::max(longest, form.size());
    }
    const std::string masked = maskSecrets(text.substr(0, max + longest));
    return std::string(utf8Prefix(masked, max));
}

void HTTPSession::noteProxySecrets() {
    const PLX::ProxyRoute route =
        PLX::ProxyRoute::select(protocolSession->getUrl(), protocolSession->getSettings());
    const std::string& authorization = route.authorization();
    if (authorization == proxyAuthorization) {
        return;  // the same credentials as before: the forms stand
    }
    proxyAuthorization = authorization;
    std::vector<std::string> forms = passwordForms;
    constexpr std::string_view kBasic = "Basic ";
    if (authorization.size() > kBasic.size()) {
        const std::string token = authorization.substr(kBasic.size());
        forms.push_back(token);
        const std::string pair = decodeBase64(token);
        const std::size_t colon = pair.find(':');
        if (colon != std::string::npos) {
            std::vector<std::string> more =
                secretFormsOf(pair.substr(colon + 1), escapeXml(pair.substr(colon + 1)));
            forms.insert(forms.end(), more.begin(), more.end());
            more = secretFormsOf(pair, escapeXml(pair));
            forms.insert(forms.end(), more.begin(), more.end());
        }
    }
    sortForms(forms);
    secretForms.swap(forms);
}

bool HTTPSession::executeAndJudge(const std::string& envelope, bool recordRequest) {
    errorText.clear();
    failureDetail.clear();
    serverErrorCode.clear();
    const bool loggingOn = logonMode && !logonDone;
    try {
        if (!serviceAddressUsable) {
            return failUnusableAddress(envelope, recordRequest);
        }
        exchange(envelope, recordRequest, loggingOn);
    } catch (...) {
        return failWithRaisedError();
    }

    if (memoryLog->isOpen()) {
        writeMemoryRecord();
    }

    bool accepted = false;
    try {
        accepted = judgeReply(loggingOn);
    } catch (...) {
        // The reply is in the exchange log already: the failure is only described.
        describeRaisedError(false);
        return false;
    }
    if (accepted && loggingOn) {
        logonDone = true;
    }
    return accepted;
}

bool HTTPSession::failUnusableAddress(const std::string& envelope, bool recordRequest) {
    if (recordRequest && !exchangeLogName.empty()) {
        writeRequestRecordUtf8(envelope);
    }
    std::string date;
    std::string time;
    platform::localDateAndTime(date, time);
    errorText = messageText(kMsgNoReply, {date, time, serverHost});
    // Which character makes the address unusable, and where (counted in characters from 1).
    for (std::size_t i = 0; i < serviceUrl.size(); ++i) {
        const char16_t u = serviceUrl[i];
        if (u <= 0x20 || u == 0x7F) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            failureDetail = std::string("the service address ") +
                            (u == 0x20 ? "holds a blank" : "holds the control character 0x") +
                            (u == 0x20 ? "" : std::string{kHex[u >> 4], kHex[u & 15]}) +
                            " at character " + std::to_string(i + 1) +
                            "; nothing was connected or sent";
            break;
        }
    }
    if (!exchangeLogName.empty()) {
        writeResponseRecord(errorText);
    }
    if (memoryLog->isOpen()) {
        writeMemoryRecord();
    }
    return false;
}

void HTTPSession::exchange(const std::string& envelope, bool recordRequest, bool loggingOn) {
    if (recordRequest && !exchangeLogName.empty()) {
        writeRequestRecordUtf8(envelope);
    }

    FailedStatusScan& scan = statusWatch->scan;
    scan.reset();
    std::string received = loggingOn ? protocolSession->logon(userName, password, localizedLogon)
                                     : protocolSession->post(envelope);

    // The pre-check runs in the same pass as the search for a zero byte: a reply can be
    // megabytes long, and each pass over it costs. Most of it ran while the reply was read;
    // what it saw is the start of a reply taken, and of nothing else. Zero bytes that end the
    // reply are a terminator some servers send, and are dropped; no XML reply holds one
    // anywhere else (a UTF-16 reply does), so such a reply is kept whole and not accepted.
    if (!protocolSession->replyTaken()) {
        scan.reset();
    }
    scan.advance(received, true);
    const std::size_t failedStatus = scan.failedAt();
    hasZeroByte = false;
    if (scan.length() < received.size()) {
        if (received.find_first_not_of('\0', scan.length()) == std::string::npos) {
            received.resize(scan.length());
        } else {
            hasZeroByte = true;
        }
    }
    responseText = std::move(received);
    responseStart = prologLength(responseText);

    // The first failed status lies in the reply the parser gets unless it starts in the
    // prolog; then the parser looks at the rest on its own.
    if (hasZeroByte) {
        parser->Parse(std::string_view(), false);  // forgets the previous reply's answers
    } else if (failedStatus == std::string_view::npos || failedStatus >= responseStart) {
        parser->Parse(reply(), failedStatus != std::string_view::npos);
    } else {
        parser->Parse(reply());
    }

    std::string path;
    serverErrorCode = parser->GetFirstErrorCode(path);

    if (!exchangeLogName.empty()) {
        writeResponseRecord(replyCode(reply()) == PLX::ExchangeTimedOut ? kTimedOutRecord
                                                                        : reply());
    }
}

bool HTTPSession::judgeReply(bool loggingOn) {
    const std::int32_t code = replyCode(reply());
    std::string date;
    std::string time;
    if (code == PLX::ExchangeFailed || code == PLX::ExchangeTimedOut) {
        // No reply: the server may have ended the session, so the protocol session sends no
        // logoff of its own for it.
        const std::string& detail = protocolSession->getFailureDetail();
        failureDetail = detail.empty() ? std::string("the exchange failed") : detail;
        protocolSession->setLoggedOn(false);
        platform::localDateAndTime(date, time);
        errorText = messageText(kMsgNoReply, {date, time, serverHost});
        return false;
    }
    // A reply arrived but is not an API reply: the server answered, so the session it holds
    // stays as it was.
    const auto notApiReply = [&](std::string detail) {
        failureDetail = std::move(detail);
        platform::localDateAndTime(date, time);
        errorText = messageText(kMsgNotApiReply, {date, time, serverHost});
        return false;
    };
    if (hasZeroByte) {
        return notApiReply("the reply holds a zero byte before its end, which no XML reply does");
    }
    if (parser->IsHTMLResponse()) {
        failureDetail = "the server sent an HTML page instead of an API reply";
        const std::string_view text = reply();
        errorText = messageText(kMsgHtmlReply, {maskedPrefix(text, kHtmlPreviewBytes)});
        if (text.size() > kHtmlPreviewBytes) {
            errorText += "...";
        }
        return false;
    }
    // A refusal the reader recorded counts even where the reply breaks off after it.
    std::string errorCode;
    std::string path;
    const bool refused = !isAcceptedReply(errorCode, path);
    // A logon is accepted only without any failed response, whatever its error and where.
    const bool logonRefused = loggingOn && parser->GetFailedResponseCount() > 0;
    if (refused || logonRefused) {
        platform::localDateAndTime(date, time);
        errorText = isPasswordRefusal() ? messageText(kMsgPasswordRefused, {date, time})
                                        : messageText(kMsgRefused, {date, time});
        const std::string message = parser->GetFirstErrorMessage(path);
        const std::string what = refused ? "the request" : "the logon";
        if (errorCode.empty()) {
            failureDetail = "the server refused " + what + " (a response with a failed status)";
        } else {
            failureDetail = "the server refused " + what + " with error " + errorCode +
                            (message.empty() || message == errorCode ? "" : ": " + message);
        }
        return false;
    }
    if (!parser->HasElement()) {
        return notApiReply(reply().empty() ? "the reply is empty"
                                           : "the reply does not begin with an XML element");
    }
    if (parser->ReaderFailed()) {
        return notApiReply("the reply is not an XML document that can be read: " +
                           parser->GetReadFailure());
    }
    if (!parser->IsApiReply()) {
        const std::string root = PLX::http::printableFirstLine(parser->GetRootName());
        if (!parser->HasApiRoot()) {
            return notApiReply("the reply's root element is <" + root + ">, not <" +
                               std::string(PLXParseXMLResponse::kRootName) + ">");
        }
        return notApiReply("the reply does not end with the end of its root element <" + root +
                           ">");
    }
    return true;
}

bool HTTPSession::isAcceptedReply(std::string& code, std::string& path) {
    path.clear();
    code = parser->GetFirstErrorCode(path);
    return !(path == PLXParseXMLResponse::kResponsePath && !code.empty() &&
             isSessionLevelCode(readTextNumber(code)));
}

bool HTTPSession::isPasswordRefusal() {
    std::string path;
    const std::string code = parser->GetFirstErrorCode(path);
    if (readTextNumber(code) != 1314) {
        return false;
    }
    return parser->GetFirstErrorMessage(path).find("password") != std::string::npos;
}

void HTTPSession::endSession() {
    if (logonDone) {
        executeRequest(std::string(kLogoffRequest), true);
        protocolSession->setLoggedOn(false);
        logonDone = false;
    }
    if (!exchangeLogName.empty()) {
        closeExchangeLog();
    }
}

// ---------------------------------------------------------------------------------------
// Exchange log

bool HTTPSession::startExchangeLog(const std::string& fileName, bool renameOnClose) {
    if (exchangeLog->isOpen()) {
        closeExchangeLog();
    }
    exchangeLogName.clear();
    renameLogOnClose = false;
    if (fileName.empty()) {
        failureDetail = "no file name for the exchange log";
        return false;
    }
    std::string why;
    if (!exchangeLog->open(fileName, true, &why)) {
        failureDetail = "cannot open the exchange log: " + why;
        return false;
    }
    exchangeLogName = fileName;
    renameLogOnClose = renameOnClose;
    writeRecord("\n<ZEB_LOG>\n", {}, {});
    return true;
}

void HTTPSession::writeRequestRecord(const std::u16string& envelope) {
    writeRequestRecordUtf8(platform::utf16ToUtf8(envelope));
}

void HTTPSession::writeRequestRecordUtf8(const std::string& envelope) {
    if (!exchangeLog->isOpen()) {
        return;
    }
    writeRecord("<ZEB_Request>", maskPasswords(envelope), "</ZEB_Request>\n");
}

void HTTPSession::writeResponseRecord(std::string_view text) {
    writeRecord("<ZEB_Response>\n", text, "\n</ZEB_Response>\n");
}

void HTTPSession::writeRecord(std::string_view head, std::string_view text, std::string_view tail) {
    if (!exchangeLog->isOpen()) {
        return;
    }
    // A reply can be megabytes: it is copied only when a secret is in it.
    std::string masked;
    bool secret = false;
    for (const std::string& form : secretForms) {
        secret = secret || text.find(form) != std::string_view::npos;
    }
    if (secret) {
        masked = maskSecrets(text);
        text = masked;
    }
    if (text.size() < 4096) {
        // A small record goes out in one write.
        std::string record;
        record.reserve(head.size() + text.size() + tail.size());
        record.append(head).append(text).append(tail);
        exchangeLog->write(record);
    } else {
        exchangeLog->write(head);
        exchangeLog->write(text);
        exchangeLog->write(tail);
    }
    noteLogWrite(*exchangeLog);
}

void HTTPSession::closeExchangeLog() {
    // Closing twice (endSession called by the host and again at destruction) must neither
    // write a second marker nor rename again.
    if (!exchangeLog->isOpen()) {
        return;
    }
    writeRecord("</ZEB_LOG>\n", {}, {});
    exchangeLog->close();
    if (renameLogOnClose) {
        stampLogFileName();
    }
}

void HTTPSession::stampLogFileName() {
    // The extension is taken from the file's own name, not from a folder above it.
    const std::size_t slash = exchangeLogName.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = exchangeLogName.rfind('.');
    if (dot == std::string::npos || dot < nameStart) {
        dot = exchangeLogName.size();
    }
    // A name taken already (another log closed in the same minute) gets "-2", "-3", ...:
    // a log left under its plain name would be emptied by the next startExchangeLog.
    const std::string stamped =
        exchangeLogName.substr(0, dot) + platform::formatLocalTime(".%b-%d-%Y-%H-%M");
    const std::string extension = exchangeLogName.substr(dot);
    for (int n = 1; n <= kMaxStampSuffix; ++n) {
        const std::string newName =
            stamped + (n == 1 ? std::string() : "-" + std::to_string(n)) + extension;
        if (moveFileKeepingExisting(exchangeLogName, newName) != 0) {
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Memory log

void HTTPSession::switchMemoryLogOn() {
    MemoryLog::open(*memoryLog);
}

void HTTPSession::writeMemoryRecord() {
    try {
        MemoryLog::countRequest(*memoryLog);
    } catch (...) {
        // Writing a log never fails a request.
    }
    noteLogWrite(*memoryLog);
}

void HTTPSession::noteLogWrite(const platform::LogFile& log) {
    // A log that failed writes nothing more; the request goes on, the host can ask.
    if (log.failed()) {
        logWriteFailed = true;
    }
}
