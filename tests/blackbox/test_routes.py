"""The route table as clients see it over HTTP/1.1: every outcome of the four routes."""

import subprocess

import pytest

from http1 import exchange, request

TEXT_UTF8 = "text/plain; charset=utf-8"
NOT_ALLOWED = b"HTTP method not allowed"


@pytest.mark.parametrize("target", ["/ping", "/ping/", "/ping/extra", "/ping?x=1"])
def test_ping_answers_with_the_expected_digest(connect, expected_digest, target):
    response = exchange(connect, request("GET", target))
    assert response.status == 200
    assert response.header("content-type") == TEXT_UTF8
    assert response.body == expected_digest.encode()


@pytest.mark.parametrize("method, target", [
    ("GET", "/other"),
    ("GET", "/"),
    ("POST", "/ping"),
    ("GET", "/stop"),
    ("GET", "/start"),
    ("POST", "/logs"),
    ("GET", "/PING"),
    ("GET", "/p%69ng"),
    ("GET", "//ping"),
    ("PUT", "/ping"),
    ("DELETE", "/stop"),
    ("OPTIONS", "*"),
    ("PATCH", "/start"),
])
def test_every_other_request_is_method_not_allowed(connect, method, target):
    response = exchange(connect, request(method, target))
    assert response.status == 405
    assert response.header("content-type") == TEXT_UTF8
    assert response.body == NOT_ALLOWED
    assert response.header("allow") is None


def test_head_is_not_get(connect):
    response = exchange(connect, request("HEAD", "/ping"), head_request=True)
    assert response.status == 405
    # The length of the body a GET would have had, and no body bytes on the wire.
    assert response.header("content-length") == str(len(NOT_ALLOWED))


def test_logs_reply_is_plain_text_without_charset(connect):
    response = exchange(connect, request("GET", "/logs"))
    assert response.status == 200
    assert [v for n, v in response.headers if n == "content-type"] == ["text/plain"]


def test_start_rejects_other_media_types_without_reading_the_body(connect):
    sock = connect()
    # The body is announced but never sent: the reply must not wait for it.
    sock.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                 b"Content-Length: 100\r\n\r\n")
    from http1 import Reader
    response = Reader(sock).read_response()
    assert response.status == 415
    assert response.header("content-type") == TEXT_UTF8
    assert response.body == b"The request's content-type is not supported"


def test_start_with_an_empty_body_is_a_decode_error(connect):
    response = exchange(connect, request("POST", "/start"))
    assert response.status == 400
    assert response.header("content-type") == TEXT_UTF8
    assert response.body == b"Request body deserialize error: EOF while parsing a value at line 1 column 0"


def test_stop_ignores_its_body_and_content_type(connect):
    response = exchange(connect, request("POST", "/stop", [("Content-Type", "image/png")], b"\x00junk"))
    assert response.status == 200
    assert response.header("content-type") == TEXT_UTF8
    assert response.body == b""


def test_curl_sees_the_same_routes(service, expected_digest):
    base = f"http://{service[0]}:{service[1]}"
    ping = subprocess.run(["curl", "-sS", "--http1.1", base + "/ping"], capture_output=True,
                          check=True, timeout=30)
    assert ping.stdout == expected_digest.encode()
    other = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", base + "/nope"],
                           capture_output=True, check=True, timeout=30)
    assert other.stdout == b"405"
