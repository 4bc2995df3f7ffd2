#include "session/SecretMask.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

#include "text/XmlText.h"

namespace {

constexpr std::string_view kMask = "********";
// Secret forms shorter than this count only as whole words.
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

}  // namespace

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

void SecretMask::setPassword(std::string_view password, const std::string& escaped) {
    passwordForms = secretFormsOf(password, escaped);
    sortForms(passwordForms);
    secretForms = passwordForms;
    proxyAuthorization.clear();
}

void SecretMask::noteProxyAuthorization(const std::string& authorization) {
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

bool SecretMask::sameProxyInputs(const char* const* inputs, std::size_t count) const {
    if (!inputsKept || count != proxyInputCount) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if ((inputs[i] != nullptr) != proxyInputGiven[i] ||
            (inputs[i] != nullptr && proxyInputs[i] != inputs[i])) {
            return false;
        }
    }
    return true;
}

void SecretMask::keepProxyInputs(const char* const* inputs, std::size_t count) {
    inputsKept = false;  // until every text is copied
    proxyInputCount = std::min(count, kProxyInputs);
    for (std::size_t i = 0; i < proxyInputCount; ++i) {
        proxyInputGiven[i] = inputs[i] != nullptr;
        proxyInputs[i].assign(inputs[i] != nullptr ? inputs[i] : "");
    }
    inputsKept = true;
}

void SecretMask::maskIn(std::string& text) const {
    // Texts are shown to users and logged by hosts: no secret appears in them, even where a
    // server or a proxy echoed it back. A short form counts only as a whole word, so that it
    // does not mask parts of other words; a long one counts anywhere.
    auto isWordByte = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    };
    if (text.empty()) {
        return;  // most result texts of an accepted reply
    }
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

std::string SecretMask::masked(std::string_view text) const {
    std::string out(text);
    maskIn(out);
    return out;
}

std::string SecretMask::maskedPrefix(std::string_view text, std::size_t max) const {
    // A secret that straddles the bound is masked whole before the text is cut.
    std::size_t longest = 0;
    for (const std::string& form : secretForms) {
        longest = std::max(longest, form.size());
    }
    const std::string out = masked(text.substr(0, max + longest));
    return std::string(utf8Prefix(out, max));
}

bool SecretMask::mayHoldSecret(std::string_view text) const {
    for (const std::string& form : secretForms) {
        if (text.find(form) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}
