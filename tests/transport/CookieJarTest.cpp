#include "transport/CookieJar.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

using PLX::CookieJar;
using Cookies = std::vector<std::string>;

// 2026-12-23 12:00:00 UTC, the "now" of these tests.
constexpr std::time_t kNow = 1798027200;

TEST(CookieJarTest, TakeTable) {
    struct Case {
        Cookies held;  // taken first, in order
        std::string setCookie;
        Cookies result;
    };
    const Cookies ab = {"a=1", "b=2"};
    const std::vector<Case> cases = {
        // Attributes are dropped; name and value are trimmed.
        {{}, "SID=abc; Path=/; Secure; HttpOnly", {"SID=abc"}},
        {{}, "  SID = abc ;Path=/", {"SID=abc"}},
        {{}, "SID=a=b=c", {"SID=a=b=c"}},
        {{}, "SID=", {"SID="}},
        {{}, "SID=\"quoted value\"", {"SID=\"quoted value\""}},
        // Without "=" the text is a value with an empty name, which one later such replaces.
        {{}, "token", {"token"}},
        {{"token"}, "other; Path=/", {"other"}},
        {{}, "", {}},
        {{}, " ; Path=/", {}},
        {{}, "=", {}},
        {{"a=1"}, "=a=2", {"a=1"}},
        // A held name is replaced in place; names are case-sensitive.
        {ab, "a=3; Path=/", {"a=3", "b=2"}},
        {ab, "A=3", {"a=1", "b=2", "A=3"}},
        {ab, "b=2", ab},
        // Max-Age of 0 or less removes; a positive one keeps; an unusable one is ignored.
        {ab, "a=x; Max-Age=0", {"b=2"}},
        {ab, "a=x; max-age=-5", {"b=2"}},
        {ab, "c=x; Max-Age=0", ab},
        {ab, "a=x; Max-Age=60", {"a=x", "b=2"}},
        {ab, "a=x; Max-Age=abc", {"a=x", "b=2"}},
        {ab, "a=x; Max-Age=", {"a=x", "b=2"}},
        {ab, "a=x; Max-Age=99999999999999999999999", {"a=x", "b=2"}},
        {ab, "a=x; Max-Age=-99999999999999999999999", {"b=2"}},
        // An Expires more than a day past removes (how servers delete); a later one keeps, so
        // a server clock behind this one drops no session; so does an unreadable one.
        {ab, "a=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT", {"b=2"}},
        {ab, "a=x; expires=Tue, 22 Dec 2026 11:59:59 GMT", {"b=2"}},
        {ab, "a=x; expires=Tue, 22 Dec 2026 12:00:00 GMT", {"a=x", "b=2"}},
        {ab, "a=x; expires=Wed, 23 Dec 2026 11:58:00 GMT", {"a=x", "b=2"}},
        {ab, "c=x; expires=Wed, 23 Dec 2026 11:59:59 GMT", {"a=1", "b=2", "c=x"}},
        {ab, "a=x; Expires=Wed, 23 Dec 2026 12:00:01 GMT", {"a=x", "b=2"}},
        {ab, "a=x; Expires=Fri, 01 Jan 2100 00:00:00 GMT", {"a=x", "b=2"}},
        {ab, "a=x; Expires=never", {"a=x", "b=2"}},
        // Max-Age wins over Expires.
        {ab, "a=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=60", {"a=x", "b=2"}},
        {ab, "a=x; Max-Age=0; Expires=Fri, 01 Jan 2100 00:00:00 GMT", {"b=2"}},
        // A control character in the name or value ignores the cookie (it would go into the
        // next request's head); in an attribute it does no harm; a tab inside a value is kept.
        {ab, "a=1\rX-Injected: yes", ab},
        {ab, "a=1\nX-Injected: yes", ab},
        {ab, std::string("a=1\0x", 5), ab},
        {ab, "a=\x7f", ab},
        {ab, "a\x01=1", ab},
        {ab, "c=\x1b[31m; Path=/", ab},
        {ab, "c=1; Path=/\r", {"a=1", "b=2", "c=1"}},
        {ab, "c=1\t2", {"a=1", "b=2", "c=1\t2"}},
        // The last of an attribute counts.
        {ab, "a=x; Max-Age=0; Max-Age=10", {"a=x", "b=2"}},
        // A value over 8 KiB is ignored.
        {ab,
         "a=" + std::string(CookieJar::kMaxLine - 2, 'v'),
         {"a=" + std::string(CookieJar::kMaxLine - 2, 'v'), "b=2"}},
        {ab, "a=" + std::string(CookieJar::kMaxLine - 1, 'v'), ab},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        CookieJar jar;
        for (const std::string& cookie : cases[i].held) {
            jar.take(cookie, kNow);
        }
        jar.take(cases[i].setCookie, kNow);
        EXPECT_EQ(jar.list(), cases[i].result) << "case " << i;
        EXPECT_EQ(jar.size(), cases[i].result.size()) << "case " << i;
    }
}

TEST(CookieJarTest, DatesAreReadAsBrowsersReadThem) {
    struct Case {
        std::string text;
        std::time_t time;  // 0: not a date
    };
    const std::vector<Case> cases = {
        {"Wed, 23 Dec 2026 12:00:00 GMT", kNow},
        {"Wednesday, 23-Dec-26 12:00:00 GMT", kNow},  // two-digit year
        {"Wed Dec 23 12:00:00 2026", kNow},           // asctime order
        {"23 dec 2026 12:00:00", kNow},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Thu, 01 Jan 1970 00:00:01 GMT", 1},
        {"Fri, 31 Dec 1999 23:59:59 GMT", 946684799},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"06 Nov 94 8:49:37", 784111777},
        {"Sat, 01 Jan 2000 00:00:00 GMT", 946684800},
        {"Tue, 01 Jan 69 00:00:00 GMT", 3124224000},  // 69 is 2069
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto time = CookieJar::parseDate(cases[i].text);
        ASSERT_TRUE(time.has_value()) << "case " << i;
        EXPECT_EQ(*time, cases[i].time) << "case " << i;
    }
    const std::vector<std::string> notDates = {
        "",
        "never",
        "Wed, 23 Dec 2026",               // no time
        "Wed, 23 2026 12:00:00 GMT",      // no month
        "Wed, Dec 2026 12:00:00 GMT",     // the year taken as day, no year
        "Wed, 32 Dec 2026 12:00:00 GMT",  // day out of range
        "Wed, 23 Dec 2026 24:00:00 GMT",  // hour out of range
        "Wed, 23 Dec 1600 12:00:00 GMT",  // before 1601
        "Wed, 23 Dec 20266 12:00:00 GMT",
    };
    for (std::size_t i = 0; i < notDates.size(); ++i) {
        EXPECT_FALSE(CookieJar::parseDate(notDates[i]).has_value()) << "case " << i;
    }
}

TEST(CookieJarTest, AtMostAThousandTheOldestGoFirst) {
    CookieJar jar;
    for (int i = 0; i < 1000; ++i) {
        jar.take("c" + std::to_string(i) + "=" + std::to_string(i), kNow);
    }
    jar.take("c0=again", kNow);  // a replacement keeps its age
    ASSERT_EQ(jar.size(), 1000u);
    jar.take("new=1", kNow);
    Cookies cookies = jar.list();
    ASSERT_EQ(cookies.size(), 1000u);
    EXPECT_EQ(cookies.front(), "c1=1");
    EXPECT_EQ(cookies.back(), "new=1");
    // The one that went can come again, as a new cookie.
    jar.take("c0=back", kNow);
    cookies = jar.list();
    EXPECT_EQ(cookies.front(), "c2=2");
    EXPECT_EQ(cookies.back(), "c0=back");
    // A removal makes room without eviction.
    jar.take("c5=; Max-Age=0", kNow);
    jar.take("another=1", kNow);
    cookies = jar.list();
    EXPECT_EQ(cookies.size(), 1000u);
    EXPECT_EQ(cookies.front(), "c2=2");
    jar.clear();
    EXPECT_TRUE(jar.empty());
    EXPECT_TRUE(jar.list().empty());
}

TEST(CookieJarTest, MaxAgeCountsFromWhenTheCookieCame) {
    CookieJar jar;
    jar.take("short=1; Max-Age=10", kNow);
    jar.take("session=1; Expires=Wed, 23 Dec 2026 11:58:00 GMT", kNow);  // skewed: kept
    jar.take("long=1; Max-Age=60; Expires=Thu, 01 Jan 1970 00:00:00 GMT", kNow);
    EXPECT_EQ(jar.list(kNow + 10), (Cookies{"short=1", "session=1", "long=1"}));
    EXPECT_EQ(jar.list(kNow + 11), (Cookies{"session=1", "long=1"}));
    // A replacement takes the expiry of the new Set-Cookie, or none.
    jar.take("long=2", kNow + 30);
    jar.take("short=2; Max-Age=5", kNow + 30);
    jar.dropExpired(kNow + 36);
    EXPECT_EQ(jar.list(), (Cookies{"session=1", "long=2"}));
    jar.dropExpired(kNow + 100000000);
    EXPECT_EQ(jar.size(), 2u);
    jar.take("far=1; Max-Age=99999999999999999999999", kNow);
    jar.dropExpired(kNow + 100000000);
    EXPECT_EQ(jar.list(), (Cookies{"session=1", "long=2", "far=1"}));
    // A copy carries the expiry and keeps its own index: replacing in it leaves the original.
    jar.take("soon=1; Max-Age=1", kNow);
    CookieJar copy(jar);
    copy.take("long=3", kNow);
    copy.dropExpired(kNow + 2);
    EXPECT_EQ(copy.list(), (Cookies{"session=1", "long=3", "far=1"}));
    EXPECT_EQ(jar.list(), (Cookies{"session=1", "long=2", "far=1", "soon=1"}));
    jar = copy;
    jar.take("session=2", kNow);
    EXPECT_EQ(jar.list(), (Cookies{"session=2", "long=3", "far=1"}));
    EXPECT_EQ(copy.list(), (Cookies{"session=1", "long=3", "far=1"}));
}

TEST(CookieJarTest, ManyDistinctAndRotatingCookies) {
    // 100,000 distinct cookies and a rotating one between them; each take costs the same
    // however many are held (bench/ measures it), and the jar ends with the newest thousand.
    CookieJar jar;
    for (int i = 0; i < 100000; ++i) {
        jar.take("c" + std::to_string(i) + "=v; Path=/", kNow);
        jar.take("rotating=" + std::to_string(i) + "; Max-Age=3600", kNow);
    }
    const Cookies cookies = jar.list();
    ASSERT_EQ(cookies.size(), 1000u);
    std::size_t rotating = 0;
    for (const std::string& cookie : cookies) {
        rotating += cookie.compare(0, 9, "rotating=") == 0 ? 1 : 0;
    }
    EXPECT_EQ(rotating, 1u);
    EXPECT_EQ(cookies.back(), "c99999=v");
}

}  // namespace
