"""A raw-frame HTTP/2 client over a plain socket, so tests choose every frame they send, malformed
ones included, and see every frame the server sends back."""

import socket
from dataclasses import dataclass, field

import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame,
                              RstStreamFrame, SettingsFrame, WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

# Error codes
NO_ERROR = 0x0
PROTOCOL_ERROR = 0x1
INTERNAL_ERROR = 0x2
FLOW_CONTROL_ERROR = 0x3
STREAM_CLOSED = 0x5
FRAME_SIZE_ERROR = 0x6
REFUSED_STREAM = 0x7
CANCEL = 0x8
COMPRESSION_ERROR = 0x9
ENHANCE_YOUR_CALM = 0xB


@dataclass
class Response:
    status: int
    headers: list = field(default_factory=list)  # (name, value) as text, in order
    body: bytes = b""
    ended_by_headers: bool = False
    interim: list = field(default_factory=list)  # statuses of 1xx replies before this one

    def header(self, name: str):
        values = [v for n, v in self.headers if n == name]
        return values[0] if values else None


class Closed(Exception):
    """The server closed the connection."""


class RawConnection:
    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.decoder.max_header_list_size = 1 << 30
        self.pending = b""
        self.seen = []  # every frame received, in order
        self.next_stream_id = 1

    # Sending

    def send(self, *frames) -> None:
        self.sock.sendall(b"".join(f if isinstance(f, bytes) else f.serialize() for f in frames))

    def _reply(self, *frames) -> None:
        """Sends what a client sends on its own (acknowledgements, window updates), if it still
        can send."""
        try:
            self.send(*frames)
        except OSError:
            pass

    def start(self, settings=None) -> None:
        """Sends the preface and the client's SETTINGS."""
        self.send(PREFACE, SettingsFrame(0, settings=settings or {}))

    def block(self, fields) -> bytes:
        return self.encoder.encode(list(fields))

    def headers(self, stream_id: int, fields, end_stream=True, end_headers=True) -> HeadersFrame:
        frame = HeadersFrame(stream_id, self.block(fields))
        if end_stream:
            frame.flags.add("END_STREAM")
        if end_headers:
            frame.flags.add("END_HEADERS")
        return frame

    def request(self, method: str, path: str, extra=(), body=None, stream_id=None,
                end_stream=None) -> int:
        """Sends a request (and its body in one DATA frame) and returns its stream id."""
        if stream_id is None:
            stream_id = self.next_stream_id
            self.next_stream_id += 2
        fields = [(":method", method), (":scheme", "http"), (":authority", "127.0.0.1:47890"),
                  (":path", path), *extra]
        if body is None:
            self.send(self.headers(stream_id, fields, end_stream=end_stream is not False))
        else:
            data = DataFrame(stream_id, body)
            if end_stream is not False:
                data.flags.add("END_STREAM")
            self.send(self.headers(stream_id, fields, end_stream=False), data)
        return stream_id

    # Receiving

    def _fill(self) -> None:
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            raise Closed()
        self.pending += chunk

    def read_frame(self) -> Frame:
        """The next frame; acknowledges the server's SETTINGS as a client must."""
        while len(self.pending) < 9:
            self._fill()
        frame, length = Frame.parse_frame_header(memoryview(self.pending[:9]))
        while len(self.pending) < 9 + length:
            self._fill()
        frame.parse_body(memoryview(self.pending[9:9 + length]))
        self.pending = self.pending[9 + length:]
        self.seen.append(frame)
        if isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
            self._reply(SettingsFrame(0, flags=["ACK"]))
        return frame

    def read_until(self, predicate) -> Frame:
        while True:
            frame = self.read_frame()
            if predicate(frame):
                return frame

    def response(self, stream_id: int) -> Response:
        """Reads frames until the stream's response has ended; fails on a reset."""
        block = b""
        response = None
        interim = []
        while True:
            frame = self.read_frame()
            if frame.stream_id != stream_id:
                continue
            if isinstance(frame, RstStreamFrame):
                raise AssertionError(f"stream {stream_id} reset with {frame.error_code}")
            if isinstance(frame, (HeadersFrame, ContinuationFrame)):
                block += frame.data
                if "END_HEADERS" in frame.flags:
                    fields = [(n.decode(), v.decode()) for n, v in self.decoder.decode(block, raw=True)]
                    block = b""
                    status = int(dict(fields)[":status"])
                    if status < 200:
                        interim.append(status)
                        continue
                    response = Response(status, [(n, v) for n, v in fields if n != ":status"],
                                        interim=interim)
                    if "END_STREAM" in frame.flags:
                        response.ended_by_headers = True
                        return response
            elif isinstance(frame, DataFrame):
                response.body += frame.data
                if frame.data:
                    # Keeps the windows open so long replies are never stuck.
                    self._reply(WindowUpdateFrame(0, window_increment=len(frame.data)),
                                WindowUpdateFrame(stream_id, window_increment=len(frame.data)))
                if "END_STREAM" in frame.flags:
                    return response

    def interim(self, stream_id: int) -> int:
        """The status of the next 1xx reply on the stream."""
        frame = self.read_until(lambda f: isinstance(f, HeadersFrame) and f.stream_id == stream_id)
        return int(dict(self.decoder.decode(frame.data))[":status"])

    def reset_of(self, stream_id: int) -> int:
        """The error code of the RST_STREAM the server sends for the stream."""
        frame = self.read_until(lambda f: isinstance(f, RstStreamFrame) and f.stream_id == stream_id)
        return frame.error_code

    def goaway(self) -> GoAwayFrame:
        return self.read_until(lambda f: isinstance(f, GoAwayFrame))

    def closes(self) -> bool:
        """True if the server closes the connection (after whatever it still sends)."""
        try:
            while True:
                self.read_frame()
        except Closed:
            return True


def open_h2(connect, settings=None, timeout: float = 10.0) -> RawConnection:
    conn = RawConnection(connect(timeout))
    conn.start(settings)
    return conn
