#pragma once

#include <cstddef>
#include <string_view>

// The reply pre-check (PLXParseXMLResponse::FindFailedStatus) over a reply that may arrive in
// pieces: each look goes on where the last one stopped, so that a reply can be examined while
// it is read, while its bytes are still in the caches, and the last look only covers what came
// after. A scan serves one reply at a time.
class FailedStatusScan {
  public:
    // stopAtZero: a zero byte ends the search (FindFailedStatus); without it the search runs
    // past zero bytes (HasFailedStatus) and length() is the text's size.
    explicit FailedStatusScan(bool stopAtZero = true) : stopAtZero(stopAtZero) {}

    // Looks at text, which must begin with the text of every earlier look since reset() (it
    // may only have grown at its end). With final, text is the whole reply: afterwards
    // failedAt() and length() are FindFailedStatus's answers for it.
    void advance(std::string_view text, bool final) {
        // The usual last look: the earlier ones saw all but the few bytes at the end where no
        // "Status" fits, so only a zero byte can be there.
        if (final && !done && text.size() - from < kStatusSize) {
            lookAtTail(text);
        } else {
            look(text, final);
        }
    }
    // Forgets every look: the next one starts at the beginning of its text.
    void reset() { *this = FailedStatusScan(stopAtZero); }
    // After a final look: the position of the first failed status in the text cut at its
    // first zero byte, or npos; and the position of that zero byte (the text's size if none).
    std::size_t failedAt() const { return found; }
    std::size_t length() const { return cut; }

  private:
    static constexpr std::size_t kStatusSize = 6;  // the bytes of "Status"

    void look(std::string_view text, bool final);
    void lookAtTail(std::string_view text) {
        cut = text.size();
        for (std::size_t at = from; stopAtZero && at < text.size(); ++at) {
            if (text[at] == '\0') {
                cut = at;
                done = true;
                break;
            }
        }
    }

    bool stopAtZero;
    std::size_t from = 0;  // where the next look resumes
    std::size_t found = std::string_view::npos;
    std::size_t cut = 0;
    bool done = false;  // a failed status or a zero byte was found
};
