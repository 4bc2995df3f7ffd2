#pragma once

// The library's side of the message-text library: texts by number, formatted.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// Message numbers used by the library.
enum MessageNumber : std::int32_t {
    kMsgEditionCode = 252,        // edition code, compared with "JBX"
    kMsgErrorNote = 329,          // note for an error element without a code; %s message
    kMsgHtmlReply = 331,          // the reply was an HTML page; %s start of the reply
    kMsgRequestError = 333,       // an error was raised while executing; %s service address
    kMsgNoReply = 376,            // failed or timed out; %s date, %s time, %s server
    kMsgRefused = 377,            // general refusal; %s date, %s time
    kMsgNotApiReply = 378,        // a reply that is not an API reply; %s date, %s time, %s server
    kMsgPasswordRefused = 381,    // password refusal; %s date, %s time
    kMsgReaderUnavailable = 565,  // the XML reader cannot be created
    // Exchanges that got no reply, by what went wrong; each %s date, %s time, %s server.
    kMsgNameNotFound = 379,           // the server's name did not resolve
    kMsgCertificateNotTrusted = 380,  // the server's certificate or name did not verify
    kMsgTlsFailed = 382,              // no TLS connection could be made
    kMsgTrustFileUnreadable = 383,    // a certificate or key file cannot be read or used
    kMsgProxyUnreachable = 384,       // the proxy could not be reached
    kMsgProxyRefused = 385,           // the proxy refused the connection to the server
    kMsgProxyCredentials = 386,       // the proxy asked for credentials or refused them
    kMsgHttpStatus = 387,             // an HTTP status other than 200
    kMsgReplyTooLarge = 388,          // the reply passed max-reply-size
    kMsgHttpUnreadable = 389,         // the reply is no HTTP response that can be read
};

// The text of a message, copied out of the message-text library (and released there).
std::string getTextMsg(std::int32_t number);

// Fills a printf-style format that may use only "%s" and "%%". Each "%s" takes the next
// argument; a "%s" without an argument left becomes empty, and any other conversion
// ("%d", "%n", a lone "%" at the end, ...) is copied as it stands. No argument is ever read
// that was not given.
std::string formatMessage(std::string_view format, std::initializer_list<std::string_view> args);

// getTextMsg(number) filled by formatMessage.
std::string messageText(std::int32_t number, std::initializer_list<std::string_view> args = {});

// Shows a message box through the message-text library.
void showMessageBox(std::u16string_view text, std::u16string_view caption, std::uint32_t style,
                    std::int32_t flag);
