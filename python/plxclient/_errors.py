"""The exceptions of plxclient and the kinds of failure they carry."""

import enum
import re


class FailureKind(enum.IntEnum):
    """What kind of failure a request came to; the numbers are the library's (and the C
    API's), fixed, and new kinds come at the end. str() gives the library's name for it."""

    NONE = 0
    ADDRESS_UNUSABLE = 1
    NAME_LOOKUP = 2
    CONNECT = 3
    CONNECT_TIMEOUT = 4
    WAIT_TIMEOUT = 5
    MAX_TIME = 6
    TLS_HANDSHAKE = 7
    CERTIFICATE_NOT_TRUSTED = 8
    TRUST_FILE_UNREADABLE = 9
    PROXY_UNREACHABLE = 10
    PROXY_REFUSED = 11
    PROXY_AUTHENTICATION = 12
    HTTP_STATUS = 13
    REPLY_CUT = 14
    REPLY_TOO_LARGE = 15
    FRAMING_FAULT = 16
    SEND_FAILED = 17
    READ_FAILED = 18
    OUT_OF_MEMORY = 19
    NOT_AN_API_REPLY = 20
    REFUSED_BY_SERVER = 21
    PASSWORD_REFUSED = 22
    INTERNAL = 23

    def __str__(self):
        return self.name.lower().replace("_", "-")


class Error(Exception):
    """A session could not be created or used (for example after close()). Base class of
    RequestError and ResponseError."""


class RequestError(Error):
    """A request was not accepted.

    text: the failure text (what the library says about the failure).
    detail: its cause in one line (the system's or OpenSSL's own words), or None.
    server_code: the server's error code from the reply, or None.
    kind: the kind of failure, a FailureKind.
    str() of the exception is the text followed by the cause.

    The subclasses name the kinds a caller may want to treat apart."""

    text = None
    detail = None
    server_code = None
    kind = FailureKind.NONE


class ConnectError(RequestError, ConnectionError):
    """The server could not be reached: its name did not resolve, or no connection."""


class Timeout(RequestError, TimeoutError):
    """A time-out: connect-timeout, timeout (one wait on the server) or max-time."""


class TLSError(RequestError):
    """The TLS handshake failed."""


class CertificateError(TLSError):
    """The server's certificate or name was not trusted, or a CA, certificate or key file
    could not be used."""


class ProxyError(RequestError):
    """The proxy could not be reached, refused the tunnel or asked for credentials."""


class HTTPStatusError(RequestError):
    """The server answered with an HTTP status other than 200; status is its number (None
    when the cause does not show it)."""

    status = None


class RefusedError(RequestError):
    """The server refused the request or the logon."""


class PasswordError(RefusedError):
    """The server refused the logon's password."""


class NotAnAPIReply(RequestError):
    """A reply arrived that is no API reply (an HTML page, an empty reply, a head or framing
    that cannot be read)."""


class ResponseError(Error):
    """The reply was accepted, but a response in it failed (a Status other than "Success").

    reply: the reply's text.
    server_code: the code of the first error of the first failed response, or None.
    message: its message, or None.
    str() says which error the server reported."""

    def __init__(self, reply, server_code, message):
        if server_code:
            text = f"the server reported error {server_code}" + (f": {message}" if message else "")
        else:
            text = "the server reported a failed response"
        super().__init__(text)
        self.reply = reply
        self.server_code = server_code
        self.message = message


_CLASSES = {
    FailureKind.NAME_LOOKUP: ConnectError,
    FailureKind.CONNECT: ConnectError,
    FailureKind.CONNECT_TIMEOUT: Timeout,
    FailureKind.WAIT_TIMEOUT: Timeout,
    FailureKind.MAX_TIME: Timeout,
    FailureKind.TLS_HANDSHAKE: TLSError,
    FailureKind.CERTIFICATE_NOT_TRUSTED: CertificateError,
    FailureKind.TRUST_FILE_UNREADABLE: CertificateError,
    FailureKind.PROXY_UNREACHABLE: ProxyError,
    FailureKind.PROXY_REFUSED: ProxyError,
    FailureKind.PROXY_AUTHENTICATION: ProxyError,
    FailureKind.HTTP_STATUS: HTTPStatusError,
    FailureKind.REFUSED_BY_SERVER: RefusedError,
    FailureKind.PASSWORD_REFUSED: PasswordError,
    FailureKind.NOT_AN_API_REPLY: NotAnAPIReply,
    FailureKind.FRAMING_FAULT: NotAnAPIReply,
}

_STATUS = re.compile(r"HTTP/\d(?:\.\d)? (\d{3})")


def _kind(number):
    try:
        return FailureKind(number)
    except ValueError:  # a kind newer than this module
        return number


def _request_error(kind, text, detail, server_code):
    """The exception of a request that was not accepted, of the class its kind gives."""
    kind = _kind(kind)
    cls = _CLASSES.get(kind, RequestError)
    error = cls(text + (f" Cause: {detail}" if detail else ""))
    error.text = text
    error.detail = detail
    error.server_code = server_code
    error.kind = kind
    if cls is HTTPStatusError:
        match = _STATUS.search(detail or "")
        error.status = int(match.group(1)) if match else None
    return error


# Shown as the package's own names (plxclient.RequestError), where they are imported from.
for _cls in (FailureKind, Error, RequestError, ConnectError, Timeout, TLSError, CertificateError,
             ProxyError, HTTPStatusError, RefusedError, PasswordError, NotAnAPIReply,
             ResponseError):
    _cls.__module__ = "plxclient"
del _cls
