"""Black-box tests of the memory bounds of the listeners against hostile clients: requests kept
aside for an open trust question, large bodies and header blocks trickling in, and replies held
for slow readers must never lock the trusted page out. They read the program's memory, which a
sanitizer's bookkeeping would hide, so they run only in the optimised build."""

import socket
import time

import pytest

from dravik_support.api import transcript
from dravik_support.connections import (BODY_BOUND, MIB, get_version, post_version, reader_of,
                                        status_field, systeminfo_request, wait_until_read)
from dravik_support.program import read_to_end

pytestmark = pytest.mark.optimised

ASKING_ORIGIN = "http://asking.example"
EVIL_ORIGIN = "https://evil.example"
SERVER_ERROR_BODY = '{ "code" : "99", "text" : "Внутренняя ошибка сервера" }'.encode()


def trusted_page_served(port):
    """The trusted page's GET and small POST, each answered 200."""
    try:
        got = get_version(port)
    except OSError:
        got = None
    return got == 200 and post_version(port) == 200


def post_head(origin, length):
    return (b"POST / HTTP/1.1\r\nOrigin: " + origin.encode() +
            b"\r\nContent-Length: %d\r\n\r\n" % length)


def body_filling(share, count, origin):
    """The length of each of `count` bodies whose requests, header blocks included, take
    `share` bytes between them."""
    length = share // count
    return length - len(post_head(origin, length))


def begin_post(port, origin, length, unsent=0):
    """Opens a POST whose body is `length` bytes and sends all of it but `unsent` bytes; None
    when the program closed the connection meanwhile."""
    client = socket.create_connection(("127.0.0.1", port), timeout=60)
    try:
        client.sendall(post_head(origin, length))
        chunk = b"x" * MIB
        left = length - unsent
        while left > 0:
            client.sendall(chunk[:min(left, MIB)])
            left -= min(left, MIB)
    except OSError:
        client.close()
        return None
    return client


def status_of(client, timeout):
    """The status line of the reply on `client`, None when none came within `timeout`."""
    client.settimeout(timeout)
    try:
        head = client.recv(64)
    except OSError:
        return None
    return head.split(b"\r\n", 1)[0].decode() if head else None


def test_large_posts_of_the_asking_page_leave_the_trusted_page_served(quiet_sandbox):
    box = quiet_sandbox
    box.env["DRAVIK_UI_ANSWERS"] = "no@40000"  # the question stays open through the test
    box.start_first()
    asker = socket.create_connection(("127.0.0.1", box.http_port), timeout=10)
    clients = [asker]
    try:
        asking = f"OPTIONS * HTTP/1.0\r\nOrigin: {ASKING_ORIGIN}\r\n\r\n".encode()
        asker.sendall(asking)
        wait_until_read(box.http_port)
        # Four POSTs of the asking page that, kept aside for its question, would fill the bound
        # but for a few bytes beside the asking request.
        length = body_filling(BODY_BOUND - len(asking) - 8, 4, ASKING_ORIGIN)
        statuses = []
        served = []
        for _ in range(4):
            client = begin_post(box.http_port, ASKING_ORIGIN, length)
            assert client is not None
            clients.append(client)
            statuses.append(status_of(client, 5))
            served.append(trusted_page_served(box.http_port))
        asker.settimeout(0)
        with pytest.raises(BlockingIOError):
            asker.recv(1)  # its question is still open
    finally:
        for client in clients:
            client.close()

    # Each is refused at once as the refusal of its page would refuse it, without a question.
    assert statuses == ["HTTP/1.0 403"] * 4
    assert served == [True] * 4
    assert transcript(box) == ""


def fill_with_header_block(port, size):
    """An unfinished header block of `size` bytes, sent whole."""
    client = socket.create_connection(("127.0.0.1", port), timeout=10)
    head = b"GET /api/v1/version HTTP/1.1\r\nX-Fill: "
    try:
        client.sendall(head + b"a" * (size - len(head)))
    except OSError:
        pass  # closed: there was no room for it
    return client


UNSENT = 1000  # the bytes each large body keeps back, as a trickle would


def test_stalled_large_bodies_and_a_header_block_leave_the_trusted_page_served(quiet_sandbox):
    box = quiet_sandbox
    box.start_first()
    # Four bodies of an untrusted page, all but their last bytes sent, and an unfinished header
    # block taking the rest of the bound but for a few bytes.
    length = body_filling(BODY_BOUND - 60 * 1024, 4, EVIL_ORIGIN)
    clients = []
    try:
        for _ in range(4):
            clients.append(begin_post(box.http_port, EVIL_ORIGIN, length, unsent=UNSENT))
        wait_until_read(box.http_port)
        held = 4 * (len(post_head(EVIL_ORIGIN, length)) + length - UNSENT)
        clients.append(fill_with_header_block(box.http_port, BODY_BOUND - held - 8))
        wait_until_read(box.http_port)

        served = [trusted_page_served(box.http_port) for _ in range(3)]
    finally:
        for client in clients:
            if client:
                client.close()

    assert served == [True] * 3
    # The large bodies had only their share of the bound: the last one was refused.
    assert clients[3] is None


SLOW_WINDOW_S = 10  # a request under 1 KiB/s over this long may be dropped for room


def test_stalled_header_blocks_filling_the_reserve_leave_the_trusted_page_served(sandbox):
    box = sandbox  # logging on: no request here is read whole but the trusted ones
    box.start_first()
    # Large bodies of an untrusted page take their whole share of the bound, and some 300 header
    # blocks the room kept for small requests, all but a few bytes.
    share = BODY_BOUND - 16 * MIB
    lengths = [64 * MIB - 1024] * 3
    rest = share - sum(len(post_head(EVIL_ORIGIN, n)) + n for n in lengths)
    lengths.append(rest - len(post_head(EVIL_ORIGIN, rest)))
    clients = []
    try:
        for length in lengths:
            clients.append(begin_post(box.http_port, EVIL_ORIGIN, length, unsent=UNSENT))
        assert None not in clients
        wait_until_read(box.http_port)  # the bodies first, or header blocks take their room
        free = BODY_BOUND - share + len(lengths) * UNSENT - 8
        block = 56 * 1024
        while free > 0:
            clients.append(fill_with_header_block(box.http_port, min(block, free)))
            free -= min(block, free)
        wait_until_read(box.http_port)
        time.sleep(SLOW_WINDOW_S + 1)  # none of them makes progress

        served = [trusted_page_served(box.http_port) for _ in range(3)]
    finally:
        for client in clients:
            client.close()

    assert served == [True] * 3
    assert "Request dropped for room: " in box.log_text()


REPLY_SIZE = 60 * MIB


def test_slow_readers_of_large_replies_are_bounded_and_leave_the_trusted_page_served(
        quiet_sandbox):
    box = quiet_sandbox
    process = box.start_first()
    request = systeminfo_request(REPLY_SIZE)
    readers = []
    statuses = []
    try:
        # One after another, each reply begun before the next request: they read a few bytes
        # and stall.
        for _ in range(8):
            reader = reader_of(box.http_port, request)
            readers.append(reader)
            statuses.append(status_of(reader, 30))
        rss = status_field(process.pid, "RssAnon")
        served = trusted_page_served(box.http_port)
        refused = readers[-1]
        refused.settimeout(10)
        refused_reply = read_to_end(refused) if statuses[-1] == "HTTP/1.0 500" else b""
    finally:
        for reader in readers:
            reader.close()

    # Those that fit the bound on reply bytes wait for their readers; the others are answered
    # 500 at once. The bytes a reader took make a little room for one more.
    assert statuses[:3] == ["HTTP/1.0 200"] * 3
    assert statuses[3] in ("HTTP/1.0 200", "HTTP/1.0 500")
    assert statuses[4:] == ["HTTP/1.0 500"] * 4
    assert refused_reply.endswith(b"\r\n\r\n" + SERVER_ERROR_BODY)
    assert rss < 350 * MIB, f"RssAnon {rss / MIB:.0f} MiB"
    assert served
