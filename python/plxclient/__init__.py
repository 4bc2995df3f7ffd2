"""Client for the PLX server's XML API (see help(plxclient.Session))."""

from ._errors import (
    CertificateError,
    ConnectError,
    Error,
    FailureKind,
    HTTPStatusError,
    NotAnAPIReply,
    PasswordError,
    ProxyError,
    RefusedError,
    RequestError,
    ResponseError,
    Timeout,
    TLSError,
)
from ._plxclient import SETTINGS, Session, __doc__, __version__

__all__ = [
    "SETTINGS",
    "CertificateError",
    "ConnectError",
    "Error",
    "FailureKind",
    "HTTPStatusError",
    "NotAnAPIReply",
    "PasswordError",
    "ProxyError",
    "RefusedError",
    "RequestError",
    "ResponseError",
    "Session",
    "TLSError",
    "Timeout",
    "__version__",
]
