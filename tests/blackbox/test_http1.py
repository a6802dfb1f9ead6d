"""HTTP/1.x connection handling: persistence, pipelining, HTTP/1.0, automatic replies, headers."""

import re
import time

import pytest

from http1 import Reader, exchange, request

DATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|"
                  r"Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$")


@pytest.mark.parametrize("raw", [
    request("GET", "/ping"),
    request("GET", "/nope"),
    b"G@T /ping HTTP/1.1\r\n\r\n",
], ids=["route", "rejection", "automatic"])
def test_every_reply_has_lower_case_date_and_length_and_no_server(connect, raw):
    response = exchange(connect, raw)
    assert all(name == name.lower() for name in response.names())
    assert DATE.match(response.header("date"))
    assert int(response.header("content-length")) == len(response.body)
    assert response.header("server") is None


@pytest.mark.parametrize("raw, status", [
    (b"G@T /ping HTTP/1.1\r\n\r\n", 400),
    (b"GET /ping HTTP/1.1\r\nbad header\r\n\r\n", 400),
    (b"GET /ping HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400),
    (b"GET /ping HTTP/3.0\r\n\r\n", 400),
    (b"GET /" + b"a" * 65_535 + b" HTTP/1.1\r\n\r\n", 414),
    (b"GET /ping HTTP/1.1\r\n" + b"".join(b"x-%d: 1\r\n" % i for i in range(101)) + b"\r\n", 431),
    (b"GET /ping HTTP/1.1\r\nx-big: " + b"a" * 417_792 + b"\r\n\r\n", 431),
], ids=["method", "field", "length", "version", "target", "fields", "head"])
def test_unservable_heads_get_an_empty_automatic_reply_and_a_close(connect, raw, status):
    sock = connect()
    sock.sendall(raw)
    reader = Reader(sock)
    response = reader.read_response()
    assert response.status == status
    assert response.body == b""
    assert response.header("content-length") == "0"
    assert reader.closed()


def test_limits_are_inclusive(connect, expected_digest):
    fields = b"".join(b"x-%d: 1\r\n" % i for i in range(99))  # 99 + Host = 100 fields
    target = b"/ping?" + b"a" * (65_534 - len(b"/ping?"))
    response = exchange(connect, b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n")
    assert response.status == 200
    assert response.body == expected_digest.encode()


def test_keep_alive_and_pipelining_answer_in_order(connect, expected_digest):
    sock = connect()
    reader = Reader(sock)
    sock.sendall(request("GET", "/ping"))
    assert reader.read_response().body == expected_digest.encode()
    time.sleep(0.2)  # an idle connection stays open
    sock.sendall(request("GET", "/nope") + request("POST", "/stop", body=b"x" * 5000) +
                 request("GET", "/ping"))
    assert [reader.read_response().status for _ in range(3)] == [405, 200, 200]


def test_connection_close_is_honoured(connect):
    sock = connect()
    sock.sendall(request("GET", "/ping", [("Connection", "close")]))
    reader = Reader(sock)
    response = reader.read_response()
    assert response.header("connection") == "close"
    assert reader.closed()


def test_http10_closes_unless_asked_to_keep_alive(connect, expected_digest):
    sock = connect()
    sock.sendall(b"GET /ping HTTP/1.0\r\n\r\n")  # shorter than the HTTP/2 preface
    reader = Reader(sock)
    response = reader.read_response()
    assert response.version == "HTTP/1.0"
    assert response.body == expected_digest.encode()
    assert reader.closed()

    sock = connect()
    reader = Reader(sock)
    for _ in range(2):
        sock.sendall(b"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        response = reader.read_response()
        assert response.header("connection") == "keep-alive"


def test_continue_is_sent_only_when_the_body_is_read(connect):
    sock = connect()
    reader = Reader(sock)
    # stop never reads its body: the final reply comes without an interim one.
    sock.sendall(b"POST /stop HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n")
    assert reader.read_response().status == 200

    sock = connect()
    reader = Reader(sock)
    sock.sendall(b"POST /start HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                 b"Content-Type: application/json\r\nContent-Length: 2\r\n\r\n")
    assert reader.read_response().status == 100
    sock.sendall(b"{}")
    response = reader.read_response()
    assert response.status == 400
    assert response.body.endswith(b"missing field `path` at line 1 column 2")

    # A body announced above the limit is refused without inviting the client to send it.
    sock = connect()
    reader = Reader(sock)
    sock.sendall(b"POST /start HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                 b"Content-Length: 2000000\r\n\r\n")
    assert reader.read_response().status == 413
    assert reader.closed()


def test_body_read_failure_is_reported(connect):
    sock = connect()
    sock.sendall(b"POST /start HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")
    response = Reader(sock).read_response()
    assert response.status == 400
    assert response.body.startswith(b"Request body read error: ")


def test_a_reset_connection_leaves_the_listener_serving(service, connect, expected_digest):
    import socket
    import struct
    for _ in range(20):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.connect(service)
        sock.close()  # RST
    assert exchange(connect, request("GET", "/ping")).body == expected_digest.encode()


def test_nothing_listens_on_ipv6_loopback():
    import socket
    with pytest.raises(OSError):
        socket.create_connection(("::1", 47890), timeout=2)
