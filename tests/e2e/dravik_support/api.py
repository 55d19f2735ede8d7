"""Raw requests to the program's API and what the program records of them: the transcript of
the scripted presenter and the trusted domains of the ini."""

import configparser
import re
import socket

from dravik_support.program import ROOT, TRUSTED_ORIGIN, read_to_end

SUCCESS_PREFIX = '{ "error" : { "code" : 0, "text" : "success" }, "data" : '
REFUSED_BODY = '{ "code" : "3", "text" : "Передан недопустимый Origin" }'


def project_version():
    """The program's file version: the project's version in the top-level CMakeLists.txt."""
    top = ROOT / "CMakeLists.txt"
    match = re.search(r"project\(Dravik VERSION ([0-9.]+)", top.read_text(encoding="utf-8"))
    assert match, "no project version in CMakeLists.txt"
    return match.group(1)


def exchange(box, method, path, origin=TRUSTED_ORIGIN, body=b""):
    """One raw HTTP/1.0 request; gives the status, the header lines and the body as bytes."""
    lines = [f"{method} {path} HTTP/1.0", f"Content-Length: {len(body)}"]
    if origin is not None:
        lines.append(f"Origin: {origin}")
    request = ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8") + body
    with socket.create_connection(("127.0.0.1", box.http_port), timeout=10) as connection:
        connection.sendall(request)
        reply = read_to_end(connection)
    head, _, content = reply.partition(b"\r\n\r\n")
    status_line, *header_lines = head.split(b"\r\n")
    return int(status_line.split()[1]), header_lines, content


def transcript(box):
    path = box.root / "transcript.txt"
    return path.read_text(encoding="utf-8") if path.exists() else ""


def transcript_lines(box):
    return transcript(box).splitlines(keepends=True)


def ini_domains(box):
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    parser.read_string(box.ini.read_text(encoding="utf-8-sig"))
    return parser.get("Server", "Domains", fallback="")
