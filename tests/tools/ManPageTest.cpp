// The man pages of plx and plx-mock-server list the same options as their --help, and groff
// formats them without a warning.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/Process.h"
#include "platform/Utf.h"
#include "session/HTTPSession.h"
#include "tests/support/Seams.h"
#include "tests/support/ToolProcess.h"

namespace {

using Options = std::set<std::string>;

// The options at the start of a line ("  -v, --verbose   ..."; "-4, -6"), as in both the
// help text's option column and a man page's .TP tag.
void addLeadingOptions(const std::string& line, Options& options) {
    static const std::regex leading(R"(^\s*(-[-A-Za-z0-9]+)((?:, -[-A-Za-z0-9]+)*))");
    static const std::regex option(R"(-[-A-Za-z0-9]+)");
    std::smatch m;
    if (!std::regex_search(line, m, leading)) {
        return;
    }
    const std::string list = m[0].str();
    for (std::sregex_iterator it(list.begin(), list.end(), option), end; it != end; ++it) {
        options.insert(it->str());
    }
}

Options helpOptions(const std::string& helpText) {
    Options options;
    std::istringstream lines(helpText);
    for (std::string line; std::getline(lines, line);) {
        addLeadingOptions(line, options);
    }
    return options;
}

// A tag line as it reads: font escapes and "\-" taken out, and a font macro's arguments
// joined as roff joins them (.B and .I with spaces, the alternating ones such as .BR without).
std::string plainRoff(const std::string& line) {
    std::string text = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    std::smatch m;
    if (!std::regex_match(text, m, std::regex(R"(^\.([BIR]{1,2})\s+(.*)$)"))) {
        return text;
    }
    const std::string separator = m[1].length() == 1 ? " " : "";
    const std::string args = m[2].str();
    std::string out;
    std::size_t i = 0;
    bool first = true;
    while (i < args.size()) {
        if (args[i] == ' ') {
            ++i;
            continue;
        }
        std::string arg;
        if (args[i] == '"') {
            const std::size_t close = args.find('"', i + 1);
            arg =
                args.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
            i = close == std::string::npos ? args.size() : close + 1;
        } else {
            const std::size_t space = args.find(' ', i);
            arg = args.substr(i, space == std::string::npos ? std::string::npos : space - i);
            i = space == std::string::npos ? args.size() : space;
        }
        out += (first ? "" : separator) + arg;
        first = false;
    }
    return out;
}

// The options in the tags of the page's .TP entries below OPTIONS (up to the next section
// but the subsections of OPTIONS).
Options manPageOptions(const std::string& page) {
    Options options;
    std::istringstream lines(page);
    bool inOptions = false;
    bool tagNext = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".SH", 0) == 0) {
            inOptions = line.find("OPTIONS") != std::string::npos;
            continue;
        }
        if (!inOptions) {
            continue;
        }
        if (tagNext) {
            addLeadingOptions(plainRoff(line), options);
            tagNext = false;
        }
        tagNext = line.rfind(".TP", 0) == 0;
    }
    return options;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void expectPageMatchesHelp(const std::string& program, const char* binary) {
    tooltest::RunResult help = tooltest::run({binary, "--help"});
    ASSERT_EQ(help.exitStatus, 0) << help.err;
    const std::string pagePath = std::string(PLX_MAN_DIR) + "/" + program + ".1";
    const std::string page = readFile(pagePath);
    ASSERT_FALSE(page.empty()) << pagePath;

    const Options inHelp = helpOptions(help.out);
    const Options inPage = manPageOptions(page);
    EXPECT_GE(inHelp.size(), 8u) << help.out;
    for (const std::string& option : inHelp) {
        EXPECT_TRUE(inPage.count(option))
            << program << " --help lists " << option << ", tools/man/" << program
            << ".1.in does not (a .TP entry under OPTIONS)";
    }
    for (const std::string& option : inPage) {
        EXPECT_TRUE(inHelp.count(option)) << "tools/man/" << program << ".1.in lists " << option
                                          << ", " << program << " --help does not";
    }

    tooltest::RunResult groff =
        tooltest::run({"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z", pagePath});
    EXPECT_EQ(groff.exitStatus, 0) << groff.err;
    EXPECT_EQ(groff.err, "") << "groff warns about " << pagePath;
}

TEST(ManPageTest, PlxPageHasTheOptionsOfItsHelp) {
    expectPageMatchesHelp("plx", tooltest::plxPath());
}

TEST(ManPageTest, MockServerPageHasTheOptionsOfItsHelp) {
    expectPageMatchesHelp("plx-mock-server", tooltest::mockServerPath());
}

// The service URL the library composes from an address, with the scheme the address implies.
std::string composedUrl(const std::string& address) {
    std::string host;
    std::u16string url;
    HTTPSession::composeServiceAddress(address, host, url);
    return (HTTPSession::addressImpliesHttps(address) ? "https://" : "http://") +
           platform::utf16ToUtf8(url);
}

// The rows "ADDRESS   http(s)://..." of a text's address tables, in the order they stand.
std::vector<std::pair<std::string, std::string>> addressRows(const std::string& text,
                                                             const std::regex& row) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, row)) {
            rows.emplace_back(m[1].str(), m[2].str());
        }
    }
    return rows;
}

// Every address form that --help, the man page and the README show gives the URL they name.
TEST(ManPageTest, AddressTablesShowWhatTheCompositionGives) {
    plxtest::setExecutableDir(PLX_MAN_DIR);  // no Instance.ini there
    tooltest::RunResult help = tooltest::run({tooltest::plxPath(), "--help"});
    const std::regex plain(R"(^ *([a-z][^ ]*) +(https?://[^ ]+)$)");
    const std::regex markdown(R"(^\| `([^`]+)`(?: \(no scheme\))? \| `(https?://[^`]+)` \|$)");
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
        documents = {
            {"plx --help", addressRows(help.out, plain)},
            {"plx.1", addressRows(readFile(std::string(PLX_MAN_DIR) + "/plx.1"), plain)},
            {"README.md", addressRows(readFile(PLX_README), markdown)},
        };
    for (const auto& [name, rows] : documents) {
        EXPECT_GE(rows.size(), 4u) << name;
        for (const auto& [address, url] : rows) {
            EXPECT_EQ(composedUrl(address), url) << name << ": " << address;
        }
    }
    plxtest::setExecutableDir("");
}

TEST(ManPageTest, AnOptionMissingFromThePageIsFound) {
    const Options inPage = manPageOptions(
        ".SH OPTIONS\n.TP\n.BR \\-v \", \" \\-\\-verbose\ntext \\-\\-quiet\n.TP\n"
        ".BI \\-\\-user \" NAME\"\n.SS More\n.TP\n\\fB\\-\\-log\\fR \\fIFILE\\fR\n"
        ".SH EXIT STATUS\n.TP\n.B \\-\\-x\n");
    EXPECT_EQ(inPage, (Options{"-v", "--verbose", "--user", "--log"}));
    EXPECT_EQ(helpOptions("Usage: p [options]\n  -4, -6   x\n  --max-time S  y --not\n"),
              (Options{"-4", "-6", "--max-time"}));
}

}  // namespace
