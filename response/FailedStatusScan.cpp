#include "response/FailedStatusScan.h"

#include <algorithm>
#include <cstring>

#include "platform/ByteSkip.h"

namespace {

constexpr std::string_view kStatus = "Status";
static_assert(kStatus.size() == 6);  // the scan's kStatusSize
constexpr std::string_view kSuccess = "Success";
// The next candidate at or after `at`: an 'S' with the 's' of "Status" five bytes further
// on, and with Zero a zero byte. The stops are constants here, so that the skip tests only
// what they name.
template <bool Zero>
std::size_t nextCandidate(std::string_view text, std::size_t at) {
    static constexpr platform::ByteStops kStops{false, Zero, kStatus.size() - 1, kStatus.front(),
                                                kStatus.back()};
    if (at + kStops.pairDistance < text.size()) {
        return platform::skipBytesToRareStop(text, at, kStops);
    }
    // No pair fits in what is left (often the few bytes a look leaves to the next one): only
    // a zero byte can be there.
    for (; Zero && at < text.size(); ++at) {
        if (text[at] == '\0') {
            return at;
        }
    }
    return text.size();
}

bool isXmlBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// How the text after an occurrence of "Status" at `at` reads, as XML reads an attribute:
// not an attribute (no "=" after optional white space), or a status that is "Success" in
// either quote (optional white space around the "="), or a failed one (anything else). With
// final, text is whole and its end settles the reading; without it, Unsettled where more text
// could change it. After a success, end is one past its closing quote.
enum class StatusRead { NotAttribute, Success, Failed, Unsettled };

StatusRead readStatus(std::string_view text, std::size_t at, bool final, std::size_t& end) {
    std::size_t p = at + kStatus.size();
    while (p < text.size() && isXmlBlank(text[p])) {
        ++p;
    }
    if (p >= text.size()) {
        return final ? StatusRead::NotAttribute : StatusRead::Unsettled;
    }
    if (text[p] != '=') {
        return StatusRead::NotAttribute;
    }
    ++p;
    while (p < text.size() && isXmlBlank(text[p])) {
        ++p;
    }
    if (p >= text.size()) {
        return final ? StatusRead::Failed : StatusRead::Unsettled;
    }
    if (text[p] != '"' && text[p] != '\'') {
        return StatusRead::Failed;
    }
    const std::size_t close = p + 1 + kSuccess.size();
    if (close >= text.size() && !final) {
        return StatusRead::Unsettled;
    }
    // "Success" as two overlapping four-byte compares, each one instruction.
    static_assert(kSuccess.size() == 7);
    if (close < text.size() && text[close] == text[p] &&
        std::memcmp(text.data() + p + 1, "Succ", 4) == 0 &&
        std::memcmp(text.data() + p + 4, "cess", 4) == 0) {
        end = close + 1;
        return StatusRead::Success;
    }
    return StatusRead::Failed;
}

}  // namespace

// Replies are large and 'S' is common in them: only an 'S' with an 's' five bytes further on
// is compared (and, when a zero byte ends the search, a zero byte stops the skip as well);
// "Status" cannot overlap itself, so this finds the same occurrences, in the same order, as a
// plain search. A candidate is judged on the bytes after it without a cut: white space, "=",
// the quotes and "Success" hold no zero byte, so a zero byte stops the reading where a cut
// would; nor does a "Status" begin inside a status read as a success, so the search goes on
// after it.
void FailedStatusScan::look(std::string_view text, bool final) {
    if (!done) {
        const auto candidate = [this, text](std::size_t at) {
            return stopAtZero ? nextCandidate<true>(text, at) : nextCandidate<false>(text, at);
        };
        std::size_t at = candidate(from);
        std::size_t next = 0;  // where the search goes on after the candidate at `at`
        for (; at < text.size(); at = candidate(next)) {
            next = at + 1;
            if (text[at] == '\0') {
                cut = at;
                done = true;
                break;
            }
            // Not a zero byte, so the pair "S" ... "s": the bytes between are compared.
            if (std::memcmp(text.data() + at + 1, kStatus.data() + 1, kStatus.size() - 2) != 0) {
                continue;
            }
            const StatusRead read = readStatus(text, at, final, next);
            if (read == StatusRead::Unsettled) {
                break;  // judged again once more of the text is there
            }
            if (read == StatusRead::Failed) {
                found = at;
                done = true;
                break;
            }
        }
        // Where the next look resumes: at the candidate still to judge, or where a pair may
        // still begin once the text grows (its second byte beyond the end).
        if (!done) {
            const std::size_t tail =
                text.size() < kStatus.size() - 1 ? 0 : text.size() - (kStatus.size() - 1);
            from = at < text.size() ? at : std::max(from, tail);
        }
    }
    if (final) {
        if (!done) {
            cut = text.size();
        } else if (found != std::string_view::npos) {
            // The search ended at the failed status: the zero byte, if any, lies further on.
            const std::size_t zero = stopAtZero ? text.find('\0', found) : std::string_view::npos;
            cut = zero == std::string_view::npos ? text.size() : zero;
        }
    }
}
