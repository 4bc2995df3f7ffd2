#include "transport/FailureKind.h"

namespace PLX {

const char* failureKindName(FailureKind kind) {
    switch (kind) {
        case FailureKind::None:
            return "none";
        case FailureKind::AddressUnusable:
            return "address-unusable";
        case FailureKind::NameLookup:
            return "name-lookup";
        case FailureKind::Connect:
            return "connect";
        case FailureKind::ConnectTimeout:
            return "connect-timeout";
        case FailureKind::WaitTimeout:
            return "wait-timeout";
        case FailureKind::MaxTime:
            return "max-time";
        case FailureKind::TlsHandshake:
            return "tls-handshake";
        case FailureKind::CertificateNotTrusted:
            return "certificate-not-trusted";
        case FailureKind::TrustFileUnreadable:
            return "trust-file-unreadable";
        case FailureKind::ProxyUnreachable:
            return "proxy-unreachable";
        case FailureKind::ProxyRefused:
            return "proxy-refused";
        case FailureKind::ProxyAuthentication:
            return "proxy-authentication";
        case FailureKind::HttpStatus:
            return "http-status";
        case FailureKind::ReplyCut:
            return "reply-cut";
        case FailureKind::ReplyTooLarge:
            return "reply-too-large";
        case FailureKind::FramingFault:
            return "framing-fault";
        case FailureKind::SendFailed:
            return "send-failed";
        case FailureKind::ReadFailed:
            return "read-failed";
        case FailureKind::OutOfMemory:
            return "out-of-memory";
        case FailureKind::NotAnApiReply:
            return "not-an-api-reply";
        case FailureKind::RefusedByServer:
            return "refused-by-server";
        case FailureKind::PasswordRefused:
            return "password-refused";
        case FailureKind::Internal:
            return "internal";
    }
    return "unknown";
}

}  // namespace PLX
