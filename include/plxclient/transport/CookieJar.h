#pragma once

#include <cstddef>
#include <ctime>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../platform/Export.h"

namespace PLX {

// The cookies of one server, kept as a browser keeps them for one host: each cookie is held
// as its "name=value" pair, with the time it expires when "Max-Age" gave one, in the order the
// cookies were first set. Used by one thread at a time; copyable.
class PLX_API CookieJar {
  public:
    // Cookies held at most; past it the oldest goes.
    static constexpr std::size_t kMaxCookies = 1000;
    // Longest "Set-Cookie" value (or header line, see URLConnection) taken; a longer one is
    // ignored.
    static constexpr std::size_t kMaxLine = 8 * 1024;

    CookieJar() = default;
    // A copy indexes its own entries.
    CookieJar(const CookieJar& other);
    CookieJar& operator=(const CookieJar& other);
    CookieJar(CookieJar&&) noexcept = default;
    CookieJar& operator=(CookieJar&&) noexcept = default;

    // Takes one "Set-Cookie" value, or a cookie as held ("name=value"). Its name-value pair
    // (the text before the first ";", name and value trimmed; without "=" the name is empty)
    // is kept; the attributes are dropped once read. A cookie held under the same name is
    // replaced in place. "Max-Age" of 0 or less removes the cookie of that name instead, and
    // so does an "Expires" date more than a day before now when no usable "Max-Age" is given
    // (a later date, in the past by the server's clock or not, keeps the cookie: the clocks
    // may differ); a removed cookie is not added. A positive "Max-Age" of N makes the cookie
    // expire N seconds after now (see dropExpired); without one it lasts as long as the jar. A text
    // over kMaxLine bytes, with neither name nor value, with an empty name and a value holding "=",
    // or whose name or value holds a control character other than tab (CR, LF, NUL, DEL, ...), is
    // ignored. Costs the same however many cookies are held.
    void take(std::string_view setCookie, std::time_t now);
    void clear();
    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    // Removes the cookies whose "Max-Age" has run out by now (more than N whole seconds after
    // they were taken, so a cookie never goes early).
    void dropExpired(std::time_t now);
    // The held cookies as "name=value" texts, oldest first.
    std::vector<std::string> list() const;
    // The same, leaving out those that have run out by now.
    std::vector<std::string> list(std::time_t now) const;
    // Calls f with each held "name=value" text, oldest first.
    template <typename F>
    void forEach(F&& f) const {
        for (const Entry& entry : entries) {
            f(entry.text);
        }
    }

    // A cookie date as "Expires" gives it, read leniently as browsers do (RFC 6265, 5.1.1):
    // the first time, day of month, month name and year found among its tokens, in any
    // order. nullopt when one of them is missing or out of range.
    static std::optional<std::time_t> parseDate(std::string_view text);

  private:
    struct Entry {
        std::string name;
        std::string text;                    // "name=value", or the value alone for an empty name
        std::optional<std::time_t> expires;  // from "Max-Age"; none: lasts as long as the jar
    };

    static bool expired(const Entry& entry, std::time_t now) {
        return entry.expires && *entry.expires < now;
    }

    void remove(const std::string& name);

    std::list<Entry> entries;  // oldest first
    std::unordered_map<std::string, std::list<Entry>::iterator> byName;
};

}  // namespace PLX
