"""Fixtures: plx-mock-server on a free loopback port, plain and with TLS."""

import os
import queue
import re
import signal
import subprocess
import threading

import pytest

MOCK_SERVER = os.environ.get("PLX_MOCK_SERVER", "plx-mock-server")
USER = "plx"
PASSWORD = "Pa55-w0rd!"


class MockServer:
    """A running plx-mock-server; address is "127.0.0.1:PORT"."""

    def __init__(self, workdir, *args):
        env = dict(os.environ, PLX_MOCK_PASSWORD=PASSWORD)
        self.log_path = workdir / "mock-server.log"
        self._log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [MOCK_SERVER, "--port", "0", *args],
            stdout=subprocess.PIPE,
            stderr=self._log,
            env=env,
            text=True,
        )
        lines = queue.Queue()
        threading.Thread(
            target=lambda: lines.put(self.process.stdout.readline()), daemon=True
        ).start()
        try:
            line = lines.get(timeout=30)
        except queue.Empty:
            line = ""
        match = re.match(r"listening on (https?)://([^/]+)/plx/XmlService", line)
        if not match:
            self.stop()
            raise RuntimeError(f"plx-mock-server did not start: {line!r}")
        self.scheme, self.address = match.group(1), match.group(2)
        self.user, self.password = USER, PASSWORD

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=15)
        self.process.stdout.close()
        self._log.close()


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_pki(folder):
    """A CA and a server certificate for 127.0.0.1 signed by it; returns the paths."""
    folder.mkdir(parents=True, exist_ok=True)
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
             "/CN=plxclient test CA", "-keyout", "ca.key", "-out", "ca.pem",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign", cwd=folder)
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
             "-keyout", "server.key", "-out", "server.csr", cwd=folder)
    (folder / "server.ext").write_text("subjectAltName=IP:127.0.0.1\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem",
             cwd=folder)
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
             "/CN=another test CA", "-keyout", "other-ca.key", "-out", "other-ca.pem", cwd=folder)
    return {"ca": folder / "ca.pem", "other_ca": folder / "other-ca.pem",
            "cert": folder / "server.pem", "key": folder / "server.key"}


@pytest.fixture(scope="session")
def mock_server(tmp_path_factory):
    server = MockServer(tmp_path_factory.mktemp("mock"), "--slow-seconds", "35")
    yield server
    server.stop()


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="session")
def tls_mock_server(tmp_path_factory, pki):
    server = MockServer(tmp_path_factory.mktemp("mock-tls"), "--tls-cert", str(pki["cert"]),
                        "--tls-key", str(pki["key"]))
    yield server
    server.stop()
