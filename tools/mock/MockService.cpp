/*
 * Answers PLX requests with made-up replies for testing clients. The body is parsed into an
 * envelope of requests; a first pass over them picks delivery and delay from special object names,
 * and a second answers them in order, one Response each. Requests other than a logon need a
 * session, which comes from a cookie or from a logon earlier in the same envelope. The session
 * store outlives a single call and is guarded by a mutex, while the state of one envelope stays in
 * local variables.
 */
#include "tools/mock/MockService.h"

#include <expat.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace plxmock {

namespace {

std::string lower(std::string text) {
    // tolower is undefined for negative values other than EOF, hence the unsigned char parameter
    // for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool sameText(const std::string& a, const char* b) {
    return lower(a) == lower(b);
}

// Reaches the expat callbacks through the user data pointer. A text in problem means that a
// callback stopped the parser on purpose.
struct ParseState {
    XML_Parser parser = nullptr;
    Envelope* envelope = nullptr;
    int depth = 0;
    bool rootSeen = false;
    std::size_t maxRequests = 0;
    std::string problem;
};

// Acts on the root at depth 1 and on Request elements at depth 2; deeper elements and other names
// are passed over. Names are compared without regard to case.
void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* state = static_cast<ParseState*>(data);
    ++state->depth;
    if (state->depth == 1) {
        state->rootSeen = true;
        if (!sameText(name, "TALVEX_PLX")) {
            state->problem = std::string("the root element is ") + name + ", not TALVEX_PLX";
            // XML_FALSE makes the stop final, so XML_Parse reports an error. Expat may still call
            // the end handler of an empty element after this.
            XML_StopParser(state->parser, XML_FALSE);
        }
        return;
    }
    if (state->depth != 2 || !sameText(name, "Request")) {
        return;
    }
    // Tested before the request is added, so exactly maxRequests are accepted: with a limit of 2,
    // the third one stops the parser.
    if (state->envelope->requests.size() >= state->maxRequests) {
        state->problem =
            "the envelope holds more than " + std::to_string(state->maxRequests) + " requests";
        XML_StopParser(state->parser, XML_FALSE);
        return;
    }
    MockRequest request;
    // Expat passes names and values in turn, ended by a null pointer. Names are stored in lower
    // case, so of two that differ just in case the later one wins.
    for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
        std::string key = lower(atts[i]);
        request.attributes[key] = atts[i + 1];
    }
    request.object = request.attribute("object");
    request.action = request.attribute("action");
    state->envelope->requests.push_back(std::move(request));
}

void XMLCALL onEnd(void* data, const XML_Char*) {
    --static_cast<ParseState*>(data)->depth;
}

// Entities can be declared only inside a document type declaration, so stopping here also rules
// out entities defined by the request.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* state = static_cast<ParseState*>(data);
    state->problem = "document type declarations are not accepted";
    XML_StopParser(state->parser, XML_FALSE);
}

// Turns 16 random bytes into 32 hexadecimal digits. An empty result means that no random bytes
// were to be had, and callers must test for it.
std::string randomToken() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return "";
    }
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // High half first: the byte 0xA5 becomes "a5".
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

// out must have room for 32 bytes, the size of a SHA-256 digest.
bool sha256(const std::string& text, unsigned char* out) {
    unsigned int length = 0;
    return EVP_Digest(text.data(), text.size(), out, &length, EVP_sha256(), nullptr) == 1 &&
           length == 32;
}

std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return "";
    }
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Names the request that a response belongs to. The result starts with a blank so that it can be
// joined directly to the attribute before it. One name is enough for both attributes to be
// written, the missing one as an empty value.
std::string echoAttributes(const MockRequest& request) {
    if (request.object.empty() && request.action.empty()) {
        return "";
    }
    return " Object=\"" + escapeXml(request.object) + "\" Action=\"" + escapeXml(request.action) +
           "\"";
}

std::string success(const MockRequest& request) {
    return "  <Response Status=\"Success\"" + echoAttributes(request) + "/>\n";
}

// A refusal on the Response element itself; Status comes first so that the client reads
// the error attributes that follow it.
std::string refusal(const MockRequest& request, const std::string& code,
                    const std::string& message) {
    return "  <Response Status=\"Failure\" ErrorCode=\"" + escapeXml(code) + "\" Message=\"" +
           escapeXml(message) + "\"" + echoAttributes(request) + "/>\n";
}

// A failure carried by an Error child of the response.
std::string failure(const MockRequest& request, const std::string& code,
                    const std::string& message) {
    return "  <Response Status=\"Failure\"" + echoAttributes(request) +
           ">\n    <Error ErrorCode=\"" + escapeXml(code) + "\" Message=\"" + escapeXml(message) +
           "\"/>\n  </Response>\n";
}

// The responses go in as they are, so their texts must already be escaped, as the helpers above
// do.
std::string document(const std::string& responses) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Talvex_PLX PLXVersion=\"1.0\">\n" +
           responses + "</Talvex_PLX>\n";
}

}  // namespace

// The name must be given in lower case, because the map's keys were stored that way; "ErrorCode"
// would not be found.
std::string MockRequest::attribute(const std::string& lowerName,
                                   const std::string& fallback) const {
    auto it = attributes.find(lowerName);
    return it == attributes.end() ? fallback : it->second;
}

Envelope parseEnvelope(const std::string& body, std::size_t maxRequests) {
    Envelope envelope;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) {
        envelope.problem = "out of memory";
        return envelope;
    }
    ParseState state;
    state.parser = parser;
    state.envelope = &envelope;
    state.maxRequests = maxRequests;
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, onStart, onEnd);
    XML_SetStartDoctypeDeclHandler(parser, onDoctype);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

    bool parsed =
        body.size() <= static_cast<size_t>(INT32_MAX) &&
        XML_Parse(parser, body.data(), static_cast<int>(body.size()), XML_TRUE) == XML_STATUS_OK;
    // This comes first because a parser stopped by a callback reports an error as well, and that
    // one would hide the real reason.
    if (!state.problem.empty()) {
        envelope.problem = state.problem;
    } else if (!parsed) {
        // Expat counts columns from 0; adding 1 makes the message count from 1. The parser is
        // still needed for these calls, so it is freed further down.
        envelope.problem = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                           std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
                           std::to_string(XML_GetCurrentColumnNumber(parser) + 1);
    } else if (!state.rootSeen) {
        envelope.problem = "the request is empty";
    } else {
        envelope.wellFormed = true;
    }
    XML_ParserFree(parser);
    if (!envelope.wellFormed) {
        // Requests read before the error are dropped, so a caller gets the complete envelope or
        // none of it.
        envelope.requests.clear();
    }
    return envelope;
}

// Tabs and line ends become numeric references, because a parser turns raw ones in an attribute
// into blanks. An "&" is escaped in each case, so "&amp;" comes out as "&amp;amp;", unlike with
// escapeXml in text/XmlText.cpp.
std::string escapeXml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '\t':
                out += "&#9;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

MockService::MockService(MockConfig config) : config(std::move(config)) {}

std::string MockService::htmlPage() {
    return "<HTML><HEAD><TITLE>503 Service Unavailable</TITLE></HEAD>\n"
           "<BODY><H1>Service Unavailable</H1>\n"
           "<P>The PLX service is not available at the moment (Status=503). "
           "Please try again later.</P></BODY></HTML>\n";
}

// Delivery and delay are settled for the whole envelope before the first request is answered. An
// envelope that ends in a closed connection or an HTML page therefore opens and ends no session.
Reply MockService::handle(const std::string& body, const std::vector<std::string>& cookieHeaders,
                          bool secure) {
    Reply reply;
    Envelope envelope = parseEnvelope(body, config.maxRequests);
    if (!envelope.wellFormed) {
        // A request without object and action, so the response echoes neither.
        MockRequest none;
        reply.body =
            document(failure(none, "1000", "The request is not accepted: " + envelope.problem));
        reply.summary = "malformed request (" + envelope.problem + ")";
        return reply;
    }

    for (const MockRequest& request : envelope.requests) {
        std::string object = lower(request.object);
        // Close outranks Html, and Html outranks Chunked, whatever the order of the requests:
        // "chunked" after "html" changes nothing, while "html" after "chunked" takes over. The
        // delay is independent and goes with any delivery; the last "slow" request sets it.
        if (object == "close") {
            reply.delivery = Delivery::Close;
        } else if (object == "html" && reply.delivery != Delivery::Close) {
            reply.delivery = Delivery::Html;
        } else if (object == "chunked" && reply.delivery == Delivery::Normal) {
            reply.delivery = Delivery::Chunked;
        } else if (object == "slow") {
            std::string seconds = request.attribute("seconds");
            long value = config.defaultSlowSeconds;
            if (!seconds.empty()) {
                char* end = nullptr;
                value = std::strtol(seconds.c_str(), &end, 10);
                // The whole text has to be a number: "5x" and "abc" both give the default.
                if (end == seconds.c_str() || *end != '\0') {
                    value = config.defaultSlowSeconds;
                }
            }
            // Keeps the delay between 0 and 3600 seconds: -5 becomes 0 and 9999 becomes 3600.
            // strtol returns the nearest limit of long on overflow, so that case is covered too,
            // and the result fits an int.
            reply.delaySeconds = static_cast<int>(std::clamp(value, 0L, 3600L));
        }
    }
    if (reply.delivery == Delivery::Close) {
        reply.summary = "closing without a reply";
        return reply;
    }
    if (reply.delivery == Delivery::Html) {
        reply.body = htmlPage();
        reply.summary = "HTML page";
        return reply;
    }

    std::string token;
    // token is filled in just when a cookie names a known session.
    bool loggedOn = hasSession(cookieHeaders, token);
    std::string responses;
    std::vector<std::string> notes;
    for (const MockRequest& request : envelope.requests) {
        std::string name = request.object + "/" + request.action;
        bool system = sameText(request.object, "System");
        // Handled ahead of the session check, as a logon is the one request that works without a
        // session.
        if (system && sameText(request.action, "Logon")) {
            std::string user = request.attribute("username");
            if (credentialsMatch(user, request.attribute("password"))) {
                token = newSession();
                if (token.empty()) {
                    responses += refusal(request, "1300", "The server cannot open a session");
                    notes.push_back(name + " failed (no random token)");
                    // loggedOn keeps its earlier value, and the remaining requests are still
                    // answered.
                    continue;
                }
                // Requests that follow in this envelope count as logged on, although the client
                // has not yet seen the cookie. token now names the new session, so a Logoff
                // further on ends that one.
                loggedOn = true;
                reply.setCookie = std::string(kCookieName) + "=" + token + "; Path=/; HttpOnly";
                // Clients hold back a Secure cookie on a plain connection, so there the session
                // would be lost with the next request.
                if (secure) {
                    reply.setCookie += "; Secure";
                }
                responses += success(request);
                notes.push_back(name + " user " + user + " accepted");
            } else {
                responses += refusal(request, "1314", "Invalid user name or password");
                notes.push_back(name + " user " + user + " refused (1314)");
            }
            continue;
        }
        if (!loggedOn) {
            responses += refusal(request, "1201", "Not logged on: log on first");
            notes.push_back(name + " refused (1201, no session)");
            continue;
        }
        if (system && sameText(request.action, "Logoff")) {
            endSession(token);
            // Later requests in the same envelope are refused with 1201 unless another logon comes
            // first.
            loggedOn = false;
            responses += success(request);
            notes.push_back(name + " session ended");
        } else if (sameText(request.object, "FAIL")) {
            std::string code = request.attribute("errorcode", "4001");
            std::string message =
                request.attribute("message", "The request failed on purpose (object FAIL, action " +
                                                 request.action + ")");
            responses += failure(request, code, message);
            notes.push_back(name + " failed (" + code + ")");
        } else {
            // Other objects succeed whatever their action, among them "chunked" and "slow", which
            // have already had their effect in the first pass.
            responses += success(request);
            notes.push_back(name + " succeeded");
        }
    }
    reply.body = document(responses);
    for (const std::string& note : notes) {
        reply.summary += (reply.summary.empty() ? "" : "; ") + note;
    }
    // An envelope without requests is still well formed and gets a document without responses.
    if (reply.summary.empty()) {
        reply.summary = "empty envelope";
    }
    if (reply.delivery == Delivery::Chunked) {
        reply.summary += " (chunked)";
    }
    if (reply.delaySeconds > 0) {
        reply.summary += " (after " + std::to_string(reply.delaySeconds) + " s)";
    }
    return reply;
}

// Cuts each header at ";" and looks for the session cookie among the pieces, with blanks around
// them removed. A cookie whose value is not in the store is passed over, so a stale one does not
// hide a valid one after it.
bool MockService::hasSession(const std::vector<std::string>& cookieHeaders, std::string& token) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string prefix = std::string(kCookieName) + "=";
    for (const std::string& header : cookieHeaders) {
        size_t start = 0;
        // start may equal the size after a final ";"; substr then gives an empty piece, and the
        // next start lies beyond the end.
        while (start <= header.size()) {
            size_t end = header.find(';', start);
            if (end == std::string::npos) {
                end = header.size();
            }
            std::string pair = trim(header.substr(start, end - start));
            if (pair.compare(0, prefix.size(), prefix) == 0) {
                std::string value = pair.substr(prefix.size());
                if (sessions.count(value) != 0) {
                    token = value;
                    return true;
                }
            }
            start = end + 1;
        }
    }
    return false;
}

// The token is made before the lock is taken, so other threads do not wait for the random bytes.
std::string MockService::newSession() {
    std::string token = randomToken();
    if (token.empty()) {
        return token;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // At the limit the oldest session is dropped to make room. The set answers lookups and the
    // list keeps the order of creation, so both must change together.
    if (sessions.size() >= kMaxSessions && !sessionOrder.empty()) {
        sessions.erase(sessionOrder.front());
        sessionOrder.erase(sessionOrder.begin());
    }
    sessions.insert(token);
    sessionOrder.push_back(token);
    return token;
}

// An unknown token changes nothing. It has to leave the list as well, or it would later be dropped
// as the oldest in place of a live session.
void MockService::endSession(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex);
    sessions.erase(token);
    sessionOrder.erase(std::remove(sessionOrder.begin(), sessionOrder.end(), token),
                       sessionOrder.end());
}

bool MockService::credentialsMatch(const std::string& user, const std::string& password) const {
    // Compare digests in constant time, so that neither the length nor the first difference
    // of the password shows in the answer time.
    unsigned char given[32];
    unsigned char expected[32];
    // A digest that cannot be computed counts as a wrong password.
    if (!sha256(password, given) || !sha256(config.password, expected)) {
        return false;
    }
    bool passwordOk = CRYPTO_memcmp(given, expected, sizeof given) == 0;
    return passwordOk && user == config.user;
}

}  // namespace plxmock
