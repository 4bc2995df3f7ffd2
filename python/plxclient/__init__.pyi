"""Client for the PLX server's XML API."""

import enum
import os
from types import TracebackType
from typing import Dict, Literal, Optional, Tuple, Type, Union, overload

__version__: str
SETTINGS: Tuple[str, ...]
"""The names of the connection settings Session takes as keyword arguments."""

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Setting = Union[None, int, float, str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

class FailureKind(enum.IntEnum):
    """What kind of failure a request came to (the library's fixed numbers)."""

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

class Error(Exception):
    """A session could not be created or used (for example after close())."""

class RequestError(Error):
    """A request was not accepted. str() is the text followed by the cause."""

    text: str
    """The failure text."""
    detail: Optional[str]
    """The cause in one line, or None."""
    server_code: Optional[str]
    """The server's error code from the reply, or None."""
    kind: FailureKind
    """The kind of failure."""

class ConnectError(RequestError, ConnectionError):
    """The name did not resolve, or no connection."""

class Timeout(RequestError, TimeoutError):
    """connect-timeout, timeout or max-time passed."""

class TLSError(RequestError):
    """The TLS handshake failed."""

class CertificateError(TLSError):
    """The certificate was not trusted, or a CA, certificate or key file was unusable."""

class ProxyError(RequestError):
    """The proxy could not be reached, refused the tunnel or asked for credentials."""

class HTTPStatusError(RequestError):
    """An HTTP status other than 200."""

    status: Optional[int]
    """The status, or None when the cause does not show it."""

class RefusedError(RequestError):
    """The server refused the request or the logon."""

class PasswordError(RefusedError):
    """The server refused the logon's password."""

class NotAnAPIReply(RequestError):
    """A reply that is no API reply (HTML, empty, unreadable framing)."""

class ResponseError(Error):
    """An accepted reply holds a failed response."""

    reply: str
    """The reply's text."""
    server_code: Optional[str]
    """The first error's code, or None."""
    message: Optional[str]
    """The first error's message, or None."""
    def __init__(self, reply: str, server_code: Optional[str], message: Optional[str]) -> None: ...

class Session:
    """A conversation with one PLX server; a context manager that closes it."""

    def __init__(
        self,
        address: str,
        *,
        user: Optional[str] = None,
        password: Optional[str] = None,
        https: Optional[bool] = None,
        logon: bool = False,
        timeout: _Setting = None,
        connect_timeout: _Setting = None,
        cacert: _Setting = None,
        capath: _Setting = None,
        cert: _Setting = None,
        key: _Setting = None,
        tls_min: _Setting = None,
        ciphers: _Setting = None,
        ip: _Setting = None,
        max_time: _Setting = None,
        max_reply_size: _Setting = None,
        proxy: _Setting = None,
        noproxy: _Setting = None,
        keep_alive: _Setting = None,
        keep_alive_idle: _Setting = None,
        **settings: _Setting,
    ) -> None: ...
    def __enter__(self) -> "Session": ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None: ...
    @overload
    def execute(self, request: str, *, check: Literal[True] = True, record: bool = True) -> str:
        """Sends one request; returns the reply, or raises RequestError (None with check=False)
        or ResponseError (the reply with check=False)."""
    @overload
    def execute(self, request: str, *, check: bool, record: bool = True) -> Optional[str]: ...
    def logon(self) -> None:
        """Logs on now (logon mode); raises RequestError when refused."""
    def start_exchange_log(self, path: _Path, *, rename_on_close: bool = False) -> None:
        """Starts the exchange log in path (passwords masked); raises OSError."""
    def end_session(self) -> None:
        """Logs off when logged on and closes the exchange log; the session stays usable."""
    def close(self) -> None:
        """Ends the session and releases it."""
    @property
    def response_text(self) -> str: ...
    @property
    def error_text(self) -> str: ...
    @property
    def failure_detail(self) -> str: ...
    @property
    def server_code(self) -> Optional[str]: ...
    @property
    def failure_kind(self) -> FailureKind: ...
    @property
    def timings(self) -> Dict[str, Union[float, int, bool]]: ...
    @property
    def logged_on(self) -> bool: ...
    @property
    def closed(self) -> bool: ...
    @property
    def server_host(self) -> str: ...
    @property
    def service_url(self) -> str: ...
