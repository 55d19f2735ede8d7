"""Black-box tests of the built program: start, the local HTTP server, the single instance
and the stop. Every test runs the program in private folders and stops whatever it started."""

import os
import signal
import time

import pytest

from dravik_support.program import TRUSTED_ORIGIN, wait_end

ANOTHER_INSTANCE = "Another instance is running! Exiting..."


def test_server_unknown_path_trusted_origin_answers_404_with_error_body(sandbox):
    sandbox.start_first()

    status, _, body = sandbox.request("GET", "/no/such/route")

    assert status == 404
    assert body.decode("utf-8") == '{ "code" : "1", "text" : "Метод API отсутствует" }'


def test_server_options_star_trusted_origin_answers_200_with_cors_lines(sandbox):
    sandbox.start_first()

    status, headers, _ = sandbox.request("OPTIONS", "*")

    assert status == 200
    lines = {name.lower(): value for name, value in headers}
    assert lines.get("access-control-allow-origin") == TRUSTED_ORIGIN
    assert lines.get("access-control-allow-headers") == "content-type, x-compress"


def test_second_start_another_instance_runs_ends_at_once_without_listeners(sandbox):
    sandbox.start_first()
    first_logs = set(sandbox.log_files())

    status, elapsed = sandbox.run()

    assert status == 0
    assert elapsed < 1.0
    second_logs = [p for p in sandbox.log_files() if p not in first_logs]
    assert len(second_logs) == 1
    text = second_logs[0].read_text(encoding="utf-8")
    assert ANOTHER_INSTANCE in text
    # Its record follows the web server's start-up reports, and no listener was started.
    assert text.index("dravik.localhost") < text.index(ANOTHER_INSTANCE)
    assert "Starting HTTP" not in text
    assert sandbox.request("OPTIONS", "*")[0] == 200


def test_second_start_exit_with_capital_letter_leaves_first_running(sandbox):
    first = sandbox.start_first()

    status, _ = sandbox.run("Exit")
    time.sleep(1.5)  # a few polls of the instance channel

    assert status == 0
    assert first.poll() is None
    assert sandbox.request("OPTIONS", "*")[0] == 200


@pytest.mark.parametrize(
    "stop",
    ["exit parameter", signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
    ids=["exit-parameter", "SIGTERM", "SIGINT", "SIGHUP"],
)
def test_first_instance_stop_request_ends_cleanly_and_clears_temporary_files(sandbox, stop):
    first = sandbox.start_first()
    # The HTTPS listener writes its TLS files before it starts.
    assert any(sandbox.tmp.iterdir())

    if stop == "exit parameter":
        assert sandbox.run("exit")[0] == 0
    else:
        first.send_signal(stop)
    status, output = wait_end(first)

    assert status == 0, output
    assert "Temporary files cleared!" in sandbox.log_text()
    assert list(sandbox.tmp.iterdir()) == []
    assert not sandbox.port_answers(sandbox.http_port)
    assert not sandbox.port_answers(sandbox.https_port)


def test_killed_instance_left_socket_next_start_serves(sandbox):
    first = sandbox.start_first()
    first.kill()
    first.wait()
    # Its instance channel stays behind in the runtime folder.
    assert any(name.startswith("tuniqueinstance_")
               for name in os.listdir(sandbox.env["XDG_RUNTIME_DIR"]))

    second = sandbox.start_first()

    assert sandbox.request("OPTIONS", "*")[0] == 200
    assert sandbox.run("exit")[0] == 0
    assert wait_end(second)[0] == 0


def test_display_that_cannot_be_opened_runs_headless_and_serves(sandbox):
    del sandbox.env["DRAVIK_HEADLESS"]
    sandbox.env["DISPLAY"] = ":60999"
    first = sandbox.start_first()

    assert sandbox.request("OPTIONS", "*")[0] == 200
    assert "The display :60999 cannot be opened: running without windows" in sandbox.log_text()
    assert sandbox.run("exit")[0] == 0
    assert wait_end(first)[0] == 0
