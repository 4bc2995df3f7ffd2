"""Client for the PLX server's XML API."""

import os
from types import TracebackType
from typing import Dict, Literal, Optional, Tuple, Type, Union, overload

__version__: str
SETTINGS: Tuple[str, ...]
"""The names of the connection settings Session takes as keyword arguments."""

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Setting = Union[None, int, float, str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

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
        """Sends one request; returns the reply, or raises RequestError (None with check=False)."""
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
    def timings(self) -> Dict[str, Union[float, int, bool]]: ...
    @property
    def logged_on(self) -> bool: ...
    @property
    def closed(self) -> bool: ...
    @property
    def server_host(self) -> str: ...
    @property
    def service_url(self) -> str: ...
