"""Black-box tests of the question the program asks about a page of an unknown domain: refused
at once without a user, answered by the scripted presenter of the test-hook build, many
requests waiting on one question, and a stop that does not wait on idle connections."""

import socket
import time

import pytest

from dravik_support.api import REFUSED_BODY, ini_domains, transcript_lines
from dravik_support.program import read_to_end, wait_end, wait_until

NEW_ORIGIN = "http://new-shop.example"
NEW_DOMAIN = "new-shop.example"
CAPTION = "Dravik Plugin Host [ZRT]"
QUESTION = (
    f'Страница "{NEW_ORIGIN}" пытается получить доступ к крипто-плагину.\\r\\n'
    f'Разрешить и добавить домен "{NEW_DOMAIN}" в список доверенных?'
)
IDLE_STOP_TIMEOUT_S = 5.0


def cors_origin(headers):
    return {name.lower(): value for name, value in headers}.get("access-control-allow-origin")


def test_untrusted_origin_headless_refused_at_once_with_403_and_one_question_line(sandbox):
    sandbox.start_first()

    began = time.monotonic()
    status, headers, body = sandbox.request("OPTIONS", "*", origin=NEW_ORIGIN)

    assert time.monotonic() - began < 3.0
    assert status == 403
    assert body.decode("utf-8") == REFUSED_BODY
    assert cors_origin(headers) != NEW_ORIGIN
    assert transcript_lines(sandbox) == [f"message\tconfirmation\t{CAPTION}\t{QUESTION}\tno\n"]
    assert f"Trusted domain CANCELED: {NEW_DOMAIN}" in sandbox.log_text()
    assert f"Trusted domain ADDED: {NEW_DOMAIN}" not in sandbox.log_text()


def test_untrusted_origin_answered_yes_served_logged_and_kept_in_ini_after_exit(sandbox):
    sandbox.env["DRAVIK_UI_ANSWERS"] = "yes"
    first = sandbox.start_first()

    status, headers, _ = sandbox.request("OPTIONS", "*", origin=NEW_ORIGIN)

    assert status == 200
    assert cors_origin(headers) == NEW_ORIGIN
    assert transcript_lines(sandbox) == [f"message\tconfirmation\t{CAPTION}\t{QUESTION}\tyes\n"]
    assert f"Trusted domain ADDED: {NEW_DOMAIN}" in sandbox.log_text()
    # Now trusted, the domain is served without a second question.
    assert sandbox.request("OPTIONS", "*", origin=NEW_ORIGIN)[0] == 200
    assert len(transcript_lines(sandbox)) == 1

    assert sandbox.run("exit")[0] == 0
    code, output = wait_end(first)

    assert code == 0, output
    domains = [d.strip().lower() for d in ini_domains(sandbox).split(";")]
    assert NEW_DOMAIN in domains


def cors_origin_of(reply):
    head = reply.split(b"\r\n\r\n", 1)[0].decode("utf-8").split("\r\n")[1:]
    return cors_origin([tuple(line.split(": ", 1)) for line in head])


# More than the worker threads the program has, all from one page while its question is open;
# the question stays open QUESTION_DELAY_MS, longer than the listed page may wait.
WAITING = 300
QUESTION_DELAY_MS = 8000
LISTED_CEILING_S = 5.0


@pytest.mark.optimised
@pytest.mark.parametrize("answer, status, record", [
    ("no", 403, f"Trusted domain CANCELED: {NEW_DOMAIN}"),
    ("yes", 200, f"Trusted domain ADDED: {NEW_DOMAIN}"),
])
def test_requests_waiting_on_one_question_leave_others_served_and_all_take_its_answer(
        sandbox, answer, status, record):
    sandbox.env["DRAVIK_UI_ANSWERS"] = f"{answer}@{QUESTION_DELAY_MS}"
    sandbox.start_first()
    waiting = []
    try:
        for _ in range(WAITING):
            connection = socket.create_connection(("127.0.0.1", sandbox.http_port), timeout=60)
            connection.sendall(f"OPTIONS * HTTP/1.0\r\nOrigin: {NEW_ORIGIN}\r\n\r\n".encode())
            waiting.append(connection)
        # Each request's header lines are logged once the program has read it whole.
        wait_until(lambda: sandbox.log_text().count(f"Origin: {NEW_ORIGIN}") >= WAITING,
                   LISTED_CEILING_S, "the waiting requests to be read")

        began = time.monotonic()
        listed = sandbox.request("OPTIONS", "*")
        listed_took = time.monotonic() - began
        still_open = transcript_lines(sandbox) == []
        replies = [read_to_end(connection) for connection in waiting]
    finally:
        for connection in waiting:
            connection.close()

    assert listed[0] == 200
    assert listed_took < LISTED_CEILING_S
    assert still_open
    statuses = [reply.split(b"\r\n", 1)[0] for reply in replies]
    assert statuses == [f"HTTP/1.0 {status}".encode()] * WAITING
    if status == 403:
        assert {reply.split(b"\r\n\r\n", 1)[1] for reply in replies} == {REFUSED_BODY.encode()}
    else:
        assert {cors_origin_of(reply) for reply in replies} == {NEW_ORIGIN}
    # One question, one record of its answer, and no other record of trust for any request.
    assert transcript_lines(sandbox) == [
        f"message\tconfirmation\t{CAPTION}\t{QUESTION}\t{answer}\n"]
    log = sandbox.log_text()
    assert log.count(record) == 1
    assert log.count("Trusted domain ") == 1


def test_exit_with_idle_connections_open_ends_within_a_few_seconds(sandbox):
    first = sandbox.start_first()
    # One connection that never sent a byte, one that stopped in the middle of its request.
    silent = socket.create_connection(("127.0.0.1", sandbox.http_port), timeout=5)
    partial = socket.create_connection(("127.0.0.1", sandbox.http_port), timeout=5)
    try:
        partial.sendall(b"OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        assert sandbox.request("OPTIONS", "*")[0] == 200
        time.sleep(0.5)

        began = time.monotonic()
        assert sandbox.run("exit")[0] == 0
        code, output = wait_end(first, timeout=IDLE_STOP_TIMEOUT_S)

        assert code == 0, output
        assert time.monotonic() - began < IDLE_STOP_TIMEOUT_S
        assert not sandbox.port_answers(sandbox.http_port)
    finally:
        silent.close()
        partial.close()
