"""Black-box test of the desktop install: the build under test installed by its install rules and
tools/install.sh into a private home and prefix, its desktop entries checked, the installed
program started as its desktop entry starts it, and everything removed again."""

import os
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

from dravik_support.api import SUCCESS_PREFIX, project_version
from dravik_support.program import Sandbox, build_of, http_connection, wait_end

INSTALL_SCRIPT = Path(__file__).resolve().parents[2] / "tools" / "install.sh"
INSTALL_TIMEOUT_S = 300


def desktop_exec(entry):
    """The argument list of a desktop entry's Exec key, unescaped as a launcher does."""
    for line in entry.read_text(encoding="utf-8").splitlines():
        if line.startswith("Exec="):
            value = line[len("Exec="):].replace("\\\\", "\\")
            return [argument.replace("%%", "%") for argument in shlex.split(value)]
    pytest.fail(f"no Exec key in {entry}")


def files_below(folder):
    return sorted(str(path) for path in folder.rglob("*") if not path.is_dir() or path.is_symlink())


def get_version(port, tls):
    connection = http_connection(port, tls)
    try:
        connection.request("GET", "/api/v1/version", headers={"Origin": "http://dravik.localhost"})
        response = connection.getresponse()
        return response.status, response.read().decode("utf-8")
    finally:
        connection.close()


def test_installed_program_starts_from_its_desktop_entry_and_uninstall_removes_every_file(
        tmp_path, program):
    build = build_of(program)
    assert (build / "CMakeCache.txt").is_file(), f"{build} is not the build of {program}"
    validator = shutil.which("desktop-file-validate")
    assert validator, "desktop-file-validate is missing (Debian package desktop-file-utils)"

    # A prefix with a space and a percent sign, which the Exec line must quote and escape.
    place = tmp_path / "install"
    home = place / "home"
    prefix = place / "pre fix%"
    home.mkdir(parents=True)
    env = {k: v for k, v in os.environ.items()
           if k not in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR")}
    env.update(HOME=str(home), PREFIX=str(prefix), TMPDIR=str(tmp_path))

    def install_step(*arguments):
        done = subprocess.run([str(INSTALL_SCRIPT), *arguments], env=env, capture_output=True,
                              text=True, timeout=INSTALL_TIMEOUT_S)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout

    install_step("files", str(build))
    installed = files_below(place)
    entries = sorted((prefix / "share" / "applications").glob("*.desktop"))
    assert len(entries) == 1, installed
    autostart = home / ".config" / "autostart" / entries[0].name
    launcher = prefix / "bin" / "DravikPluginHost"
    for entry in (entries[0], autostart):
        checked = subprocess.run([validator, str(entry)], capture_output=True, text=True)
        assert checked.returncode == 0 and not checked.stdout.strip(), checked.stdout
        assert desktop_exec(entry) == [str(launcher)], entry
    icon_name = entries[0].name[:-len(".desktop")]
    assert (prefix / "share/icons/hicolor/48x48/apps" / f"{icon_name}.png").is_file(), installed

    # Started as the desktop starts it, with a private ini: the program and the plugin library
    # are the installed ones, and both listeners answer with the embedded TLS material.
    (tmp_path / "box").mkdir()
    box = Sandbox(tmp_path / "box", program)
    try:
        process = subprocess.Popen([str(launcher)], env=box.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        box.processes.append(process)
        box.wait_serving(process)
        assert os.readlink(f"/proc/{process.pid}/exe").startswith(str(prefix) + "/")
        plugins = {line.split(maxsplit=5)[-1] for line in
                   Path(f"/proc/{process.pid}/maps").read_text().splitlines()
                   if line.endswith("/npDravikPluginZRT.so")}
        assert plugins == {str(prefix / "lib" / "dravik" / "npDravikPluginZRT.so")}
        for port, tls in ((box.http_port, False), (box.https_port, True)):
            assert get_version(port, tls) == (200, f'{SUCCESS_PREFIX}"{project_version()}" }}')

        # The launcher's name is the program's: "exit" reaches the running instance.
        stop = subprocess.run([str(launcher), "exit"], env=box.env, capture_output=True,
                              timeout=30)
        assert stop.returncode == 0, stop.stdout
        assert wait_end(process)[0] == 0
    finally:
        box.stop_all()

    removed = install_step("uninstall")
    assert files_below(place) == [], removed
    for path in installed:
        assert path in removed, removed


def name_constrained_ca(folder, name):
    """A new CA certificate name-constrained to the server's host, as the build makes one."""
    key, certificate = folder / f"{name}.key", folder / f"{name}.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key), "-out",
                    str(certificate), "-days", "1", "-subj", f"/CN={name}",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "nameConstraints=critical,permitted;DNS:dravik.localhost"],
                   check=True, capture_output=True)
    return certificate


@pytest.mark.parametrize("trusted_before, cas, left_trusted", [
    pytest.param(False, ["first", "rebuilt"], False, id="added by the install, then rebuilt"),
    pytest.param(True, ["first"], True, id="trusted before the install"),
])
def test_uninstall_removes_the_ca_only_where_the_install_made_it_trusted(
        tmp_path, program, trusted_before, cas, left_trusted):
    home, prefix = tmp_path / "home", tmp_path / "prefix"
    home.mkdir()
    env = {k: v for k, v in os.environ.items()
           if k not in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR")}
    env.update(HOME=str(home), PREFIX=str(prefix), TMPDIR=str(tmp_path))
    files = {name: name_constrained_ca(tmp_path, name) for name in cas}
    database = f"sql:{home}/.pki/nssdb"

    def run(*command):
        done = subprocess.run(command, env=env, capture_output=True, text=True,
                              timeout=INSTALL_TIMEOUT_S)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout

    def trusted():
        return subprocess.run(["certutil", "-L", "-d", database, "-n",
                               "Dravik Local Signing Host CA"], env=env,
                              capture_output=True).returncode == 0

    if trusted_before:
        run(str(INSTALL_SCRIPT.parent / "trust-ca.sh"), str(files[cas[0]]))
    run(str(INSTALL_SCRIPT), "files", str(build_of(program)))
    # A reinstall trusts the CA of the build it installs, which a rebuild makes anew.
    for name in cas:
        run(str(INSTALL_SCRIPT), "trust", str(files[name]))
    assert trusted()

    run(str(INSTALL_SCRIPT), "uninstall")
    assert trusted() == left_trusted
