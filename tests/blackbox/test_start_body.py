"""The `start` request body as clients see it: media type checks, decode errors with their exact
texts and positions, the body size limit and body read failures, over HTTP/1.1 and HTTP/2."""

import socket
import subprocess
import threading

import h2.config
import h2.connection
import h2.events
import pytest

from http1 import Reader, exchange, request

TEXT_UTF8 = "text/plain; charset=utf-8"
UNSUPPORTED = b"The request's content-type is not supported"
DECODE_PREFIX = b"Request body deserialize error: "
LIMIT = 1048576
TOO_LARGE = f"Request body exceeds the limit of {LIMIT} bytes".encode()
# A record that decodes; the file does not exist, so the start handler refuses it with a 200 reply
# and nothing is launched.
VALID = b'{"path":"/nonexistent/vorpa-start-body-test","arg":""}'


def post_start(connect, body: bytes, headers=()):
    return exchange(connect, request("POST", "/start", headers, body))


@pytest.mark.parametrize("content_type", [
    "text/plain",
    "*/*",
    "application/json ; charset=utf-8",
    "application/json; charset",
    "application/vnd.api+json",
    "",
])
def test_other_media_types_are_refused(connect, content_type):
    response = post_start(connect, VALID, [("Content-Type", content_type)])
    assert response.status == 415
    assert response.header("content-type") == TEXT_UTF8
    assert response.body == UNSUPPORTED


@pytest.mark.parametrize("headers", [
    [],
    [("Content-Type", "application/json")],
    [("Content-Type", "application/json; charset=utf-8")],
    [("Content-Type", "Application/JSON")],
    [("Content-Type", "application/json;")],
    [("content-type", "application/json; charset=latin-1")],
])
def test_json_media_types_reach_the_start_handler(connect, headers):
    response = post_start(connect, VALID, headers)
    assert response.status == 200
    assert response.header("content-type") == TEXT_UTF8


def test_only_the_first_content_type_counts(connect):
    first_wrong = post_start(connect, VALID, [("Content-Type", "text/plain"),
                                              ("Content-Type", "application/json")])
    assert first_wrong.status == 415
    first_right = post_start(connect, VALID, [("Content-Type", "application/json"),
                                              ("Content-Type", "text/plain")])
    assert first_right.status == 200


@pytest.mark.parametrize("body, message", [
    (b"", "EOF while parsing a value at line 1 column 0"),
    (b"{}", "missing field `path` at line 1 column 2"),
    (b'{"path":"a"}', "missing field `arg` at line 1 column 12"),
    (b'{"path":5,"arg":"b"}', "invalid type: integer `5`, expected a string at line 1 column 9"),
    (b'["a"]', "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"),
    (b'["a","b","c"]', "trailing characters at line 1 column 10"),
    (b'"x"', 'invalid type: string "x", expected struct StartParams at line 1 column 3'),
    (b'{"path":"a","path":"b","arg":"c"}', "duplicate field `path` at line 1 column 18"),
    (b'{"path":"a","arg":"b",}', "trailing comma at line 1 column 23"),
    (b'{"path":"a","arg":"b"} x', "trailing characters at line 1 column 24"),
    (b"\xef\xbb\xbf{}", "expected value at line 1 column 1"),
    (b'{\r\n"path":1.5e300}', "invalid type: floating point `1.5e300`, expected a string at line 2 column 14"),
    (b'["\xff","b"]', "invalid unicode code point at line 1 column 4"),
    (b'["\\ud800","b"]', "unexpected end of hex escape at line 1 column 9"),
    (b"[" * 100000, "EOF while parsing a list at line 1 column 100000"),
], ids=lambda value: value[:40] if isinstance(value, bytes) else None)
def test_decode_errors_name_the_fault_and_its_position(connect, body, message):
    response = post_start(connect, body)
    assert response.status == 400
    assert response.header("content-type") == TEXT_UTF8
    assert response.body == DECODE_PREFIX + message.encode()


def test_ignored_members_and_the_array_form_decode(connect):
    for body in [b'{"path":"/nonexistent/x","arg":"b","extra":[1,{"k":null}],"s":"\xff\\udc00"}',
                 b'["/nonexistent/x","b"]']:
        response = post_start(connect, body)
        assert response.status == 200, body


def test_a_body_at_the_limit_is_read_and_one_byte_more_is_refused(connect):
    at_limit = VALID + b" " * (LIMIT - len(VALID))
    assert post_start(connect, at_limit).status == 200
    response = post_start(connect, at_limit + b" ")
    assert response.status == 413
    assert response.header("content-type") == TEXT_UTF8
    assert response.body == TOO_LARGE


def test_an_announced_oversize_body_is_refused_without_reading_it(connect):
    sock = connect()
    sock.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n"
                 b"Content-Length: 1000000000\r\n\r\n")
    response = Reader(sock).read_response()
    assert response.status == 413
    assert response.body == TOO_LARGE


def test_an_oversize_chunked_body_is_refused(connect):
    sock = connect()
    sock.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\n")

    def send_chunks():
        chunk = b" " * 65536
        try:
            for _ in range(LIMIT // len(chunk) + 2):
                sock.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            sock.sendall(b"0\r\n\r\n")
        except OSError:
            pass  # the service may stop reading once it has refused the body

    sender = threading.Thread(target=send_chunks)
    sender.start()
    try:
        response = Reader(sock).read_response()
    finally:
        sender.join(timeout=30)
    assert response.status == 413
    assert response.body == TOO_LARGE


def test_bad_chunked_framing_is_a_read_error(connect):
    sock = connect()
    sock.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n"
                 b"Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n")
    response = Reader(sock).read_response()
    assert response.status == 400
    assert response.header("content-type") == TEXT_UTF8
    assert response.body.startswith(b"Request body read error: ")


def test_curl_json_client_gets_the_decode_error(service):
    result = subprocess.run(
        ["curl", "-sS", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}",
         "--json", '{"path":"a"}', f"http://{service[0]}:{service[1]}/start"],
        capture_output=True, check=True)
    body, status = result.stdout.rsplit(b"\n", 1)
    assert status == b"400"
    assert body == DECODE_PREFIX + b"missing field `arg` at line 1 column 12"


def h2_post_start(service, headers, body: bytes):
    """One POST /start over HTTP/2 with prior knowledge; returns (status, headers, body)."""
    sock = socket.create_connection(service, timeout=10)
    try:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        stream = conn.get_next_available_stream_id()
        conn.send_headers(stream, [(":method", "POST"), (":scheme", "http"),
                                   (":authority", "127.0.0.1:47890"), (":path", "/start"),
                                   *headers], end_stream=not body)
        if body:
            conn.send_data(stream, body, end_stream=True)
        sock.sendall(conn.data_to_send())
        response_headers, data = {}, b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed before the stream ended")
            for event in conn.receive_data(chunk):
                if isinstance(event, h2.events.ResponseReceived):
                    response_headers = {k.decode(): v.decode() for k, v in event.headers}
                elif isinstance(event, h2.events.DataReceived):
                    data += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, stream)
                elif isinstance(event, h2.events.StreamEnded):
                    return int(response_headers[":status"]), response_headers, data
            sock.sendall(conn.data_to_send())
    finally:
        sock.close()


def test_http2_requests_get_the_same_rejections(service):
    status, headers, body = h2_post_start(service, [("content-type", "text/plain")], VALID)
    assert (status, headers.get("content-type"), body) == (415, TEXT_UTF8, UNSUPPORTED)

    status, headers, body = h2_post_start(service, [("content-type", "application/json")],
                                          b'{"path":5,"arg":"b"}')
    assert status == 400
    assert headers.get("content-type") == TEXT_UTF8
    assert body == DECODE_PREFIX + b"invalid type: integer `5`, expected a string at line 1 column 9"

    status, _, _ = h2_post_start(service, [], VALID)
    assert status == 200
