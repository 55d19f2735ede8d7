"""The program under test, its private sandbox and the waits and connections the tests share.

The program is the one DRAVIK_PROGRAM names (ctest sets it); otherwise the test command's build
for the test: build/opt for the tests marked "optimised", build/test for the others. A test
fails, with a plain message, when that program is missing."""

import http.client
import os
import socket
import ssl
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
# The test command's builds: without sanitizers for the tests marked "optimised".
TEST_BUILD, OPTIMISED_BUILD = "build/test", "build/opt"
PROGRAM_IN_BUILD = "shell/DravikPluginHost"
DEFAULT_SERVER_HOST = "dravik.localhost"
TRUSTED_ORIGIN = "http://dravik.localhost"
START_TIMEOUT_S = 30.0
STOP_TIMEOUT_S = 10.0


def shown(path):
    """A path as the message shows it: relative to the checkout when it is inside it."""
    path = Path(path)
    return str(path.relative_to(ROOT)) if path.is_relative_to(ROOT) else str(path)


def program_for(node):
    """The program for a test (or for a module's fixtures): DRAVIK_PROGRAM when set, else the
    test command's build that the node's "optimised" mark chooses. Fails when it is missing."""
    named = os.environ.get("DRAVIK_PROGRAM")
    if named:
        if not os.path.isfile(named):
            pytest.fail(f"No program at {named} (DRAVIK_PROGRAM)", pytrace=False)
        return named
    build = OPTIMISED_BUILD if node.get_closest_marker("optimised") else TEST_BUILD
    program = ROOT / build / PROGRAM_IN_BUILD
    if not program.is_file():
        pytest.fail(f"No program at {shown(program)}: run tools/dev.sh test "
                    "(or set DRAVIK_PROGRAM)", pytrace=False)
    return str(program)


def build_of(program):
    """The build folder of a built program (<build>/shell/DravikPluginHost)."""
    return Path(program).resolve().parents[1]


def build_path(relative):
    """A path in DRAVIK_PROGRAM's build when that is set, else in the test build."""
    program = os.environ.get("DRAVIK_PROGRAM")
    return (build_of(program) if program else ROOT / TEST_BUILD) / relative


def build_file(variable, relative):
    """A file of the build that ctest names in the environment `variable`: the variable's
    value when set, else `build_path(relative)`. Whether it exists is for `require_file` to
    say."""
    named = os.environ.get(variable)
    return Path(named) if named else build_path(relative)


def require_file(path, variable):
    """Fails the test, with a plain message, when a file of the build that `variable` may name
    is missing."""
    if Path(path).is_file():
        return
    if os.environ.get(variable):
        pytest.fail(f"No file at {path} ({variable})", pytrace=False)
    pytest.fail(f"No file at {shown(path)}: run tools/dev.sh test (or set {variable})",
                pytrace=False)


def server_host():
    """The host the HTTPS server's certificate is issued for: DRAVIK_SERVER_HOST when set,
    else the one the build's TLS material was made for, else the default host."""
    named = os.environ.get("DRAVIK_SERVER_HOST")
    if named:
        return named
    host_file = build_path("generated/tls-host.txt")
    if host_file.is_file():
        return host_file.read_text(encoding="utf-8").strip() or DEFAULT_SERVER_HOST
    return DEFAULT_SERVER_HOST


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Sandbox:
    """Private folders, an ini with free ports and a log folder, and the environment, for
    starts of `program`."""

    def __init__(self, root, program):
        self.root = root
        self.program = program
        self.logs = root / "logs"
        self.tmp = root / "tmp"
        runtime = root / "run"
        config = root / "config"
        for folder in (root / "home", root / "data", self.tmp, self.logs, runtime):
            folder.mkdir()
        runtime.chmod(0o700)
        self.http_port = free_port()
        self.https_port = free_port()
        while self.https_port == self.http_port:
            self.https_port = free_port()
        self.ini = config / "Dravik" / "DravikPluginZRT" / "DravikPluginHost.ini"
        self.ini.parent.mkdir(parents=True)
        self.ini.write_text(
            f"[Server_HTTP]\nPort={self.http_port}\n"
            f"[Server_HTTPS]\nPort={self.https_port}\n"
            f"[Log]\nFileName={self.logs / 'host.log'}\n",
            encoding="utf-8",
        )
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DRAVIK_UI_ANSWERS")}
        env.update(
            HOME=str(root / "home"),
            XDG_CONFIG_HOME=str(config),
            XDG_DATA_HOME=str(root / "data"),
            XDG_RUNTIME_DIR=str(runtime),
            TMPDIR=str(self.tmp),
            DRAVIK_HEADLESS="1",
            DRAVIK_UI_TRANSCRIPT=str(root / "transcript.txt"),
        )
        self.env = env
        self.processes = []

    def start(self, *params):
        process = subprocess.Popen(
            [self.program, *params], env=self.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        )
        self.processes.append(process)
        return process

    def run(self, *params, timeout=STOP_TIMEOUT_S):
        """Runs a start to its end; gives its exit status and how long it took."""
        began = time.monotonic()
        process = self.start(*params)
        process.communicate(timeout=timeout)
        return process.returncode, time.monotonic() - began

    def log_files(self):
        return sorted(self.logs.iterdir(), key=lambda p: p.stat().st_mtime_ns)

    def log_text(self):
        return "".join(p.read_text(encoding="utf-8", errors="replace") for p in self.log_files())

    def request(self, method, path, origin=TRUSTED_ORIGIN):
        connection = http_connection(self.http_port)
        try:
            connection.request(method, path, headers={"Origin": origin})
            response = connection.getresponse()
            return response.status, response.getheaders(), response.read()
        finally:
            connection.close()

    def port_answers(self, port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            return False

    def start_first(self):
        return self.wait_serving(self.start())

    def wait_serving(self, process, answers=None):
        """Waits until the HTTP port answers (by default from here) while the process runs."""
        answers = answers or (lambda: self.port_answers(self.http_port))
        deadline = time.monotonic() + START_TIMEOUT_S
        while not answers():
            if process.poll() is not None:
                output = process.communicate()[0].decode(errors="replace")
                pytest.fail(f"the program ended with {process.returncode} at start:\n{output}")
            if time.monotonic() > deadline:
                pytest.fail("the HTTP port did not answer in time")
            time.sleep(0.1)
        return process

    def stop_all(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.communicate()


def wait_until(condition, timeout, what):
    """Polls the condition until it holds; its value then."""
    deadline = time.monotonic() + timeout
    while not (value := condition()):
        if time.monotonic() > deadline:
            pytest.fail(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.1)
    return value


def http_connection(port, tls=False, timeout=10):
    """An HTTP connection to the program's port; with `tls`, one that takes the program's own
    certificate without checking it."""
    if not tls:
        return http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=context)


def read_to_end(connection):
    """Everything the program sends on a connection until it closes it."""
    reply = b""
    while chunk := connection.recv(65536):
        reply += chunk
    return reply


def wait_end(process, timeout=STOP_TIMEOUT_S):
    try:
        output = process.communicate(timeout=timeout)[0]
    except subprocess.TimeoutExpired:
        pytest.fail(f"the program did not end within {timeout} s")
    return process.returncode, output.decode(errors="replace")
