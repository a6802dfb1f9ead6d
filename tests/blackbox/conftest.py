"""Fixtures that run the real service and talk to it over loopback.

The service binary comes from VORPA_HELPER_BIN (default: the linux-debug build). Set
VORPA_HELPER_EXTERNAL=1 to test a service that is already running on 127.0.0.1:47890 (the Windows
build under Wine, for example); the demo child is then named by VORPA_DEMO_CHILD.
"""

import hashlib
import os
import pathlib
import signal
import socket
import subprocess
import time

import pytest

HOST = "127.0.0.1"
PORT = 47890
REPO = pathlib.Path(__file__).resolve().parents[2]


def _port_open() -> bool:
    try:
        with socket.create_connection((HOST, PORT), timeout=0.2):
            return True
    except OSError:
        return False


def _wait_for(predicate, timeout: float, what: str) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise TimeoutError(what)


@pytest.fixture(scope="session")
def helper_bin() -> pathlib.Path:
    return pathlib.Path(
        os.environ.get("VORPA_HELPER_BIN", REPO / "build" / "linux-debug" / "vorpa-helper"))


@pytest.fixture(scope="session")
def demo_child(helper_bin) -> pathlib.Path:
    """The permitted program of a default build."""
    if "VORPA_DEMO_CHILD" in os.environ:
        return pathlib.Path(os.environ["VORPA_DEMO_CHILD"])
    suffix = ".exe" if helper_bin.suffix == ".exe" else ""
    return helper_bin.parent / f"vorpa-demo-child{suffix}"


@pytest.fixture(scope="session")
def expected_digest(demo_child) -> str:
    return os.environ.get("VORPA_EXPECTED_DIGEST") or hashlib.sha256(
        demo_child.read_bytes()).hexdigest()


@pytest.fixture(scope="session")
def service(helper_bin, tmp_path_factory):
    """(host, port) of a running service, started for the session unless external."""
    if os.environ.get("VORPA_HELPER_EXTERNAL") == "1":
        _wait_for(_port_open, 30, "external service on 127.0.0.1:47890")
        yield HOST, PORT
        return
    if _port_open():
        pytest.fail("127.0.0.1:47890 is already in use; stop the other service first")
    workdir = tmp_path_factory.mktemp("service-cwd")
    # A file, not a pipe: nobody reads during the run, and a sanitizer build reports here.
    stderr_path = workdir / "service.stderr"
    with open(stderr_path, "wb") as stderr:
        process = subprocess.Popen([str(helper_bin)], cwd=workdir, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=stderr)
    try:
        _wait_for(lambda: process.poll() is not None or _port_open(), 30, "service start")
        if process.poll() is not None:
            pytest.fail("service exited at start: " + stderr_path.read_text(errors="replace"))
        yield HOST, PORT
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=10)
    report = stderr_path.read_text(errors="replace")
    assert "Sanitizer" not in report and "runtime error" not in report, report
    assert process.returncode == 0, f"service ended with {process.returncode}: {report}"


@pytest.fixture()
def connect(service):
    """Opens raw TCP connections to the service; all are closed after the test."""
    sockets = []

    def open_connection(timeout: float = 10.0) -> socket.socket:
        sock = socket.create_connection(service, timeout=timeout)
        sockets.append(sock)
        return sock

    yield open_connection
    for sock in sockets:
        sock.close()
