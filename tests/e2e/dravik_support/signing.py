"""The signing road's helpers: a test CA and its certificates made with the openssl command
line, a key store prepared for the plugin library, calls of the API's routes and the
confirmations the scripted presenter answered."""

import base64
import json
import subprocess
import textwrap

from dravik_support.api import exchange, transcript

REFUSED = {"code": "100", "text": "Пользователь отказал в доступе к ключам"}
SUCCESS = {"code": 0, "text": "success"}
CA_CN = "Dravik road test CA"
AUTH_HEADER = ("User Authorization Data. Certificate Info: SUBJECT {cn}, ISSUER {icn}, "
               "SERIALNUMBER {sn}. Unique authorization key: ")


def openssl(*args, **kwargs):
    return subprocess.run(["openssl", *args], check=True, capture_output=True, **kwargs)


def make_ca(folder):
    """A self-signed test CA; gives the paths of its certificate and key."""
    ca, key = folder / "ca.pem", folder / "ca.key"
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
            str(ca), "-days", "2", "-subj", f"/CN={CA_CN}")
    return ca, key


def certify(folder, ca, ca_key, request_pem, *options):
    """The CA's certificate for a PEM certificate request, as Base64 of its DER; the options
    go to `openssl x509` (an engine, a digest)."""
    csr, cert, ext = folder / "user.csr", folder / "user.pem", folder / "user.ext"
    csr.write_text(request_pem)
    ext.write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n")
    openssl("x509", *options, "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key),
            "-CAcreateserial", "-days", "2", "-extfile", str(ext), "-out", str(cert))
    der = openssl("x509", "-in", str(cert), "-outform", "DER").stdout
    return base64.b64encode(der).decode("ascii")


def pem(label, b64):
    body = "\n".join(textwrap.wrap(b64, 64))
    return f"-----BEGIN {label}-----\n{body}\n-----END {label}-----\n"


def prepared_store(box):
    """A key store with one container whose key has a certificate of a test CA; gives the
    certificate as Base64 of its DER."""
    container = box.root / "store" / "containers" / "prepared"
    container.mkdir(parents=True)
    ca, ca_key = make_ca(box.root)
    key = container / "key.pem"
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", str(key))
    key.chmod(0o600)
    request = openssl("req", "-new", "-key", str(key), "-subj", "/CN=Prepared").stdout
    cert = certify(box.root, ca, ca_key, request.decode("ascii"))
    (container / "cert.pem").write_text(pem("CERTIFICATE", cert))
    return cert


def call(box, route, body):
    status, _, reply = exchange(box, "POST", f"/api/v1/{route}", body=json.dumps(body).encode())
    return status, json.loads(reply.decode("utf-8")) if reply else None


def sign_in_one_step_and_in_session(box, cert, session, sign_type, lines):
    """The replies of signpreinit (with the sign type) and of sign in the session (with an
    empty one) for the same data lines; the signpreinit finds the session of the certificate."""
    status, pre = call(box, "signpreinit", {
        "keyInfo": {"X509data": cert}, "signType": sign_type, "data": lines})
    assert status == 200, pre
    assert pre["keySessID"] == session
    status, signed = call(box, "sign", {"keySessID": session, "signType": "", "data": lines})
    assert status == 200, signed
    return pre, signed


def confirmations(box):
    """(routine, question, answer) of each confirmation in the transcript."""
    lines = [line.split("\t") for line in transcript(box).splitlines()]
    return [(fields[1], fields[3], fields[-1]) for fields in lines if fields[0] == "confirm"]


def use_store(box):
    box.env["DRAVIK_KEYSTORE"] = str(box.root / "store")
