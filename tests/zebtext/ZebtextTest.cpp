#include "zebtext/zebtext.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Copies the text and gives the raw one back to the library that allocated it. An unknown number
// yields an empty text, so null counts as a failure here; the empty string returned then lets the
// test go on.
std::string fetch(int32_t number) {
    char* raw = _getTextMsg(number);
    EXPECT_NE(raw, nullptr) << "message " << number;
    if (raw == nullptr) {
        return std::string();
    }
    std::string text(raw);
    _freeTextMsg(raw);
    return text;
}

// A folder under /tmp for catalog files, removed with its files at the end.
class CatalogDir {
  public:
    CatalogDir() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zebtext-test-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        EXPECT_NE(made, nullptr);
        path_ = made != nullptr ? made : "/tmp";
    }
    // The files go first, because rmdir removes only an empty folder.
    ~CatalogDir() {
        for (const std::string& f : files_) {
            std::remove(f.c_str());
        }
        ::rmdir(path_.c_str());
    }
    // Binary mode keeps line ends exactly as the test wrote them. The unnamed stream is closed at
    // the end of its statement, so the content is on disk before the path is returned.
    std::string write(const std::string& name, const std::string& content) {
        const std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << content;
        files_.push_back(file);
        return file;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::vector<std::string> files_;
};

class Zebtext : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("ZEBTEXT_CATALOG");
        // The variable is gone before the reset, so the next fetch finds no catalog to load.
        _resetTextCatalog();
        _setMessageBoxSink(nullptr, nullptr);
    }
    // Clearing the sink matters here: its user pointer may refer to a local variable of the test
    // that has just ended.
    void TearDown() override {
        ::unsetenv("ZEBTEXT_CATALOG");
        _resetTextCatalog();
        _setMessageBoxSink(nullptr, nullptr);
    }
};

// Counts "%s" and reports whether any other conversion occurs.
int countPlaceholders(const std::string& text, bool& onlyS) {
    int count = 0;
    // Stays true for a text without any "%".
    onlyS = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == 's') {
            ++count;
            ++i;
        } else if (i + 1 < text.size() && text[i + 1] == '%') {
            // Stepping over the second "%" makes "%%s" a literal percent sign followed by "s", not
            // a placeholder.
            ++i;
        } else {
            onlyS = false;
        }
    }
    return count;
}

TEST_F(Zebtext, BuiltInTextsHaveTheirPlaceholders) {
    struct Case {
        int32_t number;
        int placeholders;
    };
    const Case cases[] = {{252, 0}, {329, 1}, {331, 1}, {333, 1}, {376, 3}, {377, 2}, {378, 3},
                          {379, 3}, {380, 3}, {381, 2}, {382, 3}, {383, 3}, {384, 3}, {385, 3},
                          {386, 3}, {387, 3}, {388, 3}, {389, 3}, {565, 0}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string text = fetch(cases[i].number);
        EXPECT_FALSE(text.empty()) << "case " << i;
        bool onlyS = false;
        EXPECT_EQ(countPlaceholders(text, onlyS), cases[i].placeholders) << "case " << i;
        EXPECT_TRUE(onlyS) << "case " << i << ": " << text;
    }
    EXPECT_EQ(fetch(252), "PLX");
}

TEST_F(Zebtext, UnknownNumberGivesEmptyText) {
    for (int32_t number : {0, -1, 1, 253, 100000, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(fetch(number), "") << number;
    }
    // Releasing null must be accepted.
    _freeTextMsg(nullptr);
}

TEST_F(Zebtext, SetTextReplacesAndNullRestores) {
    _setTextMsg(252, "JBX");
    EXPECT_EQ(fetch(252), "JBX");
    _setTextMsg(9999, "new text");
    EXPECT_EQ(fetch(9999), "new text");
    // An empty text is a replacement like any other; passing null takes the replacement away.
    _setTextMsg(252, "");
    EXPECT_EQ(fetch(252), "");
    _setTextMsg(252, nullptr);
    EXPECT_EQ(fetch(252), "PLX");
    _resetTextCatalog();
    // 9999 has no built-in text, so nothing is left after the reset.
    EXPECT_EQ(fetch(9999), "");
}

TEST_F(Zebtext, CatalogFileReplacesTexts) {
    CatalogDir dir;
    const std::string file = dir.write("catalog.txt",
                                       "# edition\n"
                                       "252=JBX\r\n"
                                       "\n"
                                       "   \t\n"
                                       "329=line one\\nline two\\tand\\\\ a \\q\n"
                                       "no equals sign\n"
                                       "abc=not a number\n"
                                       "=no number\n"
                                       " 331 = spaced: %s\n"
                                       "99999999999=too large\n"
                                       "565=first\n"
                                       "565=second");
    // The five accepted lines are 252, 329, 331 and both for 565, so a repeated number counts
    // twice and the later text wins. Comments, blank lines and lines without a usable number are
    // skipped without refusing the file.
    EXPECT_EQ(_loadTextCatalog(file.c_str()), 5);
    EXPECT_EQ(fetch(252), "JBX");
    // The file holds a backslash and a letter here. The known pairs are converted, while the
    // unknown "\q" keeps its backslash.
    EXPECT_EQ(fetch(329), "line one\nline two\tand\\ a \\q");
    // Blanks around the number are dropped, but the one after "=" belongs to the text.
    EXPECT_EQ(fetch(331), " spaced: %s");
    EXPECT_EQ(fetch(565), "second");
    EXPECT_FALSE(fetch(376).empty());  // untouched built-in
    _resetTextCatalog();
    EXPECT_EQ(fetch(252), "PLX");
}

// -1 means the file could not be read, while a readable file without entries gives 0. Neither
// touches the texts in place.
TEST_F(Zebtext, UnreadableCatalogIsRefused) {
    CatalogDir dir;
    EXPECT_EQ(_loadTextCatalog((dir.path() + "/missing.txt").c_str()), -1);
    EXPECT_EQ(_loadTextCatalog(dir.path().c_str()), -1);  // a folder
    EXPECT_EQ(_loadTextCatalog(""), -1);
    EXPECT_EQ(_loadTextCatalog(nullptr), -1);
    EXPECT_EQ(_loadTextCatalog(dir.write("empty.txt", "").c_str()), 0);
    EXPECT_EQ(fetch(252), "PLX");
}

TEST_F(Zebtext, EnvironmentCatalogIsLoadedOnFirstFetch) {
    CatalogDir dir;
    const std::string file = dir.write("env.txt", "252=JBX\n377=refused %s %s\n");
    ASSERT_EQ(::setenv("ZEBTEXT_CATALOG", file.c_str(), 1), 0);
    _resetTextCatalog();
    EXPECT_EQ(fetch(252), "JBX");
    EXPECT_EQ(fetch(377), "refused %s %s");
    // Loaded once: later texts win over it and it is not read again.
    _setTextMsg(252, "XYZ");
    EXPECT_EQ(fetch(252), "XYZ");
    _setTextMsg(252, nullptr);
    // Null removes the catalog's text along with the set one, so "PLX" comes back and not "JBX".
    EXPECT_EQ(fetch(252), "PLX");
}

// The file is due to load at the first fetch. A text set before that must survive the load.
TEST_F(Zebtext, ExplicitTextWinsOverEnvironmentCatalog) {
    CatalogDir dir;
    const std::string file = dir.write("env.txt", "252=JBX\n");
    ASSERT_EQ(::setenv("ZEBTEXT_CATALOG", file.c_str(), 1), 0);
    _resetTextCatalog();
    _setTextMsg(252, "MINE");  // before any fetch
    EXPECT_EQ(fetch(252), "MINE");
}

TEST_F(Zebtext, MissingEnvironmentCatalogKeepsBuiltIns) {
    ASSERT_EQ(::setenv("ZEBTEXT_CATALOG", "/nonexistent/zebtext-catalog.txt", 1), 0);
    _resetTextCatalog();
    EXPECT_EQ(fetch(252), "PLX");
}

// Holds copies of what the sink received, so the checks do not depend on the pointers after the
// call has returned.
struct Captured {
    int calls = 0;
    std::u16string text;
    std::u16string caption;
    uint32_t style = 0;
    int32_t flag = 0;
    std::string fetchedInside;
};

// Calls fetch while the message box call is still running; a library that held a plain mutex
// across the callback could hang here.
void captureSink(const char16_t* text, const char16_t* caption, uint32_t style, int32_t flag,
                 void* user) {
    auto* c = static_cast<Captured*>(user);
    ++c->calls;
    c->text = text;
    c->caption = caption;
    c->style = style;
    c->flag = flag;
    // The library may be used from inside the sink.
    c->fetchedInside = fetch(252);
}

TEST_F(Zebtext, MessageBoxGoesToTheSink) {
    Captured c;
    _setMessageBoxSink(captureSink, &c);
    EXPECT_EQ(_KMessageBoxW(u"The reader is missing", u"PLXParseXMLResponse", 16, 1), 1);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.text, u"The reader is missing");
    EXPECT_EQ(c.caption, u"PLXParseXMLResponse");
    EXPECT_EQ(c.style, 16u);
    EXPECT_EQ(c.flag, 1);
    EXPECT_EQ(c.fetchedInside, "PLX");

    // Null arrives at the sink as an empty text. The sink relies on this, as it assigns the
    // pointers directly to strings.
    EXPECT_EQ(_KMessageBoxW(nullptr, nullptr, 0, 0), 1);
    EXPECT_EQ(c.calls, 2);
    EXPECT_EQ(c.text, u"");
    EXPECT_EQ(c.caption, u"");
}

TEST_F(Zebtext, DefaultMessageBoxWritesOneLineToStandardError) {
    // The surrogates are written as numbers because a universal character name may not stand for
    // one. The final 0 ends the text.
    const char16_t text[] = {
        u'd',   u'\u00E9', u'j',   u'\u00E0', u' ', 0xD83D,
        0xDE00, u' ',      0xD800, u'!',      0};  // emoji pair, then a lone surrogate
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(_KMessageBoxW(text, u"Caption", 16, 1), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The pair D83D DE00 is U+1F600 and becomes four UTF-8 bytes. The lone D800 has no UTF-8 form
    // and is written as U+FFFD.
    EXPECT_EQ(err, "Caption: d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80 \xEF\xBF\xBD!\n");
}

// A host whose standard error is a pipe nobody reads any more is not ended by SIGPIPE, and
// finds SIGPIPE unblocked and not pending afterwards.
TEST_F(Zebtext, DefaultMessageBoxSurvivesAClosedStandardErrorPipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // no reader left anywhere
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(fds[1], STDERR_FILENO);
        _KMessageBoxW(u"text", u"Caption", 16, 1);
        sigset_t mask;
        sigset_t pending;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        ::sigpending(&pending);
        ::_exit(sigismember(&mask, SIGPIPE) == 0 && sigismember(&pending, SIGPIPE) == 0 ? 0 : 3);
    }
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Two threads switch between a short and a long text while two others read. The lengths differ
// widely, so a mixed or cut copy would match none of the expected texts.
TEST_F(Zebtext, ConcurrentUseGivesWholeTexts) {
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the flag
        // outlives the threads, which are joined below.
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 2000; ++i) {
                if (t % 2 == 0) {
                    _setTextMsg(252, (i % 2) != 0 ? "JBX" : "A much longer edition code text");
                } else {
                    char* raw = _getTextMsg(252);
                    const std::string s = raw != nullptr ? raw : "?";
                    _freeTextMsg(raw);
                    // "PLX" is valid too, since a reader may run before the first replacement.
                    if (s != "PLX" && s != "JBX" && s != "A much longer edition code text") {
                        bad = true;
                    }
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_FALSE(bad.load());
}

}  // namespace
