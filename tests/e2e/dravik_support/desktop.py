"""A virtual X display with a window manager and a tray host, for the tests of the program's
window and tray icon; tests that need one are skipped where those programs are missing."""

import os
import re
import shutil
import struct
import subprocess
import time

import pytest

from dravik_support.program import wait_until

TOOLS = ("Xvfb", "openbox", "trayer", "xdotool", "xwininfo", "xwd", "wmctrl", "xprop")
# The mark of the modules whose tests need the display.
needs_desktop = pytest.mark.skipif(any(shutil.which(t) is None for t in TOOLS),
                                   reason="needs " + ", ".join(TOOLS))


class Desktop:
    """A virtual display with a window manager and a tray host in the top right corner."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.processes = [subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        os.close(write_end)
        with os.fdopen(read_end) as reader:
            number = reader.readline().strip()
        if not number:
            self.stop()
            pytest.fail("Xvfb did not start")
        self.display = ":" + number
        self.env = dict(os.environ, DISPLAY=self.display)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.spawn(["openbox"])
        wait_until(lambda: b"window id" in self.tool("xprop", "-root",
                                                   "_NET_SUPPORTING_WM_CHECK").stdout,
                 10, "the window manager")
        self.spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                    "--width", "120", "--height", "24"])
        wait_until(lambda: self.search("--classname", "trayer"), 10, "the tray host")

    def spawn(self, command):
        self.processes.append(subprocess.Popen(
            command, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def tool(self, *command):
        return subprocess.run(command, env=self.env, capture_output=True, timeout=10)

    def search(self, *criteria):
        found = self.tool("xdotool", "search", *criteria)
        return [int(w) for w in found.stdout.split()]

    def info(self, window):
        text = self.tool("xwininfo", "-id", str(window)).stdout.decode(errors="replace")
        viewable = "Map State: IsViewable" in text
        width = int(re.search(r"Width: (\d+)", text).group(1)) if "Width:" in text else 0
        height = int(re.search(r"Height: (\d+)", text).group(1)) if "Height:" in text else 0
        return viewable, width, height

    def program_windows(self):
        """The program's viewable windows as (id, width, height)."""
        shown = []
        for window in self.search("--classname", "DravikPluginHost"):
            viewable, width, height = self.info(window)
            if viewable:
                shown.append((window, width, height))
        return shown

    def main_window_shown(self):
        return any(w == 300 and h == 400 for _, w, h in self.program_windows())

    def tray_icon(self):
        """The window of the program's tray icon while it is in the tray, else None."""
        for window, width, height in self.program_windows():
            if 1 < width <= 64 and 1 < height <= 64:
                return window
        return None

    def dialogs(self):
        return [w for w, width, height in self.program_windows()
                if (width, height) != (300, 400) and width > 64]

    def image(self, window):
        """A window's pixels as rows of (r, g, b)."""
        data = self.tool("xwd", "-silent", "-id", str(window)).stdout
        if len(data) < 100:
            return []  # not captured (a loaded machine): no pixels yet
        header = struct.unpack(">25I", data[:100])
        header_size, width, height = header[0], header[4], header[5]
        byte_order, bits_per_pixel, bytes_per_line = header[7], header[11], header[12]
        colours = header[19]
        assert bits_per_pixel == 32
        pixels = data[header_size + 12 * colours:]
        rows = []
        for y in range(height):
            row = pixels[y * bytes_per_line:(y * bytes_per_line) + 4 * width]
            rows.append([(row[4 * x + 2], row[4 * x + 1], row[4 * x]) if byte_order == 0
                         else (row[4 * x + 1], row[4 * x + 2], row[4 * x + 3])
                         for x in range(width)])
        return rows

    def red_share(self, window):
        """The share of clearly red pixels in a window's image."""
        rows = self.image(window)
        if not rows or not rows[0]:
            return 0.0
        red = sum(1 for row in rows for r, g, b in row if r > 170 and g < 90 and b < 90)
        return red / float(len(rows) * len(rows[0]))

    def windows_on_screen(self):
        """The program's viewable windows other than its tray icon."""
        return [w for w, width, height in self.program_windows() if width > 64 or height > 64]

    def colours(self, window):
        """The number of distinct colours in a window's image: an unpainted window has one."""
        return len({pixel for row in self.image(window) for pixel in row})

    def minimise_button(self, window):
        """The centre of the minimise button on the title bar of the window's frame: openbox's
        default theme puts it third from the right, before the maximise and close buttons."""
        tree = self.tool("xwininfo", "-tree", "-id", str(window)).stdout.decode()
        frame = re.search(r"Parent window id: (0x[0-9a-f]+)", tree).group(1)
        text = self.tool("xwininfo", "-id", frame).stdout.decode()
        x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", text).group(1))
        y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", text).group(1))
        width = int(re.search(r"Width: (\d+)", text).group(1))
        return x + width - 44, y + 11

    def window_property(self, window, name):
        """A window property's value as xprop writes it, or "" when the window has none."""
        text = self.tool("xprop", "-notype", "-id", str(window), name).stdout.decode()
        _, equals, value = text.partition(" = ")
        if equals:
            return value.strip()
        _, colon, value = text.partition(":")
        return value.strip() if colon and "not found" not in value else ""

    def on_screen(self, window):
        """Whether a window is mapped, in the normal state and not hidden by the window
        manager."""
        return (self.info(window)[0]
                and "Normal" in self.window_property(window, "WM_STATE")
                and "_NET_WM_STATE_HIDDEN" not in self.window_property(window, "_NET_WM_STATE"))

    def click(self, x, y, window=None):
        where = ["--window", str(window)] if window else []
        self.tool("xdotool", "mousemove", *where, str(x), str(y), "click", "1")

    def main_window(self):
        for window, width, height in self.program_windows():
            if (width, height) == (300, 400):
                return window
        return None

    def tabs_key_changes_window(self):
        """Whether Ctrl+Alt+D changes the shown window's image (it shows hidden tabs)."""
        window = self.main_window()
        self.tool("xdotool", "windowactivate", "--sync", str(window))
        time.sleep(0.3)
        before = self.image(window)
        self.tool("xdotool", "key", "ctrl+alt+d")
        time.sleep(0.5)
        after = self.image(window)
        changed = sum(1 for a, b in zip(before, after) for p, q in zip(a, b) if p != q)
        return changed > 0.02 * len(before) * len(before[0])

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
        for process in reversed(self.processes):
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
