"""DER encodings taken apart and put together, for tests that change a signature or a
certificate where its signature does not reach."""


def der_elements(data):
    """The DER elements (tag, whole encoding, contents) that follow one another in `data`."""
    elements, at = [], 0
    while at < len(data):
        tag, length, start = data[at], data[at + 1], at + 2
        if length & 0x80:
            count = length & 0x7F
            length, start = int.from_bytes(data[start:start + count], "big"), start + count
        elements.append((tag, data[at:start + length], data[start:start + length]))
        at = start + length
    return elements


def tlv(tag, contents):
    """The DER element of the tag and contents."""
    length = len(contents)
    if length < 0x80:
        return bytes([tag, length]) + contents
    octets = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(octets)]) + octets + contents
