"""Launching, replacing and stopping the permitted program end to end: the digest gate's refusals,
what the child receives, what of its standard error reaches `logs`, and the safety of launching:
a swapped file never runs, concurrent starts leave no child unrecorded, and a long hash never
holds up `ping`."""

import hashlib
import json
import os
import pathlib
import shutil
import threading
import time
import uuid

import pytest

from http1 import Reader, exchange, request

TEXT_UTF8 = "text/plain; charset=utf-8"
NUL_FAILURE = "nul byte found in provided data"
LINUX_SERVICE = os.name == "posix" and os.environ.get("VORPA_HELPER_EXTERNAL") != "1"
linux_only = pytest.mark.skipif(not LINUX_SERVICE, reason="needs the Linux service on this host")


def start_request(path, arg) -> bytes:
    body = json.dumps({"path": str(path), "arg": arg}).encode()
    return request("POST", "/start", [("Content-Type", "application/json")], body)


def start(connect, path, arg) -> str:
    response = exchange(connect, start_request(path, arg))
    assert response.status == 200
    assert response.header("content-type") == TEXT_UTF8
    return response.body.decode()


def stop(connect) -> str:
    response = exchange(connect, request("POST", "/stop"))
    assert response.status == 200
    return response.body.decode()


def messages(connect) -> list:
    body = exchange(connect, request("GET", "/logs")).body.decode()
    return body[:-1].split("\n\n") if body else []


def wait_for(connect, message, timeout=30.0):
    """Waits for a log message; the limit only turns a hang into a failure."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if message in messages(connect):
            return
        time.sleep(0.02)
    pytest.fail(f"no log message {message!r}")


def token(name: str) -> str:
    return f"{name}-{uuid.uuid4().hex[:12]}"


def at_once(text: str) -> str:
    """One write of several lines: seeing the first proves the rest are in the pipe too."""
    return "hex:" + text.encode().hex()


def refusal(digest_text: str, expected_digest: str) -> str:
    return ("The SHA256 hash of the program requesting execution is: " + digest_text +
            ". The helper program only allows execution of applications with the SHA256 hash: " +
            expected_digest + ".")


@pytest.fixture(autouse=True)
def stopped(connect):
    """Every test starts and ends with no child recorded."""
    stop(connect)
    yield
    stop(connect)


def test_refusals_name_both_digests_and_leave_the_child_running(connect, demo_child,
                                                                 expected_digest, tmp_path):
    up, partial = token("up"), token("partial")
    assert start(connect, demo_child, at_once(f"{up}\n{partial}") + "|sleep:60000") == ""
    wait_for(connect, up)

    other = tmp_path / "other.exe"
    other.write_bytes(b"abc")
    changed = bytearray(demo_child.read_bytes())
    changed[len(changed) // 2] ^= 1
    (tmp_path / "changed").write_bytes(changed)
    cases = [
        (tmp_path / "missing", ""),
        (tmp_path, ""),
        (other, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
        (tmp_path / "changed", hashlib.sha256(changed).hexdigest()),
        (str(other) + "\0", ""),
    ]
    for path, digest_text in cases:
        assert start(connect, path, "err:never") == refusal(digest_text, expected_digest)
    logs = messages(connect)
    assert partial not in logs  # the running child was not touched
    assert not any(m.startswith("The SHA256 hash") for m in logs)
    stop(connect)
    wait_for(connect, partial)


def test_start_replaces_the_running_child(connect, demo_child):
    up, partial, second = token("up"), token("partial"), token("second")
    assert start(connect, demo_child, at_once(f"{up}\n{partial}") + "|sleep:60000") == ""
    wait_for(connect, up)
    assert start(connect, demo_child, f"err:{second}|sleep:60000") == ""
    wait_for(connect, partial)  # the first child was terminated, its last line kept
    wait_for(connect, second)


def test_stop_twice_and_stop_after_the_child_exited(connect, demo_child):
    assert stop(connect) == ""
    up, partial, done = token("up"), token("partial"), token("done")
    assert start(connect, demo_child, at_once(f"{up}\n{partial}") + "|sleep:60000") == ""
    wait_for(connect, up)
    assert stop(connect) == ""
    wait_for(connect, partial)
    assert stop(connect) == ""
    assert start(connect, demo_child, f"err:{done}|exit:3") == ""
    wait_for(connect, done)
    assert stop(connect) == ""
    assert stop(connect) == ""


@pytest.mark.parametrize("arg", [
    "",  # the demo child prints its argument vector for an empty argument
    "args|exit:0|holds blanks\tand a tab ",
    "args|exit:0|  ",
    'args|exit:0|"quoted" back\\slash\\\\ \\"end\\',
    "args|exit:0|\u00fcnicode \u20ac",
])
def test_the_child_gets_its_path_and_exactly_one_argument(connect, demo_child, arg):
    assert start(connect, demo_child, arg) == ""
    wait_for(connect, "argv[1]:" + arg.encode().hex())
    logs = messages(connect)
    assert "argc:2" in logs
    assert "argv[0]:" + str(demo_child).encode().hex() in logs


def test_nul_in_the_argument_stops_the_previous_child_and_fails(connect, demo_child):
    up, partial = token("up"), token("partial")
    assert start(connect, demo_child, at_once(f"{up}\n{partial}") + "|sleep:60000") == ""
    wait_for(connect, up)
    assert start(connect, demo_child, "err:a\0b") == NUL_FAILURE
    wait_for(connect, partial)
    assert NUL_FAILURE in messages(connect)


def test_only_standard_error_is_captured(connect, demo_child):
    out, line, crlf, last = token("out"), token("line"), token("crlf"), token("last")
    assert start(connect, demo_child, f"out:{out}|err:{line}|crlf:{crlf}|raw:{last}") == ""
    wait_for(connect, last)
    logs = messages(connect)
    assert line in logs and crlf in logs
    assert not any(out in m for m in logs)


def test_a_grandchild_keeps_the_pipe_and_its_lines_still_arrive(connect, demo_child):
    early, late, second = token("early"), token("late"), token("second")
    # The child starts a grandchild on its standard error and ends at once.
    assert start(connect, demo_child, f"spawn:err:{early}|sleep:500|err:{late}") == ""
    wait_for(connect, early)
    assert start(connect, demo_child, f"err:{second}") == ""
    wait_for(connect, second)
    wait_for(connect, late)


def test_long_lines_and_invalid_utf8_neither_stall_nor_end_the_capture(connect, demo_child):
    after = token("after")
    assert start(connect, demo_child,
                 "long:300000|hex:" + b"bad\xe9\n".hex() + f"|err:{after}") == ""
    wait_for(connect, after)  # the child was never left blocked on a full pipe
    logs = messages(connect)
    assert "bad\ufffd" in logs
    assert ("0123456789" * 6554)[:65536] in logs


@linux_only
def test_a_file_swapped_while_starts_run_never_runs(connect, demo_child, expected_digest,
                                                    tmp_path):
    """Renames and in-place writes race the gate; only the permitted bytes may ever run."""
    marker = tmp_path / "evil-ran"
    evil = f"#!/bin/sh\necho evil-ran >&2\ntouch '{marker}'\n".encode()
    program = tmp_path / "program"
    good = demo_child.read_bytes()
    shutil.copyfile(demo_child, program)
    (tmp_path / "evil").write_bytes(evil)
    for name in ("program", "evil"):
        (tmp_path / name).chmod(0o755)
    done = threading.Event()

    def swap():
        # Alternate: rename the script onto the path and back, and write it into the file in
        # place (same inode) and back.
        while not done.is_set():
            shutil.copyfile(tmp_path / "evil", tmp_path / "evil.tmp")
            os.chmod(tmp_path / "evil.tmp", 0o755)
            os.replace(tmp_path / "evil.tmp", program)
            shutil.copyfile(demo_child, tmp_path / "good.tmp")
            os.chmod(tmp_path / "good.tmp", 0o755)
            os.replace(tmp_path / "good.tmp", program)
            try:
                with open(program, "r+b") as f:
                    f.write(evil)
                    f.flush()
                    f.seek(0)
                    f.write(good[:len(evil)])
            except OSError:
                pass

    swapper = threading.Thread(target=swap)
    swapper.start()
    replies = []
    try:
        for _ in range(150):
            replies.append(start(connect, program, "err:hashed-bytes-ran"))
    finally:
        done.set()
        swapper.join()
    stop(connect)
    assert not marker.exists()
    assert "evil-ran" not in messages(connect)
    assert "" in replies, "no start ever passed the gate; the race was not exercised"
    assert all(r == "" or r.startswith("The SHA256 hash of the program requesting execution is: ")
               for r in replies)


@linux_only
def test_concurrent_starts_leave_no_unrecorded_child(service, connect, demo_child):
    tag = token("concurrent")
    barrier = threading.Barrier(8)
    replies = []

    def one_start():
        sock = connect()
        barrier.wait()
        sock.sendall(start_request(demo_child, f"sleep:60000|err:{tag}"))
        replies.append(Reader(sock).read_response().body)

    threads = [threading.Thread(target=one_start) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert replies == [b""] * 8
    stop(connect)
    alive = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if tag.encode() in (entry / "cmdline").read_bytes():
                state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
                if state != "Z":
                    alive.append(int(entry.name))
        except OSError:
            continue
    for pid in alive:  # leave nothing behind even when the test fails
        os.kill(pid, 9)
    assert alive == []


def open_by_a_process(path: pathlib.Path) -> bool:
    for fd in pathlib.Path("/proc").glob("[0-9]*/fd/*"):
        try:
            if os.readlink(fd) == str(path):
                return True
        except OSError:
            continue
    return False


def test_ping_answers_while_large_files_are_hashed(connect, expected_digest, tmp_path):
    big = tmp_path / "big"
    with open(big, "wb") as f:
        f.truncate(1 << 30)  # sparse: no disk space, yet a full-length hash
    finished = []

    def hash_big():
        sock = connect(timeout=300)  # hashing a gigabyte on a busy machine may take a while
        sock.sendall(start_request(big, ""))
        finished.append(Reader(sock).read_response().body)

    # More hashing starts than the service has I/O threads (one per logical processor).
    starts = [threading.Thread(target=hash_big) for _ in range((os.cpu_count() or 1) + 1)]
    for thread in starts:
        thread.start()
    try:
        if LINUX_SERVICE:
            deadline = time.monotonic() + 30
            while not open_by_a_process(big) and time.monotonic() < deadline:
                time.sleep(0.01)
        else:
            time.sleep(0.5)
        assert not finished, "the hashes ended before ping could be tried; use a larger file"
        response = exchange(connect, request("GET", "/ping"))
        assert response.status == 200
        answered_during_hashing = not finished
    finally:
        for thread in starts:
            thread.join()
    digest = hashlib.sha256()
    zeros = bytes(1 << 24)
    for _ in range(64):
        digest.update(zeros)
    expected = refusal(digest.hexdigest(), expected_digest).encode()
    assert finished == [expected] * len(starts)
    assert answered_during_hashing, "ping waited for the hashing starts"
