"""plxclient.Session against plx-mock-server."""

import ast
import enum
import os
import pathlib
import re
import socket
import subprocess
import sys
import threading
import time

import pytest

import plxclient

READ = "<Request Object='Customer' Action='Read'/>"
# Shown in the README (tests/package/CheckReadmeExamples.cmake holds it there).
EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "python" / "example.py"


def slow(seconds):
    return f"<Request Object='SLOW' Action='Read' Seconds='{seconds}'/>"


def test_logon_then_read_and_logoff_on_leaving_the_block(mock_server, tmp_path):
    log = tmp_path / "exchange.log"
    with plxclient.Session(mock_server.address, user=mock_server.user,
                           password=mock_server.password, https=False, logon=True,
                           cacert=None) as s:
        s.start_exchange_log(log)
        reply = s.execute(READ)
        assert s.logged_on
        assert 'Status="Success"' in reply and 'Object="Customer"' in reply
        assert s.error_text == ""
        assert s.response_text == reply
    assert s.closed and "(closed)" in repr(s)
    text = log.read_text()
    # The logon, the read, then the logoff that leaving the block sent.
    assert text.index("Logon") < text.index("Customer") < text.index("LOGOFF")
    with pytest.raises(plxclient.Error, match="closed"):
        s.execute(READ)
    s.close()  # a second close does nothing


def test_refused_request_raises_with_text_detail_and_code(mock_server):
    # Without logon mode the request carries no session cookie: the server refuses it.
    with plxclient.Session(mock_server.address) as s:
        with pytest.raises(plxclient.RequestError) as caught:
            s.execute(READ)
        error = caught.value
        assert isinstance(error, plxclient.Error)
        assert "refused the request" in error.text
        assert error.text == s.error_text
        assert error.server_code == "1201" == s.server_code
        assert error.detail and error.detail == s.failure_detail
        assert str(error) == f"{error.text} Cause: {error.detail}"
        assert 'ErrorCode="1201"' in s.response_text
        # The next reply, one without an error code, leaves none.
        s.execute("<Request Object='HTML' Action='Read'/>", check=False)
        assert s.server_code is None


def test_refused_logon_raises_and_nothing_else_is_sent(mock_server):
    with plxclient.Session(mock_server.address, user=mock_server.user, password="wrong",
                           logon=True) as s:
        with pytest.raises(plxclient.RequestError) as caught:
            s.execute(READ)
        assert "refused the logon" in caught.value.text
        assert caught.value.server_code == "1314"
        assert "wrong" not in caught.value.detail
        assert not s.logged_on
        assert "Customer" not in s.response_text
        with pytest.raises(plxclient.RequestError):
            s.logon()


def test_no_answer_raises_with_its_cause(mock_server):
    with plxclient.Session(mock_server.address) as s:
        with pytest.raises(plxclient.RequestError) as caught:
            s.execute("<Request Object='CLOSE' Action='Read'/>")
        assert "did not answer" in caught.value.text
        assert caught.value.detail and caught.value.server_code is None
    # A port that nobody listens on (it was free a moment ago).
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with plxclient.Session(f"127.0.0.1:{port}", connect_timeout=5) as s:
        with pytest.raises(plxclient.RequestError) as caught:
            s.execute(READ)
        assert f"127.0.0.1:{port}" in caught.value.detail
        assert isinstance(caught.value, plxclient.ConnectError)
        assert isinstance(caught.value, ConnectionError)
        assert caught.value.kind is plxclient.FailureKind.CONNECT


def test_check_false_returns_none_and_keeps_the_failure(mock_server):
    with plxclient.Session(mock_server.address) as s:
        assert s.execute("<Request Object='HTML' Action='Read'/>", check=False) is None
        assert "HTML page" in s.error_text
        # A reply whose response failed is still a reply.
        with plxclient.Session(mock_server.address, user=mock_server.user,
                               password=mock_server.password, logon=True) as t:
            reply = t.execute("<Request Object='FAIL' Action='Read' ErrorCode='4711'/>",
                              check=False)
            assert 'Status="Failure"' in reply and "4711" in reply
            assert t.error_text == "" and t.failure_detail == ""
            assert t.server_code == "4711"


def test_exchange_log_masks_the_password(mock_server, tmp_path):
    log = tmp_path / "exchange.log"
    with plxclient.Session(mock_server.address, user=mock_server.user,
                           password=mock_server.password, logon=True) as s:
        s.start_exchange_log(str(log))
        s.execute(READ)
        s.execute("<Request Object='User' Action='Save' NewPassword='in-the-request'/>")
        s.execute("<Request Object='Order' Action='Read'/>", record=False)
        s.end_session()
        text = log.read_text()
        assert "<ZEB_LOG>" in text and "Customer" in text
        assert mock_server.password not in text and "in-the-request" not in text
        assert "********" in text
        assert "<Request Object='Order'" not in text
        # The session stays usable after end_session: the next request logs on again.
        s.execute(READ)
        assert s.logged_on
    # The OSError carries the library's cause.
    with pytest.raises(OSError, match="such.log") as caught:
        plxclient.Session(mock_server.address).start_exchange_log(tmp_path / "no" / "such.log")
    assert "cannot open the exchange log" in caught.value.strerror
    fifo = tmp_path / "exchange.fifo"
    os.mkfifo(fifo)
    started = time.monotonic()
    with pytest.raises(OSError) as caught:
        plxclient.Session(mock_server.address).start_exchange_log(fifo)
    assert "not a regular file" in caught.value.strerror and caught.value.filename == fifo
    assert time.monotonic() - started < 1


BAD_VALUES = [
    {"timeout": 0},
    {"timeout": 3600},
    {"timeout": -1},
    {"timeout": 2.5},
    {"timeout": "soon"},
    {"connect_timeout": 0},
    {"ip": "5"},
    {"max_time": 86401},
    {"max_reply_size": "1 GiB"},
    {"tls_min": "1.1"},
    {"ciphers": "NO-SUCH-CIPHER"},
]


def test_bad_keyword_values(mock_server):
    for index, settings in enumerate(BAD_VALUES):
        with pytest.raises(ValueError, match=list(settings)[0].replace("_", "-")):
            plxclient.Session(mock_server.address, **settings)
            pytest.fail(f"case {index}: {settings} was taken")
    with pytest.raises(TypeError, match="unexpected keyword argument 'no_such_setting'"):
        plxclient.Session(mock_server.address, no_such_setting=1)
    for value in (True, object(), [30]):
        with pytest.raises(TypeError):
            plxclient.Session(mock_server.address, timeout=value)
    with pytest.raises(TypeError):
        plxclient.Session(mock_server.address, https="yes")
    with pytest.raises(TypeError):
        plxclient.Session()
    for text in ({"password": "a\0b"}, {"cacert": "ca\0.pem"}):
        with pytest.raises(ValueError, match="null"):
            plxclient.Session(mock_server.address, **text)
    # Good values of every kind are taken, in either spelling of a name.
    class Seconds(enum.IntEnum):
        FIVE = 5

    plxclient.Session(mock_server.address, timeout=Seconds.FIVE, ip="4",
                      cacert=pathlib.Path("ca.pem"),
                      **{"connect-timeout": "7", "max_reply_size": 1 << 20}).close()


def test_timeout_bounds_a_slow_reply(mock_server):
    with plxclient.Session(mock_server.address, user=mock_server.user,
                           password=mock_server.password, logon=True, timeout=1) as s:
        s.logon()
        start = time.monotonic()
        with pytest.raises(plxclient.RequestError) as caught:
            s.execute(slow(10))
        assert time.monotonic() - start < 8
        assert "did not answer" in caught.value.text


def run_python(code, **env):
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(plxclient.__file__).parents[1]), **env)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, timeout=60)


def test_tls_session_checks_the_certificate(tls_mock_server, pki):
    code = (
        "import plxclient\n"
        f"with plxclient.Session({tls_mock_server.address!r}, user={tls_mock_server.user!r},"
        f" password={tls_mock_server.password!r}, https=True, logon=True) as s:\n"
        f"    print(s.service_url, s.execute({READ!r}))\n"
    )
    # Trusted through OpenSSL's default verify paths, pointed at the test CA.
    run = run_python(code, SSL_CERT_FILE=str(pki["ca"]))
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("https://") and 'Object="Customer"' in run.stdout
    # Without it the server's certificate is not trusted.
    run = run_python(code, SSL_CERT_FILE=os.devnull)
    assert run.returncode != 0 and "plxclient.CertificateError" in run.stderr


def test_tls_session_trusts_the_ca_given_by_cacert(tls_mock_server, pki):
    logon = dict(user=tls_mock_server.user, password=tls_mock_server.password, logon=True)
    with plxclient.Session(tls_mock_server.address, https=True, cacert=pki["ca"], **logon) as s:
        assert s.service_url.startswith("https://")
        assert 'Object="Customer"' in s.execute(READ)
    # The same address by its scheme.
    with plxclient.Session(f"https://{tls_mock_server.address}", cacert=str(pki["ca"]),
                           **logon) as s:
        assert 'Object="Customer"' in s.execute(READ)
    # An https:// address means HTTPS whatever the flag says.
    with plxclient.Session(f"HTTPS://{tls_mock_server.address}", https=False,
                           cacert=str(pki["ca"]), **logon) as s:
        assert s.service_url.startswith("https://")
        assert 'Object="Customer"' in s.execute(READ)
    # A CA the server's certificate does not come from.
    with plxclient.Session(tls_mock_server.address, https=True, cacert=pki["other_ca"],
                           **logon) as s:
        with pytest.raises(plxclient.RequestError) as caught:
            s.execute(READ)
        assert "certificate" in caught.value.detail
        assert type(caught.value) is plxclient.CertificateError


def test_threads_with_a_session_each_run_in_parallel(mock_server):
    # Each request takes three seconds on the server. Were the interpreter lock held during
    # an exchange, the second thread could not even start its request before the first had
    # its reply: both would take six seconds or more.
    seconds = 3
    ready = threading.Barrier(2, timeout=60)
    ends = {}
    errors = []

    def run(name):
        try:
            with plxclient.Session(mock_server.address, user=mock_server.user,
                                   password=mock_server.password, logon=True) as s:
                s.logon()
                ready.wait()
                s.execute(slow(seconds))
                ends[name] = time.monotonic()
        except Exception as e:  # reported below, with the other thread's result
            errors.append(e)

    threads = [threading.Thread(target=run, args=(n,)) for n in ("a", "b")]
    for t in threads:
        t.start()
    start = time.monotonic()
    for t in threads:
        t.join(timeout=60)
    assert not errors and len(ends) == 2
    assert max(ends.values()) - start < 2 * seconds - 1, ends


def test_threads_sharing_a_session_take_turns(mock_server):
    results = []
    with plxclient.Session(mock_server.address, user=mock_server.user,
                           password=mock_server.password, logon=True) as s:
        def run(n):
            for i in range(5):
                results.append(s.execute(f"<Request Object='Item{n}x{i}' Action='Read'/>"))

        threads = [threading.Thread(target=run, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
    assert len(results) == 20
    assert all('Status="Success"' in r for r in results)


def test_stubs_name_what_the_module_has():
    stub = ast.parse((pathlib.Path(plxclient.__file__).parent / "__init__.pyi").read_text())
    classes = {node.name: node for node in stub.body if isinstance(node, ast.ClassDef)}
    exported = {n for n in plxclient.__all__ if isinstance(getattr(plxclient, n), type)}
    assert {"Error", "RequestError", "ResponseError", "FailureKind", "Session"} <= exported
    assert set(classes) == exported
    for node in classes["Session"].body:
        if isinstance(node, ast.FunctionDef):
            assert hasattr(plxclient.Session, node.name), node.name
    public = {n for n in dir(plxclient.Session) if not n.startswith("_")}
    stubbed = {n.name for n in classes["Session"].body if isinstance(n, ast.FunctionDef)}
    assert public <= stubbed
    # Every setting the library knows is a keyword of the stubbed constructor.
    init = next(n for n in classes["Session"].body
                if isinstance(n, ast.FunctionDef) and n.name == "__init__")
    keywords = {a.arg for a in init.args.kwonlyargs}
    assert "timeout" in plxclient.SETTINGS and "connect_timeout" in plxclient.SETTINGS
    assert set(plxclient.SETTINGS) <= keywords


def test_example_runs(mock_server, tmp_path):
    env = dict(os.environ, PLX_PASSWORD=mock_server.password,
               PYTHONPATH=str(pathlib.Path(plxclient.__file__).parents[1]))
    run = subprocess.run([sys.executable, str(EXAMPLE), mock_server.address], cwd=tmp_path,
                         env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert 'Object="Customer"' in run.stdout
    assert mock_server.password not in (tmp_path / "exchange.log").read_text()


def test_a_dropped_session_logs_off(mock_server):
    def logoffs():
        return mock_server.log_path.read_text().count("session ended")

    before = logoffs()
    s = plxclient.Session(mock_server.address, user=mock_server.user,
                          password=mock_server.password, logon=True)
    s.logon()
    del s
    # The server logs the exchange once it has answered; allow it a moment.
    deadline = time.monotonic() + 30
    while logoffs() == before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert logoffs() == before + 1


@pytest.mark.skipif("PLX_BUILD_DIR" not in os.environ, reason="needs the build folder (CTest)")
def test_installed_package_imports_and_finds_its_library(mock_server, tmp_path):
    prefix = tmp_path / "prefix"
    # cmake is no host of the module: it runs without the sanitizer runtime a sanitized
    # build preloads into the interpreter.
    tool_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([os.environ["PLX_CMAKE_COMMAND"], "--install", os.environ["PLX_BUILD_DIR"],
                    "--prefix", str(prefix)], check=True, capture_output=True, timeout=120,
                   env=tool_env)
    site = prefix / os.environ["PLX_PYTHON_INSTALL_DIR"]
    assert {p.name for p in (site / "plxclient").iterdir()} >= {
        "__init__.py", "__init__.pyi", "py.typed"}
    code = (
        "import plxclient, sys\n"
        f"with plxclient.Session({mock_server.address!r}, user={mock_server.user!r},"
        f" password={mock_server.password!r}, logon=True) as s:\n"
        f"    s.execute({READ!r})\n"
        "maps = open('/proc/self/maps').read()\n"
        "print(plxclient.__file__)\n"
        "print(*sorted({l.split()[-1] for l in maps.splitlines() if 'libplxclient' in l}))\n"
    )
    env = dict(os.environ, PYTHONPATH=str(site))
    env.pop("LD_LIBRARY_PATH", None)
    if os.environ.get("PLX_INSTALL_RUNPATH") == "0":
        # Configured for /usr: the module has no RUNPATH (the system folder needs none), so
        # the library folder of the temporary prefix is named as the system one would be found.
        env["LD_LIBRARY_PATH"] = str(prefix / os.environ["PLX_INSTALL_LIBDIR"])
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=60, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    module_file, library = run.stdout.split()
    assert module_file.startswith(str(site))
    assert library.startswith(str(prefix))


def test_settings_added_to_the_library_need_no_binding_code(mock_server):
    # proxy and noproxy came after the module; they reach the session like the others.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    proxy = f"http://someone:proxy-secret@127.0.0.1:{port}"
    logon = dict(user=mock_server.user, password=mock_server.password, logon=True)
    with plxclient.Session(mock_server.address, proxy=proxy, connect_timeout=5, **logon) as s:
        with pytest.raises(plxclient.RequestError) as caught:
            s.execute(READ)
        assert str(port) in caught.value.detail
        assert "proxy-secret" not in str(caught.value)
        assert type(caught.value) is plxclient.ProxyError
    with plxclient.Session(mock_server.address, proxy=proxy, noproxy="127.0.0.1",
                           **logon) as s:
        assert 'Object="Customer"' in s.execute(READ)


def test_an_https_address_sends_nothing_in_clear_whatever_the_flag():
    # A plain listener: what reaches it is a TLS handshake, never the logon.
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(10)
    received = []

    def serve():
        try:
            connection, _ = listener.accept()
        except OSError:
            return
        with connection:
            connection.settimeout(10)
            data = b""
            while len(data) < 5:
                piece = connection.recv(65536)
                if not piece:
                    break
                data += piece
            received.append(data)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        address = f"https://127.0.0.1:{listener.getsockname()[1]}/plx"
        with plxclient.Session(address, user="u", password="clear-secret", https=False,
                               logon=True, timeout=5) as s:
            assert s.service_url.startswith("https://")
            with pytest.raises(plxclient.RequestError):
                s.execute(READ)
    finally:
        thread.join(timeout=10)
        listener.close()
    assert len(received) == 1
    assert received[0][:1] == b"\x16"  # a TLS handshake record
    assert b"clear-secret" not in received[0] and b"Logon" not in received[0]


class RecordingServer:
    """One-shot HTTP server on 127.0.0.1: records the bytes of each request it reads whole,
    answers it with reply, and closes the connection."""

    def __init__(self, reply):
        self.reply = reply
        self.requests = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(10)
        self.address = f"127.0.0.1:{self.listener.getsockname()[1]}"
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection:
                connection.settimeout(10)
                data = b""
                while b"\r\n\r\n" not in data:
                    piece = connection.recv(65536)
                    if not piece:
                        break
                    data += piece
                head, _, body = data.partition(b"\r\n\r\n")
                length = int(re.search(rb"Content-Length: *(\d+)", head).group(1))
                while len(body) < length:
                    piece = connection.recv(65536)
                    if not piece:
                        break
                    body += piece
                self.requests.append(head + b"\r\n\r\n" + body)
                reply = self.reply.encode()
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n"
                                   b"Connection: close\r\n\r\n%s" % (len(reply), reply))

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self.listener.close()
        self.thread.join(timeout=10)


def test_tab_cr_and_lf_in_the_password_reach_the_server_unchanged():
    import xml.etree.ElementTree as ElementTree

    password = "tab\there cr\rthere lf\nthere <&'\">"
    server = RecordingServer('<Talvex_PLX><Response Status="Success"/></Talvex_PLX>')
    try:
        with plxclient.Session(server.address, user="u\tser", password=password,
                               logon=True) as s:
            s.execute(READ)
            assert s.logged_on
            s.end_session()
    finally:
        server.close()
    logon = server.requests[0]
    body = logon.partition(b"\r\n\r\n")[2]
    # Nothing of the password goes raw into the attribute: a reader would normalise it.
    assert b"\t" not in body and b"\r" not in body and b"\n" not in body
    request = ElementTree.fromstring(body).find("Request")
    assert request.get("Action") == "Logon"
    assert request.get("Password") == password
    assert request.get("UserName") == "u\tser"


FAIL_29004 = ("<Request Object='FAIL' Action='Save' ErrorCode='29004' "
              "Message='Customer 17 is locked'/>")


def test_a_failed_response_raises_response_error_and_check_false_returns_the_reply(mock_server):
    logon = dict(user=mock_server.user, password=mock_server.password, logon=True)
    with plxclient.Session(mock_server.address, **logon) as s:
        with pytest.raises(plxclient.ResponseError) as caught:
            s.execute(FAIL_29004)
        error = caught.value
        assert isinstance(error, plxclient.Error) and not isinstance(error, plxclient.RequestError)
        assert (error.server_code, error.message) == ("29004", "Customer 17 is locked")
        assert str(error) == "the server reported error 29004: Customer 17 is locked"
        assert error.reply == s.response_text and 'Status="Failure"' in error.reply
        assert s.failure_kind is plxclient.FailureKind.NONE and s.error_text == ""
        # The session goes on; check=False hands the reply over to be read.
        assert 'Object="Customer"' in s.execute(READ)
        assert 'ErrorCode="29004"' in s.execute(FAIL_29004, check=False)


def test_the_exception_class_follows_the_kind(mock_server):
    kinds = plxclient.FailureKind
    logon = dict(user=mock_server.user, password=mock_server.password, logon=True)
    cases = [
        # (session keywords, request, class, kind, also an instance of)
        ({}, READ, plxclient.RefusedError, kinds.REFUSED_BY_SERVER, None),
        (dict(logon, password="wrong"), READ, plxclient.PasswordError, kinds.PASSWORD_REFUSED,
         plxclient.RefusedError),
        (logon, "<Request Object='HTML' Action='Read'/>", plxclient.NotAnAPIReply,
         kinds.NOT_AN_API_REPLY, None),
        (dict(logon, timeout=1), slow(10), plxclient.Timeout, kinds.WAIT_TIMEOUT, TimeoutError),
    ]
    for keywords, request, cls, kind, also in cases:
        with plxclient.Session(mock_server.address, **keywords) as s:
            with pytest.raises(plxclient.RequestError) as caught:
                s.execute(request)
            error = caught.value
            assert type(error) is cls, (request, error)
            assert error.kind is kind and s.failure_kind is kind, request
            assert str(error.kind) == error.kind.name.lower().replace("_", "-")
            assert also is None or isinstance(error, also), request


def test_every_kind_has_its_class():
    # The classes by kind, as the library's numbers reach the module.
    kinds = plxclient.FailureKind
    expected = {
        kinds.NAME_LOOKUP: plxclient.ConnectError, kinds.CONNECT: plxclient.ConnectError,
        kinds.CONNECT_TIMEOUT: plxclient.Timeout, kinds.WAIT_TIMEOUT: plxclient.Timeout,
        kinds.MAX_TIME: plxclient.Timeout, kinds.TLS_HANDSHAKE: plxclient.TLSError,
        kinds.CERTIFICATE_NOT_TRUSTED: plxclient.CertificateError,
        kinds.TRUST_FILE_UNREADABLE: plxclient.CertificateError,
        kinds.PROXY_UNREACHABLE: plxclient.ProxyError, kinds.PROXY_REFUSED: plxclient.ProxyError,
        kinds.PROXY_AUTHENTICATION: plxclient.ProxyError,
        kinds.HTTP_STATUS: plxclient.HTTPStatusError,
        kinds.REFUSED_BY_SERVER: plxclient.RefusedError,
        kinds.PASSWORD_REFUSED: plxclient.PasswordError,
        kinds.NOT_AN_API_REPLY: plxclient.NotAnAPIReply,
        kinds.FRAMING_FAULT: plxclient.NotAnAPIReply,
    }
    from plxclient import _errors
    for kind in kinds:
        error = _errors._request_error(int(kind), "text", "HTTP status HTTP/1.1 503 Busy", None)
        assert type(error) is expected.get(kind, plxclient.RequestError), kind
        assert error.kind is kind and error.text == "text"
    assert _errors._request_error(13, "t", "HTTP status HTTP/1.1 503 Busy", None).status == 503
    assert _errors._request_error(13, "t", None, None).status is None
    assert isinstance(_errors._request_error(3, "t", None, None), ConnectionError)
    assert isinstance(_errors._request_error(8, "t", None, None), plxclient.TLSError)
    assert _errors._request_error(99, "t", None, None).kind == 99  # a kind newer than the module


def test_the_trace_goes_to_the_plxclient_logger(mock_server):
    import logging

    class Lines(logging.Handler):
        def __init__(self):
            super().__init__(logging.DEBUG)
            self.lines = []

        def emit(self, record):
            self.lines.append(record.getMessage())

    logger = logging.getLogger("plxclient")
    handler = Lines()
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        with plxclient.Session(mock_server.address, user=mock_server.user,
                               password=mock_server.password, logon=True) as s:
            s.execute(READ)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
    lines = handler.lines
    assert "> POST /plx/XmlService HTTP/1.1" in lines and "< HTTP/1.1 200 OK" in lines
    assert any(re.fullmatch(r"< Set-Cookie: \w+=\*{8}; .*", line) for line in lines), lines
    assert any(re.fullmatch(r"> cookie: \w+=\*{8}", line) for line in lines), lines
    assert not any(mock_server.password in line for line in lines)
    # Three exchanges: logon, request, logoff.
    assert sum(line.startswith("> POST ") for line in lines) == 3
    # Without a DEBUG logger nothing is traced.
    handler.lines = []
    with plxclient.Session(mock_server.address, user=mock_server.user,
                           password=mock_server.password, logon=True) as s:
        s.execute(READ)
    assert handler.lines == []


def test_keep_alive_sends_the_requests_on_one_connection(mock_server):
    def ports_since(start):
        text = mock_server.log_path.read_text()[start:]
        return re.findall(r"POST /plx/XmlService from 127\.0\.0\.1:(\d+):", text)

    start = len(mock_server.log_path.read_text())
    with plxclient.Session(mock_server.address, user=mock_server.user,
                           password=mock_server.password, logon=True, keep_alive=1,
                           keep_alive_idle=10) as s:
        for _ in range(3):
            assert 'Status="Success"' in s.execute(READ)
    # The logon, three requests and the logoff; the server logs each once it has answered.
    deadline = time.monotonic() + 30
    while len(ports_since(start)) < 5 and time.monotonic() < deadline:
        time.sleep(0.05)
    ports = ports_since(start)
    assert len(ports) == 5
    assert len(set(ports)) == 1


def test_timings_of_the_last_exchange(mock_server):
    with plxclient.Session(mock_server.address, user=mock_server.user,
                           password=mock_server.password, logon=True, keep_alive=1) as s:
        s.execute(READ)
        t = s.timings
        assert set(t) == {"name_lookup", "connect", "tls", "request_sent", "first_byte", "total",
                          "bytes_written", "bytes_read", "reused", "tls_resumed"}
        # The logon opened the connection; the request reused it.
        assert t["reused"] is True and t["connect"] == 0 and t["tls"] == 0
        assert 0 < t["request_sent"] < t["first_byte"] <= t["total"]
        assert t["bytes_written"] > len(READ) and t["bytes_read"] > 0
