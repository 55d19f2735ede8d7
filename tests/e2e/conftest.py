"""The fixtures the black-box test modules share; their helpers are in dravik_support."""

import pytest

from dravik_support.connections import without_log
from dravik_support.desktop import Desktop
from dravik_support.program import Sandbox, program_for


@pytest.fixture
def program(request):
    """The built program this test runs: DRAVIK_PROGRAM, else build/opt's for a test marked
    "optimised" and build/test's for the others; the test fails when it is missing."""
    return program_for(request.node)


@pytest.fixture
def sandbox(tmp_path, program):
    box = Sandbox(tmp_path, program)
    yield box
    box.stop_all()


@pytest.fixture
def quiet_sandbox(tmp_path, program):
    box = Sandbox(tmp_path, program)
    without_log(box)
    yield box
    box.stop_all()


@pytest.fixture
def desktop():
    screen = Desktop()
    yield screen
    screen.stop()


@pytest.fixture
def gui_sandbox(tmp_path, program, desktop):
    box = Sandbox(tmp_path, program)
    del box.env["DRAVIK_HEADLESS"]
    box.env["DISPLAY"] = desktop.display
    yield box
    box.stop_all()
