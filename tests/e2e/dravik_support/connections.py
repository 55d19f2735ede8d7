"""Helpers of the tests of the listeners under load: the program's memory as /proc shows it,
the version route, an ini without the log, and clients of large replies and bodies."""

import socket
from pathlib import Path

from dravik_support.program import TRUSTED_ORIGIN, http_connection, wait_until

MIB = 1024 * 1024
BODY_BOUND = 256 * MIB  # the bytes of requests in flight across connections
VERSION_COMMAND = (b'{ "ID" : "", "Plugin" : "RURazur", "Method" : "GetProperty", '
                   b'"Params" : [{ "Version" : "" }] }')


def status_field(pid, name):
    """A "Name:   value kB" line of /proc/<pid>/status, in bytes (or as a number)."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(name + ":"):
            parts = line.split()
            return int(parts[1]) * (1024 if parts[-1] == "kB" else 1)
    raise AssertionError(f"no {name} in /proc/{pid}/status")


def get_version(port, tls=False, timeout=10):
    connection = http_connection(port, tls, timeout)
    try:
        connection.request("GET", "/api/v1/version", headers={"Origin": TRUSTED_ORIGIN})
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


def post_version(port, timeout=10):
    """A trusted page's small POST (the plugin's version); its status, None when closed."""
    connection = http_connection(port, timeout=timeout)
    try:
        connection.request("POST", "/", body=VERSION_COMMAND, headers={"Origin": TRUSTED_ORIGIN})
        response = connection.getresponse()
        response.read()
        return response.status
    except OSError:
        return None
    finally:
        connection.close()


def without_log(box):
    """Rewrites the sandbox's ini without the log: large bodies would otherwise be logged."""
    ini = next((box.root / "config").rglob("DravikPluginHost.ini"))
    ini.write_text(f"[Server_HTTP]\nPort={box.http_port}\n"
                   f"[Server_HTTPS]\nPort={box.https_port}\n", encoding="utf-8")


def systeminfo_request(size):
    """A trusted page's systeminfo request whose reply echoes an address of `size` bytes: a
    large reply that needs no plugin call."""
    body = b'{ "ipAddress" : "' + b"1" * size + b'" }'
    return (b"POST /api/v1/systeminfo HTTP/1.0\r\nOrigin: " + TRUSTED_ORIGIN.encode() +
            b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


def reader_of(port, request):
    """A client that sent its request and reads its reply through a small receive buffer
    only when the test says so."""
    client = socket.socket()
    client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    client.settimeout(10)
    client.connect(("127.0.0.1", port))
    client.sendall(request)
    return client


def wait_until_read(port):
    """Waits until the program has read every byte sent on the connections to `port`."""
    hex_port = f"{port:04X}"

    def queued():
        for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
            fields = line.split()
            ends = (fields[1].split(":")[1], fields[2].split(":")[1])
            if hex_port in ends and fields[3] == "01":  # established
                yield sum(int(n, 16) for n in fields[4].split(":"))

    wait_until(lambda: not any(queued()), 30, "the bodies to be read")
