#include "transport/CookieJar.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "transport/HttpSyntax.h"

namespace PLX {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The delimiters between the tokens of a cookie date.
bool isDateDelimiter(char c) {
    const auto u = static_cast<unsigned char>(c);
    // The colon (0x3A) is left out so that "08:49:37" stays one token, while "06-Nov-94" splits at
    // the hyphens into three.
    return u == 0x09 || (u >= 0x20 && u <= 0x2F) || (u >= 0x3B && u <= 0x40) ||
           (u >= 0x5B && u <= 0x60) || (u >= 0x7B && u <= 0x7E);
}

// 1 to maxDigits digits at the start of token, followed by a non-digit or the end; the
// number of digits read, 0 when the token does not start that way.
std::size_t leadingNumber(std::string_view token, std::size_t minDigits, std::size_t maxDigits,
                          int& value) {
    std::size_t n = 0;
    value = 0;
    while (n < token.size() && isDigit(token[n])) {
        // One digit too many refuses the token instead of cutting it: "1994" with a limit of 2
        // gives 0, not 19. value has changed by then, so callers must go by the returned count.
        if (n == maxDigits) {
            return 0;
        }
        value = value * 10 + (token[n] - '0');
        ++n;
    }
    return n >= minDigits ? n : 0;
}

// hh:mm:ss with one or two digits each, then anything not a digit.
bool readTime(std::string_view token, int& h, int& m, int& s) {
    int* fields[] = {&h, &m, &s};
    for (int i = 0; i < 3; ++i) {
        const std::size_t n = leadingNumber(token, 1, 2, *fields[i]);
        if (n == 0) {
            return false;
        }
        token.remove_prefix(n);
        if (i < 2) {
            if (token.empty() || token.front() != ':') {
                return false;
            }
            token.remove_prefix(1);
        }
    }
    return true;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    // The year is counted from March, which puts the leap day at its end. For 1970-01-01 y becomes
    // 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Max-Age as a number of seconds: an optional "-" and digits only; nullopt otherwise (the
// attribute is then ignored). Long numbers saturate.
std::optional<std::int64_t> readMaxAge(std::string_view text) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        if (!isDigit(c)) {
            return std::nullopt;
        }
        // Stops growing once past the limit, so no length of input overflows, yet the loop goes on
        // to refuse a later non-digit.
        value = value > 100000000000LL ? value : value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// How far in the past an Expires date must lie to remove its cookie.
constexpr std::time_t kExpiresSlack = 24 * 60 * 60;

// A control character (tab aside, which a value may carry as browsers allow), or DEL.
bool holdsControl(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7F) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::time_t> CookieJar::parseDate(std::string_view text) {
    static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
    int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && isDateDelimiter(text[pos])) {
            ++pos;
        }
        const std::size_t start = pos;
        while (pos < text.size() && !isDateDelimiter(text[pos])) {
            ++pos;
        }
        const std::string_view token = text.substr(start, pos - start);
        if (token.empty()) {
            continue;
        }
        int value = 0;
        // The time is tried before the day because "08:49:37" also begins with two digits and a
        // non-digit and would pass as day 8. In "Sun, 06 Nov 1994 08:49:37 GMT" the tokens "Sun"
        // and "GMT" match nothing and are skipped.
        if (!haveTime && readTime(token, hour, minute, second)) {
            haveTime = true;
        } else if (!haveDay && leadingNumber(token, 1, 2, value) != 0) {
            haveDay = true;
            day = value;
        } else if (!haveMonth && token.size() >= 3 && [&] {
                       for (int i = 0; i < 12; ++i) {
                           if (http::equalsIgnoreCase(token.substr(0, 3), kMonths[i])) {
                               month = i + 1;
                               return true;
                           }
                       }
                       return false;
                   }()) {
            haveMonth = true;
        } else if (!haveYear && leadingNumber(token, 2, 4, value) != 0) {
            haveYear = true;
            year = value;
        }
    }
    if (year >= 70 && year <= 99) {
        year += 1900;
    } else if (year >= 0 && year <= 69) {
        year += 2000;
    }
    if (!haveTime || !haveDay || !haveMonth || !haveYear || day < 1 || day > 31 || year < 1601 ||
        hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    // Computed as UTC; a zone named in the text has no effect.
    const std::int64_t seconds =
        daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return static_cast<std::time_t>(seconds);
}

CookieJar::CookieJar(const CookieJar& other) : entries(other.entries) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        byName.emplace(it->name, it);
    }
}

CookieJar& CookieJar::operator=(const CookieJar& other) {
    if (other.entries.empty()) {
        // The usual jar of a session without cookies: nothing to copy.
        if (!entries.empty()) {
            entries.clear();
            byName.clear();
        }
    } else if (this != &other) {
        CookieJar copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void CookieJar::take(std::string_view setCookie, std::time_t now) {
    if (setCookie.size() > kMaxLine) {
        return;
    }
    const std::size_t pairEnd = std::min(setCookie.find(';'), setCookie.size());
    const std::string_view pair = setCookie.substr(0, pairEnd);
    const std::size_t equals = pair.find('=');
    const std::string_view name = equals == std::string_view::npos
                                      ? std::string_view()
                                      : http::trimBlanks(pair.substr(0, equals));
    const std::string_view value =
        http::trimBlanks(equals == std::string_view::npos ? pair : pair.substr(equals + 1));
    // Nothing to hold; or a cookie without a name that would be sent as if it had one.
    if (name.empty() && (value.empty() || value.find('=') != std::string_view::npos)) {
        return;
    }
    // A control character would go into the next request's head as it stands.
    if (holdsControl(name) || holdsControl(value)) {
        return;
    }

    // Attributes: only those that end the cookie matter here; the last of each name counts.
    std::optional<std::int64_t> maxAge;
    std::optional<std::time_t> expires;
    std::string_view attributes = setCookie.substr(pairEnd);
    while (!attributes.empty()) {
        attributes.remove_prefix(1);  // the ';'
        const std::size_t end = std::min(attributes.find(';'), attributes.size());
        const std::string_view attribute = attributes.substr(0, end);
        attributes.remove_prefix(end);
        const std::size_t eq = attribute.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        const std::string_view attributeName = http::trimBlanks(attribute.substr(0, eq));
        const std::string_view attributeValue = http::trimBlanks(attribute.substr(eq + 1));
        if (http::equalsIgnoreCase(attributeName, "Max-Age")) {
            if (const auto seconds = readMaxAge(attributeValue)) {
                maxAge = seconds;
            }
        } else if (http::equalsIgnoreCase(attributeName, "Expires")) {
            if (const auto date = parseDate(attributeValue)) {
                expires = date;
            }
        }
    }
    // Max-Age counts on this clock alone. An Expires date is the server's clock, which may be
    // off: only a date more than a day past (how servers delete a cookie) removes it; any
    // other keeps the cookie for the session.
    const bool expired = maxAge ? *maxAge <= 0 : expires && *expires < now - kExpiresSlack;

    std::string key(name);
    if (expired) {
        remove(key);
        return;
    }
    std::string text;
    text.reserve(name.size() + 1 + value.size());
    if (!name.empty()) {
        text.append(name).append("=");
    }
    text.append(value);

    // readMaxAge saturates near 10^12 seconds, so the sum stays in range.
    std::optional<std::time_t> expiresAt;
    if (maxAge) {
        expiresAt = now + static_cast<std::time_t>(*maxAge);
    }
    const auto found = byName.find(key);
    if (found != byName.end()) {
        found->second->text = std::move(text);  // in place: the cookie keeps its age
        found->second->expires = expiresAt;
        return;
    }
    entries.push_back(Entry{key, std::move(text), expiresAt});
    byName.emplace(std::move(key), std::prev(entries.end()));
    if (entries.size() > kMaxCookies) {
        byName.erase(entries.front().name);
        entries.pop_front();
    }
}

void CookieJar::remove(const std::string& name) {
    const auto found = byName.find(name);
    if (found != byName.end()) {
        // The list entry goes first, because erasing from the map invalidates found. Iterators to
        // the other list entries stay valid.
        entries.erase(found->second);
        byName.erase(found);
    }
}

void CookieJar::clear() {
    entries.clear();
    byName.clear();
}

void CookieJar::dropExpired(std::time_t now) {
    for (auto it = entries.begin(); it != entries.end();) {
        if (expired(*it, now)) {
            byName.erase(it->name);
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<std::string> CookieJar::list(std::time_t now) const {
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    for (const Entry& entry : entries) {
        if (!expired(entry, now)) {
            texts.push_back(entry.text);
        }
    }
    return texts;
}

std::vector<std::string> CookieJar::list() const {
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    for (const Entry& entry : entries) {
        texts.push_back(entry.text);
    }
    return texts;
}

}  // namespace PLX
