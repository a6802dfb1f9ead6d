"""HTTP/2 by prior knowledge: the settings a client sees, the routes over HTTP/2, streams served
concurrently, the protocol rules, and abuse that must leave the service answering."""

import re
import select
import shutil
import socket
import struct
import subprocess
import time

import h2.config
import h2.connection
import h2.events
import pytest
from hyperframe.frame import (ContinuationFrame, DataFrame, GoAwayFrame, HeadersFrame, PingFrame,
                              RstStreamFrame, SettingsFrame, WindowUpdateFrame)

from http2 import (CANCEL, ENHANCE_YOUR_CALM, FLOW_CONTROL_ERROR, FRAME_SIZE_ERROR, INTERNAL_ERROR,
                   PROTOCOL_ERROR, REFUSED_STREAM, STREAM_CLOSED, Closed, PREFACE, RawConnection,
                   open_h2)

TEXT_UTF8 = "text/plain; charset=utf-8"
NOT_ALLOWED = b"HTTP method not allowed"
DATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|"
                  r"Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$")
JSON = [("content-type", "application/json")]
START_BODY_LIMIT = 1 << 20


def assert_ping_answers(connect, expected_digest):
    """The service still answers on a fresh connection."""
    conn = open_h2(connect)
    response = conn.response(conn.request("GET", "/ping"))
    assert response.status == 200
    assert response.body == expected_digest.encode()


# Settings


def test_server_announces_its_settings_then_opens_the_connection_window(connect):
    conn = open_h2(connect)
    settings = conn.read_frame()
    assert isinstance(settings, SettingsFrame) and "ACK" not in settings.flags
    # Exactly these: no SETTINGS_MAX_CONCURRENT_STREAMS, no extended CONNECT.
    assert settings.settings == {
        SettingsFrame.INITIAL_WINDOW_SIZE: 1_048_576,
        SettingsFrame.MAX_FRAME_SIZE: 16_384,
        SettingsFrame.MAX_HEADER_LIST_SIZE: 16_777_216,
    }
    update = conn.read_frame()
    assert isinstance(update, WindowUpdateFrame)
    assert update.stream_id == 0
    assert update.window_increment == 1_048_576 - 65_535


# Routes over HTTP/2


@pytest.mark.parametrize("method, path, extra, body, status, content_type, reply", [
    ("GET", "/ping", [], None, 200, TEXT_UTF8, "digest"),
    ("GET", "/ping/extra?x=1", [], None, 200, TEXT_UTF8, "digest"),
    ("GET", "/logs", [], None, 200, "text/plain", None),
    ("GET", "/other", [], None, 405, TEXT_UTF8, NOT_ALLOWED),
    ("POST", "/ping", [], None, 405, TEXT_UTF8, NOT_ALLOWED),
    ("OPTIONS", "*", [], None, 405, TEXT_UTF8, NOT_ALLOWED),
    ("POST", "/start", [("content-type", "text/plain")], b'{"path":"a","arg":"b"}', 415, TEXT_UTF8,
     b"The request's content-type is not supported"),
    ("POST", "/start", [], None, 400, TEXT_UTF8,
     b"Request body deserialize error: EOF while parsing a value at line 1 column 0"),
], ids=["ping", "ping-extra", "logs", "other", "post-ping", "options", "start-415", "start-empty"])
def test_routes_answer_over_http2(connect, expected_digest, method, path, extra, body, status,
                                  content_type, reply):
    conn = open_h2(connect)
    response = conn.response(conn.request(method, path, extra, body))
    assert response.status == status
    assert response.header("content-type") == content_type
    if reply == "digest":
        assert response.body == expected_digest.encode()
    elif reply is not None:
        assert response.body == reply
    assert int(response.header("content-length")) == len(response.body)
    assert DATE.match(response.header("date"))
    assert response.header("server") is None


def test_head_gets_the_length_and_no_body(connect):
    conn = open_h2(connect)
    response = conn.response(conn.request("HEAD", "/ping"))
    assert response.status == 405
    assert response.ended_by_headers
    assert response.header("content-length") == str(len(NOT_ALLOWED))


def test_start_body_is_read_from_data_frames(connect):
    conn = open_h2(connect)
    stream = conn.request("POST", "/start", JSON, end_stream=False)
    for piece in (b'{"path"', b': 7', b"}"):
        conn.send(DataFrame(stream, piece))
    conn.send(DataFrame(stream, b"", flags=["END_STREAM"]))
    response = conn.response(stream)
    assert response.status == 400
    assert response.body.startswith(b"Request body deserialize error: invalid type: integer `7`")


def test_start_body_cut_by_the_end_of_the_connection_is_a_read_error(connect):
    conn = open_h2(connect)
    stream = conn.request("POST", "/start", JSON, body=b'{"path": "a"', end_stream=False)
    conn.sock.shutdown(socket.SHUT_WR)
    response = conn.response(stream)
    assert response.status == 400
    assert response.body.startswith(b"Request body read error: ")


def test_continue_is_sent_when_the_route_starts_to_read_the_body(connect):
    conn = open_h2(connect)
    refused = conn.request("POST", "/start", [("content-type", "text/plain"),
                                              ("expect", "100-continue")], end_stream=False)
    response = conn.response(refused)
    assert (response.interim, response.status) == ([], 415)  # the body is never read
    waiting = conn.request("POST", "/start", JSON + [("expect", "100-continue")], end_stream=False)
    assert conn.interim(waiting) == 100
    conn.send(DataFrame(waiting, b"{}", flags=["END_STREAM"]))
    assert conn.response(waiting).status == 400


def test_announced_body_over_the_limit_is_refused_without_waiting_for_it(connect):
    conn = open_h2(connect)
    stream = conn.request("POST", "/start", JSON + [("content-length", str(START_BODY_LIMIT + 1))],
                          end_stream=False)
    assert conn.response(stream).status == 413


def test_streamed_body_over_the_limit_is_refused_before_it_ends(connect):
    conn = open_h2(connect)
    stream = conn.request("POST", "/start", JSON, end_stream=False)
    chunk = b"x" * 16_384
    sent = 0
    while sent <= START_BODY_LIMIT:
        if sent == 40 * len(chunk):
            # The stream window (1 MiB) comes back as the route reads.
            conn.read_until(lambda f: isinstance(f, WindowUpdateFrame) and f.stream_id == stream)
        conn.send(DataFrame(stream, chunk))
        sent += len(chunk)
    assert conn.response(stream).status == 413


def test_a_body_no_route_reads_is_dropped_and_the_connection_goes_on(connect, expected_digest):
    conn = open_h2(connect)
    # Three times the connection window: the windows must come back although nobody reads it.
    stream = conn.request("POST", "/ping", end_stream=False)
    assert conn.response(stream).status == 405
    chunk = b"x" * 16_384
    for i in range(3 * 64):
        if i and i % 32 == 0:  # half the connection window (1 MiB) is used up
            conn.read_until(lambda f: isinstance(f, WindowUpdateFrame) and f.stream_id == 0)
        conn.send(DataFrame(stream, chunk))
    conn.send(DataFrame(stream, b"", flags=["END_STREAM"]))
    assert conn.response(conn.request("GET", "/ping")).body == expected_digest.encode()


# Concurrency


def test_a_stream_waiting_for_its_body_does_not_hold_up_the_others(connect, expected_digest):
    conn = open_h2(connect)
    waiting = conn.request("POST", "/start", JSON, body=b'{"path": ', end_stream=False)
    assert conn.response(conn.request("GET", "/ping")).body == expected_digest.encode()
    conn.send(DataFrame(waiting, b"1}", flags=["END_STREAM"]))
    assert conn.response(waiting).status == 400


def test_many_streams_on_one_connection_with_a_standard_client(connect, expected_digest):
    sock = connect()
    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    client.initiate_connection()
    streams = []
    for i in range(200):
        stream = client.get_next_available_stream_id()
        path = "/ping" if i % 2 else "/nope"
        client.send_headers(stream, [(":method", "GET"), (":scheme", "http"),
                                     (":authority", "127.0.0.1:47890"), (":path", path)],
                            end_stream=True)
        streams.append(stream)
    sock.sendall(client.data_to_send())
    statuses, bodies, ended = {}, {}, set()
    while len(ended) < len(streams):
        data = sock.recv(65536)
        assert data, "connection closed early"
        for event in client.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                statuses[event.stream_id] = dict(event.headers)[b":status"]
            elif isinstance(event, h2.events.DataReceived):
                bodies[event.stream_id] = bodies.get(event.stream_id, b"") + event.data
                client.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                ended.add(event.stream_id)
        sock.sendall(client.data_to_send())
    for i, stream in enumerate(streams):
        if i % 2:
            assert (statuses[stream], bodies[stream]) == (b"200", expected_digest.encode())
        else:
            assert (statuses[stream], bodies[stream]) == (b"405", NOT_ALLOWED)


# Protocol rules: what a conforming server answers to a peer that breaks them


def _request_fields(path="/ping", method="GET"):
    return [(":method", method), (":scheme", "http"), (":authority", "127.0.0.1:47890"),
            (":path", path)]


def _stream_error(conn: RawConnection, fields, end_stream=True):
    conn.send(conn.headers(1, fields, end_stream=end_stream))
    return conn.reset_of(1)


@pytest.mark.parametrize("fields", [
    _request_fields() + [("connection", "keep-alive")],
    _request_fields() + [("te", "gzip")],
    _request_fields() + [("X-Upper", "1")],
    [(":method", "GET"), (":scheme", "http"), (":authority", "127.0.0.1")],  # no :path
    [(":method", "GET"), ("x-a", "1"), (":scheme", "http"), (":path", "/ping")],
    _request_fields() + [(":unknown", "1")],
    _request_fields() + [(":path", "/ping")],  # twice
    _request_fields() + [("x-bad", "a\nb")],
], ids=["connection", "te", "upper-case", "no-path", "pseudo-after-regular", "unknown-pseudo",
        "duplicate-pseudo", "bad-value"])
def test_malformed_requests_are_reset_with_protocol_error(connect, expected_digest, fields):
    conn = open_h2(connect)
    assert _stream_error(conn, fields) == PROTOCOL_ERROR
    # The connection itself goes on.
    assert conn.response(conn.request("GET", "/ping", stream_id=3)).body == expected_digest.encode()


def test_content_length_that_disagrees_with_the_data_is_a_protocol_error(connect):
    conn = open_h2(connect)
    conn.send(conn.headers(1, _request_fields("/start", "POST") + [("content-length", "5")],
                           end_stream=False),
              DataFrame(1, b"abc", flags=["END_STREAM"]))
    assert conn.reset_of(1) == PROTOCOL_ERROR


def _late_data_after_a_finished_exchange(conn):
    conn.response(conn.request("GET", "/ping"))  # the stream is closed on both sides now
    conn.send(DataFrame(1, b"late"))


def _headers_after_reset(conn):
    conn.send(conn.headers(1, _request_fields("/start", "POST"), end_stream=False),
              RstStreamFrame(1, error_code=CANCEL))
    conn.send(conn.headers(1, [("x-trailer", "1")], end_stream=True))


def _data_on_idle_stream(conn):
    conn.send(DataFrame(1, b"x", flags=["END_STREAM"]))


def _even_stream(conn):
    conn.send(conn.headers(2, _request_fields()))


def _smaller_stream_id(conn):
    conn.send(conn.headers(5, _request_fields()))
    conn.send(conn.headers(3, _request_fields()))


def _oversized_frame(conn):
    conn.send(conn.headers(1, _request_fields("/start", "POST"), end_stream=False),
              DataFrame(1, b"x" * 16_385))


def _zero_window_increment(conn):
    conn.send(WindowUpdateFrame(0, window_increment=0))


def _window_setting_too_large(conn):
    conn.send(SettingsFrame(0, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 2**31}))


def _continuation_without_headers(conn):
    conn.send(ContinuationFrame(1, conn.block(_request_fields()), flags=["END_HEADERS"]))


def _interrupted_header_block(conn):
    conn.send(conn.headers(1, _request_fields(), end_headers=False), PingFrame(0, b"12345678"))


@pytest.mark.parametrize("provoke, code", [
    (_late_data_after_a_finished_exchange, STREAM_CLOSED),
    (_headers_after_reset, STREAM_CLOSED),
    (_data_on_idle_stream, PROTOCOL_ERROR),
    (_even_stream, PROTOCOL_ERROR),
    (_smaller_stream_id, PROTOCOL_ERROR),
    (_oversized_frame, FRAME_SIZE_ERROR),
    (_zero_window_increment, PROTOCOL_ERROR),
    (_window_setting_too_large, FLOW_CONTROL_ERROR),
    (_continuation_without_headers, PROTOCOL_ERROR),
    (_interrupted_header_block, PROTOCOL_ERROR),
], ids=lambda v: getattr(v, "__name__", str(v)).strip("_"))
def test_connection_errors_end_the_connection_with_goaway(connect, provoke, code):
    conn = open_h2(connect)
    provoke(conn)
    assert conn.goaway().error_code == code
    assert conn.closes()


def test_first_frame_must_be_settings(connect):
    conn = RawConnection(connect())
    conn.send(PREFACE, PingFrame(0, b"12345678"))
    assert conn.goaway().error_code == PROTOCOL_ERROR
    assert conn.closes()


# Abuse: each pattern is bounded, and the service goes on answering other connections


def test_rapid_reset_is_cut_off(connect, expected_digest):
    conn = open_h2(connect)
    stream = 1
    goaway = None
    try:
        for _ in range(40):
            batch = []
            for _ in range(50):
                batch += [conn.headers(stream, _request_fields()), RstStreamFrame(stream, error_code=CANCEL)]
                stream += 2
            conn.send(*batch)
            while select.select([conn.sock], [], [], 0)[0] and not goaway:
                frame = conn.read_frame()
                goaway = frame if isinstance(frame, GoAwayFrame) else None
            if goaway:
                break
        goaway = goaway or conn.goaway()
    except (Closed, BrokenPipeError, ConnectionResetError):
        pass
    assert goaway is not None and goaway.error_code != 0
    assert_ping_answers(connect, expected_digest)


def test_continuation_flood_closes_the_connection(connect, expected_digest):
    conn = open_h2(connect)
    frames = [conn.headers(1, _request_fields(), end_headers=False)]
    frames += [ContinuationFrame(1, conn.block([(f"x-{i}", "v")])) for i in range(100)]
    try:
        conn.send(*frames)
    except (BrokenPipeError, ConnectionResetError):
        pass
    assert conn.goaway().error_code == ENHANCE_YOUR_CALM
    assert conn.closes()
    assert_ping_answers(connect, expected_digest)


def test_hpack_bomb_is_reset_and_the_connection_goes_on(connect, expected_digest):
    conn = open_h2(connect)
    big = ("x-bomb", "a" * 4_000)
    # One literal enters the compression table, then 5,000 one-byte references to it expand to
    # more than the 16 MiB header list limit.
    block = conn.block(_request_fields() + [big] * 5_001)
    assert len(block) < 16_384
    conn.send(HeadersFrame(1, block, flags=["END_HEADERS", "END_STREAM"]))
    assert conn.reset_of(1) == INTERNAL_ERROR
    assert conn.response(conn.request("GET", "/ping", stream_id=3)).body == expected_digest.encode()
    assert_ping_answers(connect, expected_digest)


def send_until_blocked(conn: RawConnection, make_batch, cap: int = 256 << 20) -> int:
    """Sends batches without ever reading until the server stops taking them (the socket stays
    unwritable) or closes the connection; returns the number of bytes it took."""
    conn.sock.setblocking(False)
    sent, unsent = 0, b""
    while sent < cap and select.select([], [conn.sock], [], 2)[1]:
        unsent = unsent or make_batch()
        try:
            n = conn.sock.send(unsent)
        except BlockingIOError:
            n = 0
        except (BrokenPipeError, ConnectionResetError):
            break
        sent += n
        unsent = unsent[n:]
    conn.sock.setblocking(True)
    return sent


def test_settings_flood_closes_the_connection(connect, expected_digest):
    conn = open_h2(connect)
    # More unacknowledged SETTINGS than the server queues acknowledgements for.
    try:
        conn.send(*[SettingsFrame(0) for _ in range(3_000)])
    except (BrokenPipeError, ConnectionResetError):
        pass
    assert conn.goaway().error_code == ENHANCE_YOUR_CALM
    assert conn.closes()
    assert_ping_answers(connect, expected_digest)


def test_ping_flood_from_a_peer_that_never_reads_is_bounded(connect, expected_digest):
    conn = open_h2(connect)
    ping = PingFrame(0, b"12345678").serialize()
    sent = send_until_blocked(conn, lambda: ping * 1_000)
    assert sent < 256 << 20
    assert_ping_answers(connect, expected_digest)


def test_too_many_protocol_errors_end_the_connection(connect, expected_digest):
    conn = open_h2(connect)
    bad = _request_fields() + [("connection", "close")]
    conn.send(*[conn.headers(1 + 2 * i, bad) for i in range(1_025)])
    resets = 0
    while True:
        frame = conn.read_frame()
        if isinstance(frame, RstStreamFrame):
            assert frame.error_code == PROTOCOL_ERROR
            resets += 1
        if isinstance(frame, GoAwayFrame):
            break
    assert resets == 1_024
    assert frame.error_code == ENHANCE_YOUR_CALM
    assert conn.closes()
    assert_ping_answers(connect, expected_digest)


def test_a_peer_that_never_opens_its_window_gets_streams_refused(connect, expected_digest):
    conn = open_h2(connect, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0})
    conn.send(*[conn.headers(1 + 2 * i, _request_fields()) for i in range(1_100)])
    replies, refused = set(), set()
    while len(replies) + len(refused) < 1_100:
        frame = conn.read_frame()
        if isinstance(frame, HeadersFrame):
            replies.add(frame.stream_id)
        elif isinstance(frame, RstStreamFrame):
            assert frame.error_code == REFUSED_STREAM
            refused.add(frame.stream_id)
        assert not isinstance(frame, DataFrame)
    # Every open stream holds a reply that waits for the window; the rest are refused.
    assert len(replies) == 1_000
    # Opening one stream's window lets its reply through.
    first = min(replies)
    conn.send(WindowUpdateFrame(first, window_increment=100))
    data = conn.read_until(lambda f: isinstance(f, DataFrame))
    assert (data.stream_id, data.data) == (first, expected_digest.encode())
    assert_ping_answers(connect, expected_digest)


def test_a_peer_that_never_reads_is_no_longer_read_from(connect, expected_digest):
    conn = open_h2(connect)
    # Requests are cheap to send and their replies are never read: the server's output backs up,
    # it stops reading, and this side can no longer send.
    conn.send(conn.headers(1, _request_fields("/logs")))
    block = conn.block(_request_fields("/logs"))  # all indexed now: the same bytes every time
    next_stream = iter(range(3, 2**31, 2))

    def requests():
        return b"".join(struct.pack(">I", len(block))[1:] + b"\x01\x05" +
                        struct.pack(">I", next(next_stream)) + block for _ in range(1_000))

    assert send_until_blocked(conn, requests) < 256 << 20
    assert_ping_answers(connect, expected_digest)


# Real clients


def test_curl_with_prior_knowledge(service, expected_digest):
    curl = shutil.which("curl")
    if curl is None:
        pytest.skip("curl is not installed")
    host, port = service
    result = subprocess.run(
        [curl, "-sS", "--http2-prior-knowledge", "-D", "-", f"http://{host}:{port}/ping"],
        capture_output=True, timeout=30, check=True)
    head, body = result.stdout.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/2 200")
    assert body == expected_digest.encode()


def test_h2load(service):
    h2load = shutil.which("h2load")
    if h2load is None:
        pytest.skip("h2load is not installed")
    host, port = service
    result = subprocess.run([h2load, "-n", "1000", "-c", "4", "-m", "10",
                             f"http://{host}:{port}/ping"],
                            capture_output=True, text=True, timeout=120, check=True)
    assert "1000 succeeded, 0 failed, 0 errored" in result.stdout
    assert "status codes: 1000 2xx" in result.stdout
