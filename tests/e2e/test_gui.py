"""Black-box tests of the program's window and tray icon on a virtual X display, with a
window manager (openbox) and a tray host (trayer). Skipped where those programs are missing."""

import json
import re
import shutil
import socket
import subprocess
import threading
import time

import pytest

from dravik_support.api import exchange
from dravik_support.desktop import needs_desktop
from dravik_support.program import STOP_TIMEOUT_S, wait_end, wait_until

WINDOW_TITLE = "Dravik Plugin Host [ZRT]"
IDLE_TIME_S = 2
UNTRUSTED_ORIGIN = "https://pages.elsewhere.example"
DEFAULT_HTTP_PORT = 11741
DEFAULT_HTTPS_PORT = 11742

pytestmark = needs_desktop


def generate_key(box):
    """A key generation request, which asks the user first: its status, header lines and body."""
    body = json.dumps({"subject": [{"commonName": "Nobody"}], "keyAlg": "EC", "keyLength": "",
                       "containerName": "unasked", "cryptoProvider": "",
                       "keyUsageTypes": ""}).encode()
    return exchange(box, "POST", "/api/v1/generatekey", body=body)


def set_idle_time(box, seconds):
    ini = box.root / "config" / "Dravik" / "DravikPluginZRT" / "DravikPluginHost.ini"
    ini.write_text(ini.read_text(encoding="utf-8") + f"[Server]\nIdleTime={seconds}\n",
                   encoding="utf-8")


def use_default_ports(box):
    """Leaves the ports at their defaults, so that the settings hold no change; skips the test
    when something else listens there."""
    if box.port_answers(DEFAULT_HTTP_PORT) or box.port_answers(DEFAULT_HTTPS_PORT):
        pytest.skip("the default ports are taken")
    ini = box.root / "config" / "Dravik" / "DravikPluginZRT" / "DravikPluginHost.ini"
    ini.write_text(f"[Log]\nFileName={box.logs / 'host.log'}\n", encoding="utf-8")
    box.http_port, box.https_port = DEFAULT_HTTP_PORT, DEFAULT_HTTPS_PORT


def test_gui_tray_icon_follows_connections_and_later_start_brings_window(gui_sandbox, desktop):
    set_idle_time(gui_sandbox, IDLE_TIME_S)
    first = gui_sandbox.start_first()
    # Off the screen while starting, then hidden to the tray.
    wait_until(lambda: not desktop.main_window_shown(), 10, "the window hidden after the start")
    # The probe of the port was a connection too: its icon goes after the idle time.
    time.sleep(1.5)
    wait_until(lambda: desktop.tray_icon() is None, IDLE_TIME_S + 5, "the icon hidden after idling")
    assert not desktop.main_window_shown()

    assert gui_sandbox.request("OPTIONS", "*")[0] == 200
    icon = wait_until(desktop.tray_icon, 3, "the tray icon after a request")
    wait_until(lambda: desktop.colours(icon) > 1, 5, "the tray icon painted")
    assert desktop.red_share(icon) < 0.02
    wait_until(lambda: desktop.tray_icon() is None, IDLE_TIME_S + 5, "the icon hidden after idling")

    assert gui_sandbox.run("show")[0] == 0
    wait_until(desktop.main_window_shown, 5, "the window after a later start")
    # The close box only hides the window; the program goes on serving.
    desktop.tool("wmctrl", "-c", WINDOW_TITLE)
    wait_until(lambda: not desktop.main_window_shown(), 5, "the window hidden by its close box")
    assert first.poll() is None
    assert gui_sandbox.request("OPTIONS", "*")[0] == 200

    assert gui_sandbox.run("exit")[0] == 0
    status, output = wait_end(first)
    assert status == 0, output


def test_gui_plugin_library_missing_shows_error_icon_and_window_opens(gui_sandbox, desktop, tmp_path):
    use_default_ports(gui_sandbox)
    # The program alone in a folder, without its plugin library beside it.
    alone = tmp_path / "alone"
    alone.mkdir()
    shutil.copy2(gui_sandbox.program, alone / "DravikPluginHost")
    program = str(alone / "DravikPluginHost")
    process = subprocess.Popen([program], env=gui_sandbox.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    gui_sandbox.processes.append(process)

    icon = wait_until(desktop.tray_icon, 10, "the error icon")
    # A loaded machine may show the icon's window a moment before it is painted.
    wait_until(lambda: desktop.red_share(icon) > 0.05, 5, "the error icon painted red")
    time.sleep(1.5)
    assert not desktop.main_window_shown()

    subprocess.run([program, "show"], env=gui_sandbox.env, timeout=STOP_TIMEOUT_S,
                   capture_output=True)
    wait_until(desktop.main_window_shown, 5, "the window after a later start")
    # The failed start step showed the tabs already: Ctrl+Alt+D changes nothing.
    assert not desktop.tabs_key_changes_window()
    # No connection ever came: the error icon stays in the tray for good.
    time.sleep(IDLE_TIME_S + 1.5)
    assert desktop.tray_icon() is not None

    subprocess.run([program, "exit"], env=gui_sandbox.env, timeout=STOP_TIMEOUT_S,
                   capture_output=True)
    status, output = wait_end(process)
    assert status == 0, output


def test_gui_default_settings_tabs_hidden_until_ctrl_alt_d(gui_sandbox, desktop):
    use_default_ports(gui_sandbox)
    first = gui_sandbox.start_first()
    wait_until(lambda: not desktop.main_window_shown(), 10, "the window hidden after the start")
    assert gui_sandbox.run("show")[0] == 0
    wait_until(desktop.main_window_shown, 5, "the window after a later start")

    assert desktop.tabs_key_changes_window()
    # The key shows the tabs and never hides them.
    assert not desktop.tabs_key_changes_window()

    assert gui_sandbox.run("exit")[0] == 0
    assert wait_end(first)[0] == 0


def test_gui_stop_while_domain_question_is_open_ends_within_seconds(gui_sandbox, desktop):
    first = gui_sandbox.start_first()
    answers = []

    def ask():
        try:
            answers.append(gui_sandbox.request("OPTIONS", "*", origin=UNTRUSTED_ORIGIN)[0])
        except OSError:
            answers.append("closed")

    asking = threading.Thread(target=ask, daemon=True)
    asking.start()
    wait_until(desktop.dialogs, 5, "the domain question")

    began = time.monotonic()
    assert gui_sandbox.run("exit")[0] == 0
    status, output = wait_end(first)
    elapsed = time.monotonic() - began

    assert status == 0, output
    assert elapsed < 5.0
    asking.join(timeout=5)
    # The question was never answered: the page is refused, or its connection closed.
    assert answers and answers[0] in (403, "closed")


@pytest.mark.parametrize("how", ["xdotool", "title bar button"])
def test_gui_minimising_hides_to_tray_and_later_start_shows_window_painted(gui_sandbox, desktop,
                                                                          how):
    first = gui_sandbox.start_first()
    wait_until(lambda: not desktop.main_window_shown(), 10, "the window hidden after the start")
    assert gui_sandbox.run("show")[0] == 0
    window = wait_until(desktop.main_window, 5, "the window after a later start")
    time.sleep(0.5)

    if how == "xdotool":
        desktop.tool("xdotool", "windowminimize", str(window))
    else:
        desktop.click(*desktop.minimise_button(window))

    wait_until(lambda: not desktop.windows_on_screen(), 5, "no window of the program on the screen")
    # An unpainted frame used to come back once the window was hidden.
    time.sleep(1)
    assert not desktop.windows_on_screen()
    # The program knows the window is hidden: a later start shows it again, painted.
    assert gui_sandbox.run("show")[0] == 0
    window = wait_until(desktop.main_window, 5, "the window after the next start")
    time.sleep(0.5)
    assert desktop.colours(window) > 16

    assert gui_sandbox.run("exit")[0] == 0
    assert wait_end(first)[0] == 0


def test_gui_http_port_taken_shows_error_icon_and_later_start_shows_tabs(gui_sandbox, desktop):
    use_default_ports(gui_sandbox)
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("127.0.0.1", DEFAULT_HTTP_PORT))
        taken.listen()
        process = gui_sandbox.start()

        # Default settings and no connection: only the error state shows an icon.
        icon = wait_until(desktop.tray_icon, 10, "the error icon")
        # A loaded machine may show the icon's window a moment before it is painted.
        wait_until(lambda: desktop.red_share(icon) > 0.05, 5, "the error icon painted red")
        wait_until(lambda: not desktop.main_window_shown(), 10, "the window hidden after the start")

        assert gui_sandbox.run("show")[0] == 0
        wait_until(desktop.main_window_shown, 5, "the window after a later start")
        # The failed start showed the tabs already: Ctrl+Alt+D changes nothing.
        assert not desktop.tabs_key_changes_window()

        assert gui_sandbox.run("exit")[0] == 0
        status, output = wait_end(process)
    assert status == 0, output
    assert "Socket error (98)" in gui_sandbox.log_text()


def test_gui_idle_time_changed_on_settings_page_is_in_ini_after_restart(gui_sandbox, desktop):
    ini = gui_sandbox.root / "config" / "Dravik" / "DravikPluginZRT" / "DravikPluginHost.ini"
    # Its own ports make the settings non-default, so the tabs are shown.
    first = gui_sandbox.start_first()
    wait_until(lambda: not desktop.main_window_shown(), 10, "the window hidden after the start")
    assert gui_sandbox.run("show")[0] == 0
    window = wait_until(desktop.main_window, 5, "the window after a later start")
    desktop.tool("xdotool", "windowactivate", "--sync", str(window))
    desktop.click(85, 12, window)  # the tab "Настройки"
    time.sleep(0.3)
    desktop.click(175, 364, window)  # the idle-time field
    desktop.tool("xdotool", "key", "ctrl+a")
    desktop.tool("xdotool", "type", "45")
    desktop.tool("xdotool", "key", "Return")
    time.sleep(0.5)
    assert gui_sandbox.run("exit")[0] == 0
    assert wait_end(first)[0] == 0

    second = gui_sandbox.start_first()
    assert gui_sandbox.run("exit")[0] == 0
    assert wait_end(second)[0] == 0
    assert re.search(r"^IdleTime=45$", ini.read_text(encoding="utf-8"), re.MULTILINE)


def test_gui_unanswered_confirmation_refuses_itself_after_thirty_seconds(gui_sandbox, desktop):
    # Thirty seconds of the program's clock pass in one real second.
    gui_sandbox.env["DRAVIK_TEST_CLOCK_SPEED"] = "30"
    first = gui_sandbox.start_first()
    replies = []

    def generate():
        replies.append(generate_key(gui_sandbox))

    asking = threading.Thread(target=generate, daemon=True)
    asking.start()
    wait_until(desktop.dialogs, 10, "the confirmation window")
    asking.join(timeout=20)

    assert replies, "no reply to the unanswered question"
    status, _, body = replies[0]
    assert (status, json.loads(body.decode("utf-8"))) == (
        401, {"code": "100", "text": "Пользователь отказал в доступе к ключам"})
    wait_until(lambda: not desktop.dialogs(), 5, "the window gone")
    assert gui_sandbox.run("exit")[0] == 0
    assert wait_end(first)[0] == 0


# Motif window manager hints: the word of flags, then the functions and the decorations.
MWM_HINTS_FUNCTIONS = 0x1
MWM_FUNC_ALL = 0x1
MWM_FUNC_MINIMIZE = 0x8
MWM_FUNC_MAXIMIZE = 0x10
MWM_DECOR_MINIMIZE = 0x20
MWM_DECOR_MAXIMIZE = 0x40


QUESTIONS = {
    "confirmation": lambda box: generate_key(box)[0],
    "domain question": lambda box: box.request("OPTIONS", "*", origin=UNTRUSTED_ORIGIN)[0],
}


@pytest.mark.parametrize("dialog", QUESTIONS)
def test_gui_question_offers_no_minimise_or_maximise_and_comes_back_when_minimised(
        gui_sandbox, desktop, dialog):
    first = gui_sandbox.start_first()
    answers = []

    def asking():
        try:
            answers.append(QUESTIONS[dialog](gui_sandbox))
        except Exception:  # the program's end closes the connection
            answers.append("closed")

    threading.Thread(target=asking, daemon=True).start()
    (window,) = wait_until(lambda: [w for w in desktop.dialogs() if desktop.on_screen(w)], 10,
                         "the " + dialog + " on the screen")

    # The window manager is asked for a title bar with a close box only.
    flags, functions, decorations = (
        int(v, 16) for v in desktop.window_property(window, "_MOTIF_WM_HINTS").split(", ")[:3])
    assert flags & MWM_HINTS_FUNCTIONS and not functions & MWM_FUNC_ALL
    assert not functions & (MWM_FUNC_MINIMIZE | MWM_FUNC_MAXIMIZE)
    assert not decorations & (MWM_DECOR_MINIMIZE | MWM_DECOR_MAXIMIZE)
    allowed = desktop.window_property(window, "_NET_WM_ALLOWED_ACTIONS")
    assert "_NET_WM_ACTION_CLOSE" in allowed and "MAXIMIZE" not in allowed
    # Openbox offers minimising whatever a window asks; the question comes back from it.
    spy = subprocess.Popen(["xprop", "-spy", "-id", str(window), "WM_STATE"], env=desktop.env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        while "window state:" not in spy.stdout.readline():  # the state as first read
            assert spy.poll() is None
        desktop.tool("xdotool", "windowminimize", str(window))
        time.sleep(0.5)
        wait_until(lambda: desktop.on_screen(window), 5, "the " + dialog + " back on the screen")
        time.sleep(1)
        assert desktop.on_screen(window)
    finally:
        spy.terminate()
    # Its changes since: back so soon, it may read Normal each time.
    assert "window state:" in spy.communicate(timeout=5)[0], "never minimised"
    assert not answers, "the question was answered by its minimising"

    assert gui_sandbox.run("exit")[0] == 0
    assert wait_end(first)[0] == 0
