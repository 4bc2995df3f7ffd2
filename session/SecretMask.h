#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The secrets of one session and the masking of texts that could quote them: the password
// (as given, escaped for XML and percent-encoded) and the credentials of the proxy the
// session's exchanges take (user:password, the password and the Basic token). Every form is
// replaced by "********"; a form shorter than 8 bytes counts only as a whole word (not inside
// a run of letters, digits, '_' or '-'), so that a short password does not mask parts of
// other words.
class SecretMask {
  public:
    // password: as the host gave it; escaped: the same escaped for XML.
    void setPassword(std::string_view password, const std::string& escaped);
    // The Proxy-Authorization value the exchanges send now ("" for none); the proxy's forms
    // are made anew only when it changed.
    void noteProxyAuthorization(const std::string& authorization);
    // Whether inputs (the count texts the proxy route is chosen from, at most
    // kProxyInputs, each nullptr where there is none) are those last kept; keep them once the
    // forms for them are made.
    static constexpr std::size_t kProxyInputs = 3;
    bool sameProxyInputs(const char* const* inputs, std::size_t count) const;
    void keepProxyInputs(const char* const* inputs, std::size_t count);

    // text with every secret form masked, in place.
    void maskIn(std::string& text) const;
    std::string masked(std::string_view text) const;
    // The first max bytes of text, masked (a secret cut by the bound is masked as a whole)
    // and not cut inside a UTF-8 sequence.
    std::string maskedPrefix(std::string_view text, std::size_t max) const;
    // Whether text holds any secret form (whole word or not): a cheap test before a copy.
    bool mayHoldSecret(std::string_view text) const;

  private:
    // What is replaced, longest first: the password's forms, then the proxy's.
    std::vector<std::string> passwordForms;
    std::vector<std::string> secretForms;
    std::string proxyAuthorization;  // the proxy credentials secretForms were made for
    // The route's texts proxyAuthorization came from, and which of them there were.
    std::string proxyInputs[kProxyInputs];
    bool proxyInputGiven[kProxyInputs] = {};
    std::size_t proxyInputCount = 0;
    bool inputsKept = false;
};

// At most max bytes from the start of text, shortened so that no UTF-8 sequence is cut in
// two (a cut in the middle of a character would leave a failure text invalid UTF-8).
std::string_view utf8Prefix(std::string_view text, std::size_t max);
