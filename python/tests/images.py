"""Small images built byte by byte for the tests: JPEG and PNG with or
without metadata, damaged ones, and a JPEG whose C2PA manifest hides behind
16 MiB of comments."""
import struct
import zlib


def segment(code, payload):
    return bytes([0xFF, code]) + struct.pack(">H", len(payload) + 2) + payload


def exif_orientation(value=6):
    tiff = b"MM\x00\x2a\x00\x00\x00\x08" + b"\x00\x01" + struct.pack(">HHIHH", 0x0112, 3, 1, value, 0) + b"\x00" * 4
    return segment(0xE1, b"Exif\x00\x00" + tiff)


def jpeg_image():
    """Tables, frame and scan of an 8x8 grey picture, then EOI."""
    dqt = segment(0xDB, b"\x00" + b"\x01" * 64)
    sof = segment(0xC0, bytes([8, 0, 8, 0, 8, 1, 1, 0x11, 0]))
    dht = segment(0xC4, b"\x00\x01" + b"\x00" * 16)
    sos = segment(0xDA, bytes([1, 1, 0, 0, 0x3F, 0]))
    return dqt + sof + dht + sos + bytes([0x12, 0x34, 0xFF, 0x00, 0x56]) + b"\xFF\xD9"


def jpeg(comment=None, exif=False):
    out = b"\xFF\xD8"
    if exif:
        out += exif_orientation()
    if comment is not None:
        out += segment(0xFE, comment.encode())
    return out + jpeg_image()


def chunk(kind, data):
    body = kind.encode() + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(text=None):
    out = b"\x89PNG\r\n\x1a\n" + chunk("IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0))
    if text is not None:
        out += chunk("tEXt", b"Comment\x00" + text.encode())
    return out + chunk("IDAT", zlib.compress(b"\x00\x80")) + chunk("IEND", b"")


def _box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind.encode() + payload


def _superbox(kind, label, children=()):
    uuid = kind.encode() + bytes([0x00, 0x11, 0x00, 0x10, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])
    description = _box("jumd", uuid + b"\x03" + label.encode() + b"\x00")
    return _box("jumb", description + b"".join(children))


def manifest_store():
    cbor = _box("cbor", b"\xA0")
    assertions = _superbox("c2as", "c2pa.assertions",
                           [_superbox("cbor", "c2pa.actions.v2", [cbor]), _superbox("cbor", "c2pa.hash.data", [cbor])])
    manifest = _superbox("c2ma", "urn:c2pa:3f1c7e0a-0000-4000-8000-000000000001",
                         [assertions, _superbox("c2cl", "c2pa.claim.v2", [cbor]),
                          _superbox("c2cs", "c2pa.signature", [cbor])])
    return _superbox("c2pa", "c2pa", [manifest])


def jpeg_manifest_behind_comments():
    """Comments fill the C2PA reader's 16 MiB window ahead of a manifest:
    cleaning drops them and brings the manifest into view, so the output
    would still carry it."""
    store = manifest_store()
    packet = b"JP" + struct.pack(">HI", 1, 1) + store[:8] + store[8:]
    comment = segment(0xFE, b"x" * 65533)
    filler = comment * ((16 << 20) // len(comment) + 1)
    return b"\xFF\xD8" + filler + segment(0xEB, packet) + jpeg_image()
