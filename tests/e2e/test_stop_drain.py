"""Black-box tests of the stop while replies are being written: replies that their clients are
reading leave whole, a client that stopped reading does not hold the program up, and a stop in
the middle of floods, slow readers, requests awaiting an answer and TLS handshakes ends cleanly.
"""

import os
import socket
import ssl
import subprocess
import threading
import time

import pytest

from dravik_support.connections import MIB, reader_of, systeminfo_request, without_log
from dravik_support.program import TRUSTED_ORIGIN, Sandbox, wait_end, wait_until

# Replies a client reads at about this rate need longer than the socket buffers hold, and
# less than the drain at a stop.
REPLY_SIZE = 24 * MIB
READ_RATE = 20 * MIB  # bytes a second
READERS = 4
# Nothing a client does may keep the program longer than this after the stop.
STOP_CEILING_S = 5.0
# Rounds of the stop under mixed load; more by hand (DRAVIK_STOP_ROUNDS=20).
STOP_ROUNDS = int(os.environ.get("DRAVIK_STOP_ROUNDS", "3"))
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")
NEW_ORIGIN = "http://new-shop.example"


def whole_reply(reply):
    """Whether the bytes are a complete 200 reply: a body of its Content-length."""
    end = reply.find(b"\r\n\r\n")
    if end < 0 or not reply.startswith(b"HTTP/1.0 200\r\n"):
        return False
    for line in bytes(reply[:end]).split(b"\r\n"):
        if line.startswith(b"Content-length: "):
            return len(reply) - end - 4 == int(line.split(b": ", 1)[1])
    return False


class PacedReader(threading.Thread):
    """A client that sent its request and reads the reply at about `rate` bytes a second,
    until the program ends the connection."""

    def __init__(self, port, request, rate):
        super().__init__(daemon=True)
        self.client = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.client.sendall(request)
        self.rate = rate
        # Grown in place: a `bytes` grown with += is copied on every read, far slower than
        # the program writes.
        self.reply = bytearray()
        self.error = None

    def run(self):
        began = None  # the pace counts from the reply's first bytes
        try:
            while chunk := self.client.recv(256 * 1024):
                began = began or time.monotonic()
                self.reply += chunk
                ahead = len(self.reply) / self.rate - (time.monotonic() - began)
                if ahead > 0:
                    time.sleep(ahead)
        except OSError as error:
            self.error = error
        finally:
            self.client.close()


def send_stop_request(box):
    with socket.create_connection(("127.0.0.1", box.http_port), timeout=5) as client:
        client.sendall(b"POST /sapi/v1/stop HTTP/1.0\r\nOrigin: " + TRUSTED_ORIGIN.encode() +
                       b"\r\nContent-Length: 0\r\n\r\n")
        assert client.recv(64).startswith(b"HTTP/1.0 200\r\n")


@pytest.mark.optimised
@pytest.mark.parametrize("stop", ["SIGTERM", "stop request"])
def test_replies_being_read_at_the_stop_leave_whole_and_a_stalled_reader_holds_nothing(
        quiet_sandbox, stop):
    box = quiet_sandbox
    process = box.start_first()
    stalled = reader_of(box.http_port, systeminfo_request(8 * MIB))  # never reads
    readers = [PacedReader(box.http_port, systeminfo_request(REPLY_SIZE), READ_RATE)
               for _ in range(READERS)]
    try:
        for reader in readers:
            reader.start()
        wait_until(lambda: all(len(reader.reply) >= MIB for reader in readers), 20,
                   "the replies to be under way")

        began = time.monotonic()
        if stop == "SIGTERM":
            process.terminate()
        else:
            send_stop_request(box)
        try:
            process.wait(timeout=STOP_CEILING_S * 3)
        except subprocess.TimeoutExpired:
            pytest.fail("the program did not end after the stop")
        took = time.monotonic() - began
        for reader in readers:
            reader.join(timeout=30)
    finally:
        stalled.close()

    assert process.returncode == 0
    assert [(whole_reply(reader.reply), reader.error) for reader in readers] == [(True, None)] * READERS
    assert took < STOP_CEILING_S


def flood(port, request, on):
    """Connects and sends a request again and again, never reading a reply."""
    while on.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as client:
                client.sendall(request)
        except OSError:
            time.sleep(0.01)


def handshakes(port, on):
    """TLS clients, every other one leaving in the middle of its handshake."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    whole = False
    while on.is_set():
        whole = not whole
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as raw:
                if not whole:
                    raw.sendall(b"\x16\x03\x01\x00\xc8\x01")  # the start of a ClientHello
                    continue
                with context.wrap_socket(raw) as client:
                    client.sendall(b"GET /api/v1/version HTTP/1.0\r\n\r\n")
        except OSError:
            time.sleep(0.01)


def slow_reader(port, on):
    """A reply of 8 MiB taken a few kilobytes at a time."""
    try:
        with reader_of(port, systeminfo_request(8 * MIB)) as client:
            while on.is_set() and client.recv(4096):
                time.sleep(0.05)
    except OSError:
        pass


def fast_reader(port, on, replies):
    """8 MiB replies read as fast as they come, one after another; notes when each reply
    began to arrive and whether it arrived whole."""
    request = systeminfo_request(8 * MIB)
    while on.is_set():
        reply = bytearray()
        began = None
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
                client.sendall(request)
                while chunk := client.recv(256 * 1024):
                    began = began or time.monotonic()
                    reply += chunk
        except OSError:
            time.sleep(0.01)
        if began:
            replies.append((began, whole_reply(reply)))


def test_stop_under_mixed_load_ends_cleanly_and_reports_nothing(tmp_path, program):
    for round_ in range(STOP_ROUNDS):
        (tmp_path / f"round{round_}").mkdir()
        box = Sandbox(tmp_path / f"round{round_}", program)
        without_log(box)
        # The first questions about the new page stay open a while, and the page's other
        # requests wait for their answers; later ones are refused at once. (The scripted
        # presenter holds the main thread while a question is open, and with it the stop.)
        box.env["DRAVIK_UI_ANSWERS"] = ";".join(["no@300"] * 4)
        process = box.start_first()
        on = threading.Event()
        on.set()
        version = (b"GET /api/v1/version HTTP/1.0\r\nOrigin: " + TRUSTED_ORIGIN.encode() +
                   b"\r\n\r\n")
        asking = f"OPTIONS * HTTP/1.0\r\nOrigin: {NEW_ORIGIN}\r\n\r\n".encode()
        clients = [threading.Thread(target=flood, args=(box.http_port, version, on)),
                   threading.Thread(target=flood, args=(box.http_port, asking, on)),
                   threading.Thread(target=handshakes, args=(box.https_port, on)),
                   threading.Thread(target=handshakes, args=(box.https_port, on))]
        clients += [threading.Thread(target=slow_reader, args=(box.http_port, on))
                    for _ in range(4)]
        replies = []
        clients += [threading.Thread(target=fast_reader, args=(box.http_port, on, replies))
                    for _ in range(3)]
        paced = []
        try:
            for client in clients:
                client.start()
            time.sleep(1.5)
            # Replies being read when the stop comes.
            paced = [PacedReader(box.http_port, systeminfo_request(REPLY_SIZE), READ_RATE)
                     for _ in range(2)]
            for reader in paced:
                reader.start()
            wait_until(lambda: all(len(reader.reply) >= MIB for reader in paced), 20,
                       "the replies to be under way")

            stopped = time.monotonic()
            process.terminate()
            status, output = wait_end(process, timeout=30)
        finally:
            on.clear()
            for client in clients + paced:
                client.join(timeout=30)

        assert status == 0, f"round {round_}:\n{output}"
        reports = [line for line in output.splitlines()
                   if any(report in line for report in SANITIZER_REPORTS)]
        assert reports == [], f"round {round_}:\n{output}"
        # Every reply that had begun to arrive when the stop came arrived whole.
        assert [whole_reply(reader.reply) for reader in paced] == [True, True], f"round {round_}"
        assert all(whole for began, whole in replies if began < stopped), f"round {round_}"
