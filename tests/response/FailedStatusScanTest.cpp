#include "response/FailedStatusScan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "response/PLXParseXMLResponse.h"

namespace {

struct Answer {
    std::size_t failedAt;
    std::size_t length;
};

// The scan's answer for text looked at in growing prefixes ending at each of ends (ascending,
// each at most text's size), then whole.
Answer scanInLooks(std::string_view text, const std::vector<std::size_t>& ends, bool stopAtZero) {
    FailedStatusScan scan(stopAtZero);
    for (const std::size_t end : ends) {
        scan.advance(text.substr(0, end), false);
    }
    scan.advance(text, true);
    return {scan.failedAt(), scan.length()};
}

// The answers of the one-pass pre-checks, wherever the text was cut into looks: every split
// into two looks, and one look per byte.
void expectSameAnswersInLooks(std::string_view text, const std::string& label) {
    std::size_t length = 0;
    const std::size_t failedAt = PLXParseXMLResponse::FindFailedStatus(text, length);
    const bool failed = PLXParseXMLResponse::HasFailedStatus(text);
    std::vector<std::size_t> everyByte;
    for (std::size_t end = 0; end <= text.size(); ++end) {
        everyByte.push_back(end);
        const Answer two = scanInLooks(text, {end}, true);
        EXPECT_EQ(two.failedAt, failedAt) << label << ", split at " << end;
        EXPECT_EQ(two.length, length) << label << ", split at " << end;
        EXPECT_EQ(scanInLooks(text, {end}, false).failedAt != std::string_view::npos, failed)
            << label << ", split at " << end;
    }
    const Answer bytes = scanInLooks(text, everyByte, true);
    EXPECT_EQ(bytes.failedAt, failedAt) << label << ", byte by byte";
    EXPECT_EQ(bytes.length, length) << label << ", byte by byte";
}

TEST(FailedStatusScanTest, LooksInPiecesAnswerAsOnePass) {
    const std::string_view fixed[] = {
        "",
        "<Response Status=\"Success\"/>",
        "<Response Status=\"Failed\"/>",
        "Status  =  \"Success\" Status = 'Success' and Status\t=\r\n'Failure'",
        "Status=\"Success'",
        "Status=\"Success",
        "Status =",
        "Status is fine, Status x=\"Failed\"",
        {"ab\0Status=\"Failed\"", 18},
        {"Status=\"Failed\" then\0 a zero", 28},
        {"Status=\0\"Success\"", 17},
    };
    for (std::size_t i = 0; i < std::size(fixed); ++i) {
        expectSameAnswersInLooks(fixed[i], "case " + std::to_string(i));
    }
    // Texts of random pieces close to statuses, as the one-pass pre-checks are tested with.
    const std::string_view pieces[] = {
        "Status=", "\"Success\"", "S",         "=",
        "Status",  "tatus=",      "Success",   "\"",
        " ",       "\"Succes",    "'Success'", "'",
        "\t",      "x",           {"\0", 1},   "some forty bytes of text with nothing in"};
    std::mt19937 random(20261223);
    for (int i = 0; i < 400 && !::testing::Test::HasFailure(); ++i) {
        std::string text;
        const int count = static_cast<int>(random() % 16);
        for (int k = 0; k < count; ++k) {
            std::string_view piece = pieces[random() % std::size(pieces)];
            if (piece == std::string_view("\0", 1) && random() % 3 != 0) {
                piece = "x";
            }
            text.append(piece.data(), piece.size());
        }
        expectSameAnswersInLooks(text, "random case " + std::to_string(i));
    }
}

// A look that ends inside a status leaves it to the next one, and a reset starts afresh.
TEST(FailedStatusScanTest, AStatusCutByTheEndOfALookIsJudgedLater) {
    FailedStatusScan scan;
    const std::string text = "<Response Status = \"Success\"/><Response Status=\"Failed\"/>";
    scan.advance(std::string_view(text).substr(0, 22), false);  // inside "Success"
    scan.advance(text, true);
    EXPECT_EQ(scan.failedAt(), text.rfind("Status"));
    EXPECT_EQ(scan.length(), text.size());
    scan.reset();
    scan.advance("<Response Status=\"Success\"/>", true);
    EXPECT_EQ(scan.failedAt(), std::string_view::npos);
}

}  // namespace
