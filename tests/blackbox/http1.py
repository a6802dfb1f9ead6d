"""A deliberately small HTTP/1 client over a raw socket, so tests see the bytes on the wire."""

import socket
from dataclasses import dataclass, field


@dataclass
class Response:
    version: str
    status: int
    headers: list = field(default_factory=list)  # (name as sent, value) in order
    body: bytes = b""

    def header(self, name: str):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None

    def names(self):
        return [n for n, _ in self.headers]


class Reader:
    """Reads responses from one connection, keeping bytes that belong to the next one."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.pending = b""

    def _fill(self) -> bool:
        chunk = self.sock.recv(65536)
        self.pending += chunk
        return bool(chunk)

    def read_response(self, head_request: bool = False) -> Response:
        while b"\r\n\r\n" not in self.pending:
            if not self._fill():
                raise ConnectionError("connection closed before a response head")
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        version, status = lines[0].split(" ")[:2]
        response = Response(version, int(status))
        for line in lines[1:]:
            name, value = line.split(":", 1)
            response.headers.append((name, value.strip()))
        length = 0 if head_request else int(response.header("content-length") or 0)
        while len(self.pending) < length:
            if not self._fill():
                raise ConnectionError("connection closed inside a body")
        response.body, self.pending = self.pending[:length], self.pending[length:]
        return response

    def closed(self) -> bool:
        """True when the peer has closed the connection and nothing more is pending."""
        try:
            return not self.pending and not self._fill()
        except ConnectionResetError:
            return True


def request(method: str, target: str, headers=(), body: bytes = b"", version="HTTP/1.1") -> bytes:
    lines = [f"{method} {target} {version}", "Host: 127.0.0.1:47890"]
    lines += [f"{n}: {v}" for n, v in headers]
    if body:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def exchange(connect, raw: bytes, head_request: bool = False) -> Response:
    sock = connect()
    sock.sendall(raw)
    return Reader(sock).read_response(head_request)
