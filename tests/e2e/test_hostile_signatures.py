"""Black-box tests of the check route with hostile signatures, in the headless program of the
test-hook build: a valid RSA signature made here with the openssl command line, then changed
where its signature value does not reach (the list of digest algorithms, the encapsulated
content type, the algorithm identifiers, the certificates) or cut and padded.

In the sanitizer build the program runs with LeakSanitizer on: a clean stop after the
malformed signatures must end with status 0 and no leak report."""

import base64
import time

from dravik_support.der import der_elements, tlv
from dravik_support.program import wait_end
from dravik_support.signing import call, certify, make_ca, openssl

CONTENT = b"Payment order 42: 1000.00 RUB"
SUCCESS = {"error": {"code": 0, "text": "success"}, "data": ""}
ALIVE_TIMEOUT_S = 5.0

SHA256 = bytes.fromhex("300b0609608648016503040201")  # AlgorithmIdentifier of SHA-256
UNKNOWN_DIGEST = bytes.fromhex("300b060960864801650304027f")  # 2.16.840.1.101.3.4.2.127
ID_DATA = bytes.fromhex("06092a864886f70d010701")
ID_CT_TST_INFO = bytes.fromhex("060b2a864886f70d0109100104")


def signed_data_fields(signature):
    """The encodings of the fields of the signature's SignedData."""
    [(_, _, content_info)] = der_elements(signature)
    _, (_, _, explicit) = der_elements(content_info)
    [(_, _, signed_data)] = der_elements(explicit)
    return [encoding for _, encoding, _ in der_elements(signed_data)]


def with_fields(signature, fields):
    """The signature with its SignedData made of `fields` (encodings, in order)."""
    content_info = der_elements(der_elements(signature)[0][2])
    signed_data = tlv(0x30, b"".join(fields))
    return tlv(0x30, content_info[0][1] + tlv(0xA0, signed_data))


def with_digest_algorithms(signature, count):
    """The signature whose digestAlgorithms repeat SHA-256 `count` times."""
    fields = signed_data_fields(signature)
    fields[1] = tlv(0x31, SHA256 * count)
    return with_fields(signature, fields)


def with_signer_field(signature, index, field):
    """The signature whose one signer has `field` as its field number `index`."""
    fields = signed_data_fields(signature)
    [(_, _, signer_info)] = der_elements(der_elements(fields[-1])[0][2])
    signer_fields = [encoding for _, encoding, _ in der_elements(signer_info)]
    signer_fields[index] = field
    fields[-1] = tlv(0x31, tlv(0x30, b"".join(signer_fields)))
    return with_fields(signature, fields)


def with_content_type(signature, content_type):
    """The signature whose encapsulated content type is `content_type` (an OID's encoding),
    which nothing signed covers: only the signed content-type attribute names it."""
    fields = signed_data_fields(signature)
    fields[2] = tlv(0x30, content_type)
    return with_fields(signature, fields)


def signer(box):
    """A test CA and a detached RSA signature of CONTENT by a certificate it issued; gives the
    CA's PEM text and the signature's DER."""
    folder = box.root
    ca, ca_key = make_ca(folder)
    key, cert = folder / "signer.key", folder / "signer.pem"
    request = openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                      "-subj", "/CN=Hostile signer").stdout
    cert.write_text("-----BEGIN CERTIFICATE-----\n"
                    + certify(folder, ca, ca_key, request.decode("ascii"))
                    + "\n-----END CERTIFICATE-----\n")
    content = folder / "content.bin"
    content.write_bytes(CONTENT)
    signature = openssl("cms", "-sign", "-binary", "-md", "sha256", "-in", str(content),
                        "-signer", str(cert), "-inkey", str(key), "-outform", "DER").stdout
    assert SHA256 in signature and ID_DATA in signature
    return ca.read_text(), signature


def check(box, ca, signature):
    return call(box, "check", {
        "providerInfo": {}, "certificate": "", "data": [base64.b64encode(CONTENT).decode()],
        "CRLs": [], "certificatesCA": [ca],
        "signedData": [{"signType": "CAdES_BES", "data": base64.b64encode(signature).decode()}],
        "checkFlags": ""})


def verdict_code(reply):
    """The library's code in a refusal of the check route ("Подпись не верна [61] (...)")."""
    status, body = reply
    assert status == 200, body
    assert body.get("code") == "200", body
    return body["text"].split("[", 1)[1].split("]", 1)[0]


def test_check_digest_algorithms_repeated_60000_times_answers_61_and_serves_on(sandbox):
    ca, signature = signer(sandbox)
    process = sandbox.start_first()
    hostile = with_digest_algorithms(signature, 60000)
    assert len(hostile) > 750_000

    began = time.monotonic()
    reply = check(sandbox, ca, hostile)
    elapsed = time.monotonic() - began

    assert verdict_code(reply) == "61"
    assert elapsed < ALIVE_TIMEOUT_S
    assert process.poll() is None
    assert check(sandbox, ca, signature) == (200, SUCCESS)


def test_check_content_type_other_than_the_signed_attribute_answers_60(sandbox):
    ca, signature = signer(sandbox)
    sandbox.start_first()

    assert check(sandbox, ca, with_content_type(signature, ID_DATA)) == (200, SUCCESS)
    assert verdict_code(check(sandbox, ca, with_content_type(signature, ID_CT_TST_INFO))) == "60"


def test_check_malformed_signatures_answer_their_verdicts_and_the_stop_leaks_nothing(sandbox):
    ca, signature = signer(sandbox)
    first = sandbox.start_first()
    fields = signed_data_fields(signature)
    cases = [
        ("cut short", signature[:-1], "61"),
        ("a byte after it", signature + b"x", "61"),
        ("no DER at all", b"not a signature", "61"),
        ("no signer", with_fields(signature, fields[:-1] + [tlv(0x31, b"")]), "61"),
        ("certificates that cannot be read",
         with_fields(signature, fields[:3] + [tlv(0xA0, b"\x30\x03\x02\x01\x01")] + fields[-1:]),
         "61"),
        ("nested 100000 deep",
         with_fields(signature, fields[:1] + [tlv(0x31, b"\x30\x80" * 100000 + bytes(200000))]
                     + fields[2:]), "61"),
        ("an unknown digest algorithm listed",
         with_fields(signature, fields[:1] + [tlv(0x31, SHA256 + UNKNOWN_DIGEST)] + fields[2:]),
         "60"),
        ("the signer's digest algorithm unknown", with_signer_field(signature, 2, UNKNOWN_DIGEST),
         "60"),
    ]

    verdicts = [(name, verdict_code(check(sandbox, ca, hostile))) for name, hostile, _ in cases]

    assert verdicts == [(name, code) for name, _, code in cases]
    assert sandbox.run("exit")[0] == 0
    status, output = wait_end(first)
    assert "LeakSanitizer" not in output, output
    assert status == 0, output
