#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace plxmock {

// One "Request" element of an incoming envelope. Attribute names are kept in lower case
// (the client writes them in either case); values are the decoded attribute texts.
struct MockRequest {
    std::string object;
    std::string action;
    std::map<std::string, std::string> attributes;

    // The attribute's value, or fallback when the request does not carry it.
    std::string attribute(const std::string& lowerName, const std::string& fallback = "") const;
};

// The request envelope as read from a POST body: well-formed or not, and its requests.
struct Envelope {
    bool wellFormed = false;
    std::string problem;  // why the body was not accepted, when wellFormed is false
    std::vector<MockRequest> requests;
};

// Reads a POST body: an optional XML declaration, then a TALVEX_PLX root (any letter case)
// holding Request elements. Document type declarations are refused, and so is an envelope
// with more than maxRequests requests (each takes memory of its own). Never throws.
Envelope parseEnvelope(const std::string& body, std::size_t maxRequests = 1000);

// Escapes a text for a double-quoted XML attribute value or element content.
std::string escapeXml(const std::string& text);

// How the reply goes out on the wire.
enum class Delivery {
    Normal,   // one body with Content-Length
    Chunked,  // chunked transfer coding
    Html,     // an HTML page in place of the API reply
    Close,    // the connection is closed without a reply
};

struct Reply {
    Delivery delivery = Delivery::Normal;
    int delaySeconds = 0;   // wait this long before replying
    std::string body;       // the XML reply (or the HTML page)
    std::string setCookie;  // a Set-Cookie value to send, or empty
    std::string summary;    // one line for the server's own log (never holds a password)
};

struct MockConfig {
    std::string user;
    std::string password;
    int defaultSlowSeconds = 35;     // longer than the client's 30-second time-out
    std::size_t maxRequests = 1000;  // requests in one envelope
};

// The simulated XML service: checks logons against the configured user and password, hands
// out a random session token per logon, and answers requests inside the envelope. Thread-safe:
// the HTTP server calls handle() from its worker threads.
class MockService {
  public:
    static constexpr const char* kCookieName = "PLXSESSION";
    static constexpr std::size_t kMaxSessions = 10000;

    explicit MockService(MockConfig config);

    // Answers one POST. cookieHeaders: the values of every Cookie header of the request;
    // secure: the request came over TLS (the session cookie is then marked Secure).
    Reply handle(const std::string& body, const std::vector<std::string>& cookieHeaders,
                 bool secure);

    // The HTML page of the "HTML" request object.
    static std::string htmlPage();

  private:
    bool hasSession(const std::vector<std::string>& cookieHeaders, std::string& token);
    std::string newSession();
    void endSession(const std::string& token);
    bool credentialsMatch(const std::string& user, const std::string& password) const;

    MockConfig config;
    std::mutex mutex;
    std::unordered_set<std::string> sessions;
    std::vector<std::string> sessionOrder;  // oldest first, to bound the set
};

}  // namespace plxmock
