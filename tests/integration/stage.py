#!/usr/bin/env python3
"""Integration stage: real encoders and metadata writers make images, the built
quorlix cleans them, and independent tools judge the result.

For every generated image and every file of the shared corpus:
  clean    quorlix cleans it (or refuses it with a catalogue message, leaving nothing)
  meta     exiftool finds no metadata left but what is kept on purpose (KEEP_RULES)
  pixels   the decoded pictures of input and output are identical
  valid    the format's own tools accept the output
  info     quorlix -info -json on the output reports nothing left
  report   the clean report names what the input carried
  again    cleaning the output once more changes nothing
Generated images are also checked to carry what their writers were asked to
put in (gen), so that no case passes for want of metadata. Damaged inputs
(refused) must fail with the right message, exit code 1 and no file left.

Each check prints "ok NAME" or "FAIL NAME: reason"; the last line is
"integration: N passed, M failed". Only the standard library is used.
"""

import argparse
import base64
import fnmatch
import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import results
from results import fail, ok

# ---------------------------------------------------------------------------
# Results

leaks = 0
pixel_mismatches = 0


# No tool may hang the stage: a command that runs longer than this fails the
# check it serves.
TOOL_TIMEOUT = 120


def run(cmd, stdin=None, check=True):
    """Runs a command; returns (returncode, stdout bytes, stderr text)."""
    try:
        proc = subprocess.run([str(c) for c in cmd], input=stdin, capture_output=True, timeout=TOOL_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise RuntimeError(f"{Path(str(cmd[0])).name} ran longer than {TOOL_TIMEOUT} s") from None
    err = proc.stderr.decode("utf-8", "replace")
    if check and proc.returncode != 0:
        raise RuntimeError(f"{Path(str(cmd[0])).name} exited with {proc.returncode}: {err.strip()[:300]}")
    return proc.returncode, proc.stdout, err


# ---------------------------------------------------------------------------
# What exiftool may still find in a cleaned file.
#
# Every tag of the output is matched against these rules, first match wins.
# Its key is "family0:family1:tag" (exiftool -G0:1). Verdicts:
#   image  describes the picture or the file itself, not its author or history
#   kept   metadata that the cleaning keeps on purpose (the reason says why)
#   leak   metadata that the cleaning must remove
# A tag that matches no rule fails the check as unclassified, so a new kind of
# metadata is looked at by a person before it is accepted.

PNG_IMAGE_TAGS = {
    "ImageWidth", "ImageHeight", "BitDepth", "ColorType", "Compression", "Filter", "Interlace",
    "Palette", "Transparency", "Gamma", "WhitePointX", "WhitePointY", "RedX", "RedY", "GreenX",
    "GreenY", "BlueX", "BlueY", "SRGBRendering", "BackgroundColor", "SignificantBits",
}
WEBP_IMAGE_TAGS = {
    "ImageWidth", "ImageHeight", "VP8Version", "HorizontalScale", "VerticalScale", "WebP_Flags",
    "AlphaPreprocessing", "AlphaFiltering", "AlphaCompression", "BackgroundColor",
    "AnimationLoopCount", "Duration",
}

# (formats, "family0:family1" pattern, tag pattern or set, verdict, why)
KEEP_RULES = [
    ("*", "ExifTool:ExifTool", "*", "image", "exiftool's own version and warnings"),
    ("*", "File:System", "*", "image", "file system facts"),
    ("*", "Composite:Composite", "*", "image", "derived from the other tags"),
    ("*", "File:File", "Comment", "leak", "JPEG COM segment"),
    ("*", "File:File", "ExifByteOrder", "leak", "shown only when EXIF data is present"),
    ("*", "File:File", "CurrentIPTCDigest", "leak", "shown only when IPTC data is present"),
    ("*", "File:File", "*", "image", "file type, size and coding"),
    ("*", "EXIF:*", "*", "leak", "EXIF, GPS position, serial numbers, thumbnail"),
    ("*", "MakerNotes:*", "*", "leak", "camera maker notes inside EXIF"),
    ("*", "XMP:*", "*", "leak", "XMP packet"),
    ("*", "IPTC:*", "*", "leak", "IPTC datasets"),
    ("*", "Photoshop:*", "*", "leak", "Photoshop image resources"),
    ("*", "JUMBF:*", "*", "leak", "C2PA manifest store"),
    ("*", "C2PA:*", "*", "leak", "C2PA manifest store"),
    # JPEG
    ("jpeg", "ICC_Profile:*", "*", "kept", "APP2 ICC profile: keeps the colours right"),
    ("jpeg", "JFIF:JFXX", "*", "kept", "APP0 JFXX thumbnail: an APP0 segment, never looked into"),
    ("jpeg", "JFIF:JFIF", "*", "image", "JFIF header"),
    ("jpeg", "MPF:*", "*", "kept", "APP2 multi-picture index: APP2 without an EXIF or XMP identifier"),
    ("jpeg", "FlashPix:*", "*", "kept", "APP2 FlashPix data: APP2 without an EXIF or XMP identifier"),
    ("jpeg", "APP14:Adobe", "*", "image", "APP14 Adobe colour transform"),
    ("jpeg", "Ducky:*", "*", "kept", "APP12 Ducky: vendor segment without an EXIF or XMP identifier"),
    ("jpeg", "APP*:*", "*", "kept", "vendor APPn segment without an EXIF or XMP identifier"),
    ("jpeg", "Meta:*", "*", "kept", "APP3 Meta segment without an EXIF or XMP identifier"),
    # PNG: the PNG group holds both the image header and the text chunks
    ("png", "PNG:PNG", PNG_IMAGE_TAGS, "image", "IHDR, PLTE, tRNS, gAMA, cHRM, sRGB, bKGD, sBIT"),
    ("png", "PNG:PNG-pHYs", "*", "image", "pixel dimensions"),
    ("png", "PNG:PNG", "*", "leak", "tEXt, zTXt or iTXt keyword, tIME, or iCCP profile name"),
    ("png", "ICC_Profile:*", "*", "leak", "iCCP profile"),
    # WebP
    ("webp", "RIFF:RIFF", WEBP_IMAGE_TAGS, "image", "VP8, VP8L, VP8X, ALPH, ANIM headers"),
    ("webp", "RIFF:RIFF", "Unknown_*", "kept",
     "other chunk: not one of EXIF, XMP and ICCP (RIFF INFO text, a chunk named XMP plus a zero byte)"),
    ("webp", "ICC_Profile:*", "*", "leak", "ICCP chunk"),
]

# exiftool warnings that tell of metadata it saw but did not decode
WARNING_NOTES = [
    ("non-standard extended XMP", "APP1 extended XMP: its main XMP packet is gone, exiftool ignores it"),
]


def split_key(key):
    parts = key.split(":")
    if len(parts) == 1:
        return None
    g0 = parts[0]
    g1 = parts[1] if len(parts) >= 3 else g0
    return f"{g0}:{g1}", parts[-1]


def classify(fmt, key):
    """Returns (verdict, why) for one exiftool key of a file of the format."""
    split = split_key(key)
    if split is None:
        return "image", "source file name"
    group, tag = split
    for formats, gpat, tpat, verdict, why in KEEP_RULES:
        if formats != "*" and fmt not in formats.split():
            continue
        if not fnmatch.fnmatchcase(group, gpat):
            continue
        if isinstance(tpat, set):
            if tag not in tpat:
                continue
        elif not fnmatch.fnmatchcase(tag, tpat):
            continue
        return verdict, why
    return "unclassified", ""


def warnings_of(tags):
    return [v for k, v in tags.items() if k.startswith("ExifTool:") and "Warning" in k]


# ---------------------------------------------------------------------------
# Byte-level helpers for the formats (used to build fixtures and to describe
# what sits after the first scan of a JPEG)

STANDALONE = {0x01, 0xD8} | set(range(0xD0, 0xD8))


def jpeg_segments(data):
    """Header segments up to and including the first SOS: (offset, code, payload)."""
    out = []
    i = 2
    while i + 1 < len(data):
        if data[i] != 0xFF:
            break
        while i + 1 < len(data) and data[i + 1] == 0xFF:
            i += 1
        code = data[i + 1]
        if code == 0xD9:
            break
        if code in STANDALONE:
            i += 2
            continue
        length = int.from_bytes(data[i + 2:i + 4], "big")
        out.append((i, code, data[i + 4:i + 2 + length]))
        if code == 0xDA:
            break
        i += 2 + length
    return out


def jpeg_scan_markers(data, start):
    """Marker segments that stand after `start` (inside the image data, before EOI)."""
    found = []
    i = start
    while i + 1 < len(data):
        if data[i] != 0xFF:
            i += 1
            continue
        code = data[i + 1]
        if code == 0xD9:
            break
        if code == 0xFF:   # fill byte
            i += 1
            continue
        if code == 0x00 or 0xD0 <= code <= 0xD7:
            i += 2
            continue
        length = int.from_bytes(data[i + 2:i + 4], "big")
        found.append((i, code, data[i + 4:i + 2 + length]))
        i += 2 + length
    return found


EXIF_ID = b"Exif\0\0"
XMP_SIG = b"http://ns.adobe.com/xap/1.0/\0"
XMP_EXT_SIG = b"http://ns.adobe.com/xmp/extension/\0"


def describe_segment(code, payload):
    if code == 0xFE:
        return "COM"
    if 0xE0 <= code <= 0xEF:
        name = f"APP{code - 0xE0}"
        if payload.startswith(EXIF_ID):
            return name + " EXIF"
        if payload.startswith(XMP_SIG):
            return name + " XMP"
        if payload.startswith(XMP_EXT_SIG):
            return name + " extended-XMP"
        return name
    return None


def after_first_scan(data):
    """Metadata-like segments that stand after the first SOS of a JPEG."""
    segs = jpeg_segments(data)
    if not segs or segs[-1][1] != 0xDA:
        return []
    off, _, payload = segs[-1]
    start = off + 4 + len(payload)
    names = [describe_segment(c, p) for _, c, p in jpeg_scan_markers(data, start)]
    return [n for n in names if n]


def segment(code, payload):
    return bytes([0xFF, code]) + struct.pack(">H", len(payload) + 2) + payload


def png_chunk(ctype, body):
    return struct.pack(">I", len(body)) + ctype + body + struct.pack(">I", zlib.crc32(ctype + body))


def png_chunks(data):
    i = 8
    out = []
    while i + 12 <= len(data):
        length = int.from_bytes(data[i:i + 4], "big")
        out.append((i, data[i + 4:i + 8], 12 + length))
        i += 12 + length
    return out


def png_fix_crcs(data):
    out = bytearray(data[:8])
    for o, ctype, n in png_chunks(data):
        out += png_chunk(ctype, data[o + 8:o + n - 4])
    return bytes(out)


def webp_chunk(fourcc, body):
    return fourcc + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def webp_fix_size(data):
    return data[:4] + struct.pack("<I", len(data) - 8) + data[8:]


def det_bytes(n, seed=b"quorlix"):
    """Deterministic bytes that look random."""
    out = bytearray()
    block = seed
    while len(out) < n:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:n])


def make_icc():
    """A small but complete RGB display profile (v2), for every format's ICC slot."""
    def s15(x):
        return struct.pack(">i", int(round(x * 65536)))

    def xyz(x, y, z):
        return b"XYZ \0\0\0\0" + s15(x) + s15(y) + s15(z)

    def curv(gamma):
        return b"curv\0\0\0\0" + struct.pack(">IH", 1, int(gamma * 256)) + b"\0\0"

    def desc(text):
        a = text.encode() + b"\0"
        return b"desc\0\0\0\0" + struct.pack(">I", len(a)) + a + b"\0" * 8 + b"\0" * 3 + b"\0" * 67

    def text(t):
        return b"text\0\0\0\0" + t.encode() + b"\0"

    tags = [
        (b"desc", desc("Quorlix integration RGB")),
        (b"cprt", text("Jane Doe, private studio")),
        (b"wtpt", xyz(0.9642, 1.0, 0.8249)),
        (b"rXYZ", xyz(0.4361, 0.2225, 0.0139)),
        (b"gXYZ", xyz(0.3851, 0.7169, 0.0971)),
        (b"bXYZ", xyz(0.1431, 0.0606, 0.7141)),
        (b"rTRC", curv(2.2)), (b"gTRC", curv(2.2)), (b"bTRC", curv(2.2)),
    ]
    offset = 128 + 4 + 12 * len(tags)
    table = b""
    data = b""
    for sig, body in tags:
        while (offset + len(data)) % 4:
            data += b"\0"
        table += sig + struct.pack(">II", offset + len(data), len(body))
        data += body
    body = struct.pack(">I", len(tags)) + table + data
    header = (struct.pack(">I", 128 + len(body)) + b"none" + bytes([2, 0x10, 0, 0]) + b"mntr" + b"RGB "
              + b"XYZ " + struct.pack(">6H", 2024, 5, 6, 7, 8, 9) + b"acsp" + b"APPL" + b"\0" * 4
              + b"none" + b"\0" * 4 + b"\0" * 8 + b"\0" * 4 + s15(0.9642) + s15(1.0) + s15(0.8249)
              + b"none" + b"\0" * 16 + b"\0" * 28)
    assert len(header) == 128
    return header + body


# ---------------------------------------------------------------------------
# Image generation with real encoders and metadata writers

EXIF_ARGS = [
    "-EXIF:Make=QuorlixCam", "-EXIF:Model=QC-1", "-EXIF:SerialNumber=SN-0042-7731",
    "-EXIF:BodySerialNumber=BODY-558812", "-EXIF:LensSerialNumber=LENS-99120",
    "-EXIF:OwnerName=Jane Doe", "-EXIF:Artist=Jane Doe", "-EXIF:Copyright=Jane Doe",
    "-EXIF:DateTimeOriginal=2024:05:06 07:08:09", "-EXIF:UserComment=at home",
    "-EXIF:GPSLatitude=48.858370", "-EXIF:GPSLatitudeRef=N",
    "-EXIF:GPSLongitude=2.294481", "-EXIF:GPSLongitudeRef=E", "-EXIF:GPSAltitude=35",
    "-EXIF:GPSAltitudeRef=0", "-EXIF:Orientation#=6",
]
XMP_ARGS = [
    "-XMP-dc:Creator=Jane Doe", "-XMP-dc:Description=our flat, second floor",
    "-XMP-photoshop:City=Paris", "-XMP-exif:GPSLatitude=48.858370 N",
    "-XMP-exif:GPSLongitude=2.294481 E", "-XMP-xmpMM:DocumentID=xmp.did:4f1c2a",
]
IPTC_ARGS = ["-IPTC:By-line=Jane Doe", "-IPTC:City=Paris", "-IPTC:Keywords=family",
             "-IPTC:Caption-Abstract=birthday at home"]
PNG_TEXT_ARGS = ["-PNG:Comment=taken at home", "-PNG:Author=Jane Doe",
                 "-PNG:ModifyDate=2024:05:06 07:08:09"]


class Generator:
    def __init__(self, work, convert):
        self.dir = work / "gen"
        self.src = work / "src"
        self.dir.mkdir()
        self.src.mkdir()
        self.convert = convert
        self.icc = self.src / "profile.icc"
        self.icc.write_bytes(make_icc())

    def im(self, *args):
        run([self.convert, *args])

    def exiftool(self, path, *args):
        run(["exiftool", "-q", "-q", "-overwrite_original", *args, path])

    def base(self, name):
        """Base pictures shared by the cases, made once."""
        p = self.src / name
        if p.exists():
            return p
        noisy = ["-seed", "7", "-attenuate", "0.6", "+noise", "Gaussian"]
        if name == "rgb.ppm":
            self.im("-size", "96x64", "gradient:red-blue", *noisy, "-depth", "8", f"ppm:{p}")
        elif name == "thumb.jpg":
            t = self.src / "thumb.ppm"
            self.im("-size", "32x24", "gradient:yellow-navy", "-depth", "8", f"ppm:{t}")
            p.write_bytes(run(["cjpeg", "-quality", "70", t])[1])
        elif name == "rgb.png":
            self.im(self.base("rgb.ppm"), "-define", "png:exclude-chunks=date,time", f"PNG24:{p}")
        elif name == "rgba.png":
            self.im("-size", "96x64", "gradient:green-orange", *noisy, "(", "-size", "96x64",
                    "radial-gradient:white-black", ")", "-alpha", "off", "-compose", "CopyOpacity",
                    "-composite", "-define", "png:exclude-chunks=date,time", f"PNG32:{p}")
        elif name == "exif.bin":
            j = self.src / "exif-source.jpg"
            j.write_bytes(run(["cjpeg", self.base("rgb.ppm")])[1])
            self.exiftool(j, *EXIF_ARGS)
            p.write_bytes(run(["exiftool", "-b", "-EXIF", j])[1])
        elif name == "xmp.xml":
            j = self.src / "xmp-source.jpg"
            j.write_bytes(run(["cjpeg", self.base("rgb.ppm")])[1])
            self.exiftool(j, *XMP_ARGS)
            p.write_bytes(run(["exiftool", "-b", "-XMP", j])[1])
        elif name == "big.txt":
            p.write_bytes(b"data:image/jpeg;base64," + base64.b64encode(det_bytes(90000)))
        else:
            raise ValueError(name)
        return p

    def cjpeg(self, out, *opts):
        out.write_bytes(run(["cjpeg", *opts, self.base("rgb.ppm")])[1])

    # The cases: each writes its image to `out`.

    def jpeg_baseline_all(self, out):
        self.cjpeg(out, "-quality", "85")
        self.exiftool(out, *EXIF_ARGS, f"-ThumbnailImage<={self.base('thumb.jpg')}", *XMP_ARGS,
                      *IPTC_ARGS, "-Comment=taken at home", f"-ICC_Profile<={self.icc}")

    def jpeg_progressive_all(self, out):
        self.cjpeg(out, "-quality", "80", "-progressive")
        self.exiftool(out, *EXIF_ARGS, f"-ThumbnailImage<={self.base('thumb.jpg')}", *XMP_ARGS,
                      *IPTC_ARGS, "-Comment=taken at home", f"-ICC_Profile<={self.icc}")

    def jpeg_extended_xmp(self, out):
        # an XMP packet too large for one segment: exiftool moves the big
        # property into extended-XMP segments
        self.cjpeg(out, "-quality", "85")
        self.exiftool(out, *EXIF_ARGS, *XMP_ARGS, "-XMP-GImage:ImageMimeType=image/jpeg",
                      f"-XMP-GImage:ImageData<={self.base('big.txt')}")

    def jpeg_after_first_scan(self, out):
        # a progressive file whose comment and XMP stand between two scans
        self.cjpeg(out, "-quality", "80", "-progressive")
        self.exiftool(out, *EXIF_ARGS)
        data = out.read_bytes()
        off, _, payload = jpeg_segments(data)[-1]
        later = jpeg_scan_markers(data, off + 4 + len(payload))
        at = later[0][0]
        xmp = XMP_SIG + (b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf='
                         b'"http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description '
                         b'xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:creator><rdf:Seq>'
                         b'<rdf:li>Late Author</rdf:li></rdf:Seq></dc:creator></rdf:Description>'
                         b'</rdf:RDF></x:xmpmeta>')
        extra = segment(0xFE, b"comment between the scans") + segment(0xE1, xmp)
        out.write_bytes(data[:at] + extra + data[at:])

    def jpeg_thumbnail_between_scans(self, out):
        # a progressive file with an EXIF segment holding a JPEG thumbnail
        # (whose own FF D9 ends the thumbnail, not the file) between two scans
        self.cjpeg(out, "-quality", "80", "-progressive")
        self.exiftool(out, *EXIF_ARGS)
        carrier = self.dir / "thumb-carrier.jpg"
        self.cjpeg(carrier, "-quality", "85")
        self.exiftool(carrier, *EXIF_ARGS, f"-ThumbnailImage<={self.base('thumb.jpg')}")
        exif = [p for _, c, p in jpeg_segments(carrier.read_bytes()) if c == 0xE1 and p.startswith(EXIF_ID)]
        if not exif or b"\xff\xd9" not in exif[0]:
            raise RuntimeError("exiftool wrote no thumbnail into the EXIF segment")
        data = out.read_bytes()
        off, _, payload = jpeg_segments(data)[-1]
        at = jpeg_scan_markers(data, off + 4 + len(payload))[0][0]
        out.write_bytes(data[:at] + segment(0xE1, exif[0]) + data[at:])

    def jpeg_gray_restart(self, out):
        # restart markers every block: FF D0..D7 pairs throughout the scan
        self.cjpeg(out, "-quality", "90", "-grayscale", "-restart", "1B")
        self.exiftool(out, *EXIF_ARGS, "-Comment=taken at home")

    def jpeg_arithmetic_444(self, out):
        self.cjpeg(out, "-quality", "92", "-arithmetic", "-sample", "1x1")
        self.exiftool(out, *XMP_ARGS, *IPTC_ARGS)

    def jpeg_vendor_segments(self, out):
        # JFXX thumbnail in APP0, a Ducky APP12 with comment and copyright,
        # fill bytes before a dropped and before a kept segment
        self.cjpeg(out, "-quality", "85")
        self.exiftool(out, *EXIF_ARGS)
        data = out.read_bytes()
        segs = jpeg_segments(data)
        exif_at = next(o for o, c, p in segs if c == 0xE1 and p.startswith(EXIF_ID))
        dqt_at = next(o for o, c, p in segs if c == 0xDB)

        def ucs2(text):
            return struct.pack(">I", len(text)) + text.encode("utf-16-be")

        ducky = b"Ducky" + struct.pack(">HHI", 1, 4, 70)
        for tag, text in ((2, "made at home"), (3, "(c) Jane Doe")):
            value = ucs2(text)
            ducky += struct.pack(">HH", tag, len(value)) + value
        ducky += b"\0\0"
        jfxx = segment(0xE0, b"JFXX\0\x10" + self.base("thumb.jpg").read_bytes())
        out.write_bytes(data[:exif_at] + jfxx + segment(0xEC, ducky) + b"\xff\xff"
                        + data[exif_at:dqt_at] + b"\xff" + data[dqt_at:])

    def jpeg_imagemagick(self, out):
        # ImageMagick's own JPEG writer with a comment, 4:2:2 sampling
        self.im(self.base("rgb.ppm"), "-set", "comment", "written by ImageMagick at home", "-quality", "88",
                "-sampling-factor", "2x1", f"jpg:{out}")
        self.exiftool(out, *EXIF_ARGS, f"-ICC_Profile<={self.icc}")

    def png_rgb8_all(self, out):
        # ImageMagick writes gAMA, cHRM, bKGD, tIME and date tEXt chunks itself
        self.im(self.base("rgb.ppm"), f"PNG24:{out}")
        self.exiftool(out, "-api", "Compress=1", *EXIF_ARGS, *XMP_ARGS, *IPTC_ARGS, *PNG_TEXT_ARGS,
                      f"-ICC_Profile<={self.icc}")

    def png_palette_trns(self, out):
        self.im("-size", "40x30", "plasma:red-blue", "-seed", "3", "-colors", "12", "(", "+clone",
                "-alpha", "set", "-channel", "A", "-fx", "i<20?0:1", ")", "-delete", "0",
                f"PNG8:{out}")
        self.exiftool(out, *EXIF_ARGS)

    def png_gray_alpha8(self, out):
        self.im(self.base("rgba.png"), "-colorspace", "gray", "-depth", "8", "-define",
                "png:color-type=4", "-define", "png:exclude-chunks=date,time", f"PNG:{out}")
        self.exiftool(out, *EXIF_ARGS, *XMP_ARGS)

    def png_rgba16_interlaced(self, out):
        self.im(self.base("rgba.png"), "-depth", "16", "-interlace", "PNG", "-define",
                "png:exclude-chunks=date,time", f"PNG64:{out}")
        self.exiftool(out, *EXIF_ARGS, f"-ICC_Profile<={self.icc}")

    def png_gray1_netpbm(self, out):
        pbm = self.src / "checker.pbm"
        self.im("-size", "33x21", "pattern:checkerboard", "-monochrome", f"pbm:{pbm}")
        text = self.src / "text.txt"
        text.write_text("Title Our flat\nAuthor Jane Doe\nDescription 12 Rue Example, Paris\n")
        out.write_bytes(run(["pnmtopng", "-ztxt", text, "-modtime", "2024-05-06 07:08:09", pbm])[1])

    def png_chunks_after_idat(self, out):
        # metadata chunks behind the image data, and a private chunk that stays
        data = self.base("rgb.png").read_bytes()
        chunks = png_chunks(data)
        idat = next(o for o, t, n in chunks if t == b"IDAT")
        iend = next(o for o, t, n in chunks if t == b"IEND")
        exif = self.base("exif.bin").read_bytes()
        xmp = self.base("xmp.xml").read_bytes()
        late = (png_chunk(b"tEXt", b"Comment\0left behind the pixels")
                + png_chunk(b"eXIf", exif)
                + png_chunk(b"iTXt", b"XML:com.adobe.xmp\0\0\0\0\0" + xmp)
                + png_chunk(b"tIME", struct.pack(">HBBBBB", 2024, 5, 6, 7, 8, 9)))
        out.write_bytes(data[:idat] + png_chunk(b"prVt", b"private, kept") + data[idat:iend]
                        + late + data[iend:])

    def webp_lossy_webpmux(self, out):
        plain = self.src / "lossy.webp"
        run(["cwebp", "-quiet", "-q", "80", self.base("rgb.png"), "-o", plain])
        a, b = self.src / "lossy-exif.webp", self.src / "lossy-xmp.webp"
        run(["webpmux", "-set", "exif", self.base("exif.bin"), plain, "-o", a])
        run(["webpmux", "-set", "xmp", self.base("xmp.xml"), a, "-o", b])
        run(["webpmux", "-set", "icc", self.icc, b, "-o", out])

    def webp_lossless_exiftool(self, out):
        run(["cwebp", "-quiet", "-lossless", self.base("rgb.png"), "-o", out])
        self.exiftool(out, *EXIF_ARGS, *XMP_ARGS, f"-ICC_Profile<={self.icc}")

    def webp_from_jpeg_cwebp(self, out):
        # cwebp carries the metadata of its JPEG input over
        jpeg = self.src / "cwebp-source.jpg"
        self.cjpeg(jpeg, "-quality", "90")
        self.exiftool(jpeg, *EXIF_ARGS, *XMP_ARGS, f"-ICC_Profile<={self.icc}")
        run(["cwebp", "-quiet", "-metadata", "all", "-q", "75", jpeg, "-o", out])

    def webp_alpha(self, out):
        plain = self.src / "alpha.webp"
        run(["cwebp", "-quiet", "-q", "70", "-alpha_q", "90", self.base("rgba.png"), "-o", plain])
        run(["webpmux", "-set", "exif", self.base("exif.bin"), plain, "-o", out])

    def webp_animated(self, out):
        frames = []
        for n, gradient in enumerate(["gradient:red-blue", "gradient:blue-green", "gradient:green-red"]):
            f = self.src / f"frame{n}.png"
            self.im("-size", "48x32", gradient, "-seed", str(n), "-attenuate", "0.5", "+noise", "Gaussian",
                    "-define", "png:exclude-chunks=date,time", f"PNG24:{f}")
            frames.append(f)
        plain = self.src / "anim.webp"
        run(["img2webp", "-loop", "0", "-d", "120", "-lossy", "-q", "70", frames[0], "-lossless",
             frames[1], "-lossy", frames[2], "-o", plain])
        a = self.src / "anim-exif.webp"
        run(["webpmux", "-set", "exif", self.base("exif.bin"), plain, "-o", a])
        run(["webpmux", "-set", "xmp", self.base("xmp.xml"), a, "-o", out])

    def webp_other_chunks(self, out):
        # RIFF INFO-style text chunks and an XMP packet in a chunk named
        # "XMP" plus a zero byte: not metadata chunks, so they stay
        self.webp_lossy_webpmux(out)
        data = out.read_bytes()
        xmp = self.base("xmp.xml").read_bytes()
        extra = (webp_chunk(b"INAM", b"Our flat\0") + webp_chunk(b"IART", b"Jane Doe\0")
                 + webp_chunk(b"XMP\0", xmp + (b"" if len(xmp) % 2 else b" ")))
        out.write_bytes(webp_fix_size(data + extra))


# (name, format, builder, removed flags the clean must report,
#  exiftool groups the input must show: "family0:family1" or "family0:family1:tag" patterns)
CASES = [
    ("jpeg-baseline-all", "jpeg", Generator.jpeg_baseline_all, {"exif", "xmp", "iptc", "comments"},
     ["EXIF:GPS:*", "EXIF:ExifIFD:SerialNumber", "EXIF:IFD1:ThumbnailImage", "XMP:*", "IPTC:*",
      "File:File:CurrentIPTCDigest", "File:File:Comment", "ICC_Profile:*"]),
    ("jpeg-progressive-all", "jpeg", Generator.jpeg_progressive_all, {"exif", "xmp", "iptc", "comments"},
     ["EXIF:GPS:*", "EXIF:IFD1:ThumbnailImage", "XMP:*", "IPTC:*", "File:File:Comment",
      "ICC_Profile:*", "File:File:EncodingProcess"]),
    ("jpeg-extended-xmp", "jpeg", Generator.jpeg_extended_xmp, {"exif", "xmp"},
     ["EXIF:GPS:*", "XMP:XMP-xmpNote:HasExtendedXMP", "XMP:XMP-GImage:ImageData"]),
    ("jpeg-after-first-scan", "jpeg", Generator.jpeg_after_first_scan, {"exif"},
     ["EXIF:GPS:*"]),
    ("jpeg-thumbnail-between-scans", "jpeg", Generator.jpeg_thumbnail_between_scans, {"exif"},
     ["EXIF:GPS:*"]),
    ("jpeg-gray-restart", "jpeg", Generator.jpeg_gray_restart, {"exif", "comments"},
     ["EXIF:GPS:*", "File:File:Comment"]),
    ("jpeg-arithmetic-444", "jpeg", Generator.jpeg_arithmetic_444, {"xmp", "iptc"},
     ["XMP:*", "IPTC:*"]),
    ("jpeg-vendor-segments", "jpeg", Generator.jpeg_vendor_segments, {"exif"},
     ["EXIF:GPS:*", "JFIF:JFXX:*", "Ducky:*:Comment"]),
    ("jpeg-imagemagick", "jpeg", Generator.jpeg_imagemagick, {"exif", "comments"},
     ["EXIF:GPS:*", "File:File:Comment", "ICC_Profile:*"]),
    ("png-rgb8-all", "png", Generator.png_rgb8_all, {"exif", "xmp", "comments", "iccp"},
     ["EXIF:GPS:*", "XMP:*", "IPTC:*", "PNG:PNG:Comment", "PNG:PNG:Author", "PNG:PNG:ModifyDate",
      "ICC_Profile:*"]),
    ("png-palette-trns", "png", Generator.png_palette_trns, {"exif", "xmp", "comments"},
     ["EXIF:GPS:*", "PNG:PNG:Palette", "PNG:PNG:Transparency", "PNG:PNG:ModifyDate", "PNG:PNG:Datecreate"]),
    ("png-gray-alpha8", "png", Generator.png_gray_alpha8, {"exif", "xmp"},
     ["EXIF:GPS:*", "XMP:*"]),
    ("png-rgba16-interlaced", "png", Generator.png_rgba16_interlaced, {"exif", "iccp"},
     ["EXIF:GPS:*", "ICC_Profile:*"]),
    ("png-gray1-netpbm", "png", Generator.png_gray1_netpbm, {"xmp", "comments"},
     ["PNG:PNG:Title", "PNG:PNG:Author", "PNG:PNG:Description", "PNG:PNG:ModifyDate"]),
    ("png-chunks-after-idat", "png", Generator.png_chunks_after_idat, {"exif", "xmp", "comments"},
     ["EXIF:GPS:*", "XMP:*", "PNG:PNG:Comment"]),
    ("webp-lossy-webpmux", "webp", Generator.webp_lossy_webpmux, {"exif", "xmp", "iccp"},
     ["EXIF:GPS:*", "XMP:*", "ICC_Profile:*"]),
    ("webp-lossless-exiftool", "webp", Generator.webp_lossless_exiftool, {"exif", "xmp", "iccp"},
     ["EXIF:GPS:*", "XMP:*", "ICC_Profile:*"]),
    ("webp-from-jpeg-cwebp", "webp", Generator.webp_from_jpeg_cwebp, {"exif", "xmp", "iccp"},
     ["EXIF:GPS:*", "XMP:*", "ICC_Profile:*"]),
    ("webp-alpha", "webp", Generator.webp_alpha, {"exif"},
     ["EXIF:GPS:*", "RIFF:RIFF:AlphaCompression"]),
    ("webp-animated", "webp", Generator.webp_animated, {"exif", "xmp"},
     ["EXIF:GPS:*", "XMP:*", "RIFF:RIFF:AnimationLoopCount"]),
    ("webp-other-chunks", "webp", Generator.webp_other_chunks, {"exif", "xmp", "iccp"},
     ["EXIF:GPS:*", "XMP:*", "ICC_Profile:*", "RIFF:RIFF:Unknown_INAM", "RIFF:RIFF:Unknown_XMPx00"]),
]

EXT = {"jpeg": ".jpg", "png": ".png", "webp": ".webp"}

# ---------------------------------------------------------------------------
# Damaged inputs: (name, base case, how to damage it, expected message)


def cut_in_scan(data):
    """Cuts a JPEG inside its scan, at a byte that is not 0xFF."""
    off, _, payload = jpeg_segments(data)[-1]
    start = off + 4 + len(payload)
    at = (start + len(data)) // 2
    while data[at - 1] == 0xFF:
        at += 1
    return data[:at]


def cut_after_ff(data):
    """Cuts a JPEG right after a 0xFF that starts a stuffed pair in the scan."""
    off, _, payload = jpeg_segments(data)[-1]
    i = off + 4 + len(payload)
    while i + 1 < len(data):
        if data[i] != 0xFF:
            i += 1
        elif data[i + 1] == 0x00:
            return data[:i + 1]
        else:
            i += 2
    raise RuntimeError("no stuffed 0xFF in the scan")


def cut_in_exif(data):
    off = next(o for o, c, p in jpeg_segments(data) if c == 0xE1 and p.startswith(EXIF_ID))
    return data[:off + 40]


def header_only(data):
    off = next(o for o, c, p in jpeg_segments(data) if c == 0xDA)
    return data[:off]


def cut_in_idat(data):
    o, _, n = next(c for c in png_chunks(data) if c[1] == b"IDAT")
    return data[:o + n // 2]


def without_iend(data):
    return data[:-12]


def webp_cut(data):
    """Cuts a WebP file halfway into the payload of its last chunk."""
    i = last = 12
    while i + 8 <= len(data):
        last = i
        size = int.from_bytes(data[i + 4:i + 8], "little")
        i += 8 + size + size % 2
    size = int.from_bytes(data[last + 4:last + 8], "little")
    return data[:last + 8 + size // 2]


REFUSED = [
    ("jpeg-cut-in-scan", "jpeg-baseline-all", cut_in_scan, "unexpected EOF"),
    ("jpeg-cut-after-ff", "jpeg-baseline-all", cut_after_ff, "malformed image: truncated scan"),
    ("jpeg-cut-in-exif", "jpeg-baseline-all", cut_in_exif, "malformed image: invalid segment length"),
    ("jpeg-header-only", "jpeg-baseline-all", header_only, "malformed image: missing EOI"),
    ("jpeg-stray-byte-after-soi", "jpeg-baseline-all", lambda d: d[:2] + b"\0" + d[2:],
     "malformed image: expected marker at 2"),
    ("jpeg-progressive-cut", "jpeg-progressive-all", cut_in_scan, "unexpected EOF"),
    ("png-cut-in-idat", "png-rgb8-all", cut_in_idat, "malformed image: invalid PNG chunk length"),
    ("png-without-iend", "png-rgb8-all", without_iend, "malformed image: missing IHDR/IEND"),
    ("png-trailing-data", "png-rgb8-all", lambda d: d + b"trailing", "malformed image: trailing data after IEND"),
    ("webp-cut", "webp-lossy-webpmux", webp_cut, "malformed image: invalid WebP chunk length"),
    ("webp-stray-bytes", "webp-lossy-webpmux", lambda d: d + b"abc", "malformed image: truncated WebP chunk header"),
    ("garbage", None, lambda d: det_bytes(4096, b"garbage"), "unsupported image format: magic bytes not recognized"),
    ("empty", None, lambda d: b"", "malformed image: empty input"),
]

# Messages with which quorlix may refuse an input
CATALOGUE = [
    "malformed image: empty input",
    "unsupported image format: magic bytes not recognized",
    "input exceeds 536870912 bytes",
    re.compile(r"malformed image: expected marker at \d+"),
    "malformed image: truncated marker",
    "malformed image: truncated segment length",
    "malformed image: invalid segment length",
    "malformed image: truncated scan",
    "malformed image: missing EOI",
    "unexpected EOF",
    "malformed image: truncated PNG chunk",
    "malformed image: invalid PNG chunk length",
    "malformed image: invalid IHDR",
    "malformed image: IHDR must be first",
    "malformed image: invalid IEND",
    "malformed image: trailing data after IEND",
    "malformed image: missing IHDR/IEND",
    "malformed image: truncated WebP chunk header",
    "malformed image: invalid WebP chunk length",
    "privacy metadata remains after cleaning: C2PA detected but not removed",
]


def in_catalogue(message):
    for entry in CATALOGUE:
        if isinstance(entry, str) and message == entry:
            return True
        if not isinstance(entry, str) and entry.fullmatch(message):
            return True
    return False


# ---------------------------------------------------------------------------
# Subjects and checks


class Subject:
    def __init__(self, name, fmt, path, expect_removed=None, wants=None, expect_error=None):
        self.name = name
        self.fmt = fmt
        self.path = path
        self.expect_removed = expect_removed
        self.wants = wants or []
        self.expect_error = expect_error   # None: must clean; "": any catalogue message; else exact
        self.out = None
        self.report = None


def sniff(data):
    if data[:2] == b"\xff\xd8":
        return "jpeg"
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return "png"
    if data[:4] == b"RIFF" and data[8:12] == b"WEBP":
        return "webp"
    return "other"


def corpus_expectations(corpus):
    """The corpus README's 'expected' column, when it is there: file -> "" (ok) or message."""
    readme = corpus / "README.md"
    expected = {}
    if not readme.is_file():
        return expected
    for line in readme.read_text(errors="replace").splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or not cells[0].startswith("`"):
            continue
        last = cells[-1]
        if last == "ok":
            expected[cells[0].strip("`")] = None
        elif last.startswith("error: "):
            expected[cells[0].strip("`")] = last[len("error: "):]
    return expected


def decode(fmt, path, work):
    """Decoded pixels with no colour management or gamma: a list of byte strings
    (one per frame of an animation)."""
    if fmt == "jpeg":
        # djpeg exits with 2 after warnings about damaged data; what it decoded
        # is still compared
        rc, out, err = run(["djpeg", "-pnm", path], check=False)
        if rc not in (0, 2) or not out:
            raise RuntimeError(f"djpeg exited with {rc}: {err.strip()[:300]}")
        return [out]
    if fmt == "png":
        rc, out, err = run(["pngtopam", "-alphapam", path], check=False)
        if rc != 0 and "CRC error" in err:
            # CRCs are copied, never checked or mended by the cleaning: decode
            # a copy whose CRCs are recomputed
            fixed = work / "crc-fixed.png"
            fixed.write_bytes(png_fix_crcs(Path(path).read_bytes()))
            rc, out, err = run(["pngtopam", "-alphapam", fixed], check=False)
        if rc != 0:
            raise RuntimeError(f"pngtopam exited with {rc}: {err.strip()[:300]}")
        return [out]
    info = run(["webpmux", "-info", path])[1].decode()
    m = re.search(r"Number of frames:\s*(\d+)", info)
    if not m:
        return [run(["dwebp", "-quiet", "-pam", path, "-o", "-"])[1]]
    frames = []
    frame = work / "frame.webp"
    for n in range(1, int(m.group(1)) + 1):
        run(["webpmux", "-get", "frame", str(n), path, "-o", frame])
        frames.append(run(["dwebp", "-quiet", "-pam", frame, "-o", "-"])[1])
    # the frame table (offsets, durations, blending) must match too
    table = [l for l in info.splitlines() if re.match(r"\s*\d+:", l)]
    frames.append("\n".join(table).encode())
    return frames


def validate(fmt, path):
    """Returns None when the format's tools accept the file, else the complaint."""
    problems = []
    if fmt == "jpeg":
        rc, _, err = run(["djpeg", "-pnm", path], check=False)
        if rc != 0 or err.strip():
            problems.append(f"djpeg exit {rc}: {err.strip()}")
        data = Path(path).read_bytes()
        if not data.endswith(b"\xff\xd9"):
            problems.append("does not end with EOI")
    elif fmt == "png":
        rc, out, err = run(["pngcheck", "-q", path], check=False)
        if rc != 0:
            problems.append(f"pngcheck: {(out.decode(errors='replace') + err).strip()}")
    else:
        rc, out, err = run(["webpmux", "-info", path], check=False)
        animated = "Number of frames" in out.decode(errors="replace")
        if rc != 0:
            problems.append(f"webpmux -info exit {rc}: {(out.decode(errors='replace') + err).strip()}")
        rc, out, err = run(["webpinfo", "-quiet", path], check=False)
        if rc != 0:
            problems.append(f"webpinfo exit {rc}: {(out.decode(errors='replace') + err).strip()}")
        if not animated:
            rc, _, err = run(["dwebp", "-quiet", "-pam", path, "-o", "/dev/null"], check=False)
            if rc != 0:
                problems.append(f"dwebp exit {rc}: {err.strip()}")
    return "; ".join(problems) or None


def exiftool_json(paths):
    """exiftool -j -G0:1 -a -u over many files at once: path -> tags."""
    result = {}
    if not paths:
        return result
    for i in range(0, len(paths), 60):
        batch = paths[i:i + 60]
        _, out, _ = run(["exiftool", "-j", "-G0:1", "-a", "-u", "-charset", "filename=utf8", *batch],
                        check=False)
        for entry in json.loads(out.decode("utf-8", "replace") or "[]"):
            result[os.path.realpath(entry["SourceFile"])] = entry
    return result


def matches(tags, pattern):
    """True when a tag key "g0:g1:tag" matches a pattern "g0:g1" or "g0:g1:tag"."""
    for key in tags:
        split = split_key(key)
        if split is None:
            continue
        group, tag = split
        if pattern.count(":") == 1:
            if fnmatch.fnmatchcase(group, pattern):
                return True
        elif fnmatch.fnmatchcase(f"{group}:{tag}", pattern):
            return True
    return False


def implied_flags(fmt, tags):
    """What the clean report must say was removed, from what exiftool saw in the
    input: a list of (what exiftool saw, flags of which one must be true)."""
    needs = []
    has = lambda p: matches(tags, p)
    if fmt == "jpeg":
        rules = [("EXIF", "EXIF:*", {"exif"}), ("XMP", "XMP:*", {"xmp"}), ("IPTC", "IPTC:*", {"iptc"}),
                 ("Photoshop", "Photoshop:*", {"iptc"}), ("comment", "File:File:Comment", {"comments"}),
                 ("C2PA", "JUMBF:*", {"c2pa"})]
    elif fmt == "png":
        # EXIF and IPTC may also sit in text chunks ("Raw profile type ...")
        rules = [("EXIF", "EXIF:*", {"exif", "xmp"}), ("XMP", "XMP:*", {"xmp"}),
                 ("IPTC", "IPTC:*", {"xmp"}), ("tIME", "PNG:PNG:ModifyDate", {"comments"}),
                 ("ICC", "ICC_Profile:*", {"iccp"}), ("C2PA", "JUMBF:*", {"c2pa"})]
    else:
        rules = [("EXIF", "EXIF:*", {"exif"}), ("XMP", "XMP:*", {"xmp"}), ("ICC", "ICC_Profile:*", {"iccp"})]
    for what, pattern, flags in rules:
        if has(pattern):
            needs.append((what, flags))
    if fmt == "png":
        # any other tag of the PNG group comes from a text chunk's keyword
        not_text = PNG_IMAGE_TAGS | {"ModifyDate", "ProfileName"}
        splits = [split_key(k) for k in tags]
        if any(sp and sp[0] == "PNG:PNG" and sp[1] not in not_text for sp in splits):
            needs.append(("PNG text", {"xmp"}))
    return needs


REMOVED_FLAGS = ["exif", "xmp", "iptc", "comments", "c2pa", "iccp"]


def removed_set(report):
    return {f for f in REMOVED_FLAGS if report["removed"].get(f)}


def quorlix_json(quorlix, *args):
    rc, out, err = run([quorlix, *args], check=False)
    try:
        obj = json.loads(out.decode())
    except ValueError:
        obj = None
    return rc, obj, err


def leftovers(directory):
    return sorted(p.name for p in directory.iterdir() if p.name.startswith(".quorlix-"))


def check_clean(q, s, outdir):
    name = f"clean:{s.name}"
    s.out = outdir / (Path(s.name).name + "-clean" + EXT.get(s.fmt, ""))
    rc, obj, err = quorlix_json(q, "-json", s.path, s.out)
    temp = leftovers(outdir)
    if temp:
        fail(name, f"temporary files left: {temp}")
        return False
    if obj is None:
        fail(name, f"exit {rc}, no JSON on stdout; stderr: {err}")
        return False
    if "error" in obj:
        message = obj["error"]
        if s.out.exists():
            fail(name, f"refused with {message!r} but left {s.out.name}")
        elif rc != 1 or obj.get("ok") is not False:
            fail(name, f"refused with {message!r} but exit {rc}, object {obj}")
        elif s.expect_error is None:
            fail(name, f"refused: {message}")
        elif s.expect_error and message != s.expect_error:
            fail(name, f"refused with {message!r}, expected {s.expect_error!r}")
        elif not in_catalogue(message):
            fail(name, f"refused with {message!r}, which is no catalogue message")
        else:
            ok(name, f"refused as expected: {message}")
        return False
    if s.expect_error:
        fail(name, f"cleaned, expected refusal with {s.expect_error!r}")
        return False
    if rc != 0 or not s.out.is_file():
        fail(name, f"exit {rc}, output present: {s.out.exists()}")
        return False
    size_in, size_out = s.path.stat().st_size, s.out.stat().st_size
    if obj.get("format") != s.fmt or obj.get("input_bytes") != size_in or obj.get("output_bytes") != size_out:
        fail(name, f"report {obj} does not match format {s.fmt}, {size_in} -> {size_out} bytes")
        return False
    s.report = obj
    ok(name, f"{size_in} -> {size_out} bytes")
    return True


def check_gen(s, tags_in):
    missing = [w for w in s.wants if not matches(tags_in, w)]
    if missing:
        fail(f"gen:{s.name}", f"the writers did not put in {missing}")
    else:
        ok(f"gen:{s.name}", f"input carries {', '.join(s.wants)}")


def check_meta(s, tags_out):
    global leaks
    name = f"meta:{s.name}"
    leaked, unknown, kept = [], [], set()
    for key, value in tags_out.items():
        verdict, why = classify(s.fmt, key)
        shown = f"{key}={str(value)[:60]}"
        if verdict == "leak":
            leaked.append(shown)
        elif verdict == "unclassified":
            unknown.append(shown)
        elif verdict == "kept":
            tag = key.split(":")[-1]
            kept.add(f"chunk {tag[len('Unknown_'):]}" if tag.startswith("Unknown_") else why.split(":")[0])
    for warning in warnings_of(tags_out):
        for text, why in WARNING_NOTES:
            if text in str(warning):
                kept.add(why.split(":")[0])
    moved = None
    if s.fmt == "jpeg":
        # exiftool stops at the first scan; what stands behind it is copied
        # unexamined, so it must be exactly what the input had there
        late_in = after_first_scan(s.path.read_bytes())
        late_out = after_first_scan(s.out.read_bytes())
        if late_out != late_in:
            moved = f"segments after the first scan were {late_in}, are now {late_out}"
        elif late_out:
            kept.add("after the first scan: " + " ".join(late_out))
    if leaked:
        leaks += 1
        fail(name, f"metadata left: {leaked[:12]}")
    elif unknown:
        fail(name, f"unclassified tags (add a rule if they are harmless): {unknown[:12]}")
    elif moved:
        leaks += 1
        fail(name, moved)
    else:
        ok(name, "kept: " + "; ".join(sorted(kept)) if kept else "")


def check_pixels(s, work):
    global pixel_mismatches
    name = f"pixels:{s.name}"
    try:
        before = decode(s.fmt, s.path, work)
    except RuntimeError as e:
        fail(name, f"input does not decode: {e}")
        return
    try:
        after = decode(s.fmt, s.out, work)
    except RuntimeError as e:
        pixel_mismatches += 1
        fail(name, f"output does not decode: {e}")
        return
    if before != after:
        pixel_mismatches += 1
        diff = sum(1 for a, b in zip(before, after) if a != b)
        fail(name, f"decoded pictures differ ({diff} of {len(before)} frames or tables differ)")
        return
    size = sum(len(b) for b in before)
    ok(name, f"{len(before)} decoded part(s), {size} bytes identical")


def check_valid(s):
    name = f"valid:{s.name}"
    problem = validate(s.fmt, s.out)
    if problem is None:
        ok(name)
        return
    # A damaged input may draw complaints; the output must draw the same
    # ones, no other (the file names aside).
    before = validate(s.fmt, s.path)
    if before is not None and before.replace(str(s.path), "FILE") == problem.replace(str(s.out), "FILE"):
        ok(name, f"input already rejected the same way: {before[:120]}")
    elif before is not None:
        fail(name, f"complaints differ: input {before[:200]!r}, output {problem[:200]!r}")
    else:
        fail(name, problem)


def check_info(q, s):
    name = f"info:{s.name}"
    rc, obj, err = quorlix_json(q, "-info", "-json", s.out)
    if rc != 0 or obj is None:
        fail(name, f"exit {rc}: {err}")
        return
    left = [k for k in ("has_exif", "has_xmp", "has_iptc", "has_comments", "has_c2pa", "has_iccp")
            if obj.get(k) is not False]
    left += [k for k in ("png_chunks", "webp_chunks") if obj.get(k) != 0]
    if obj.get("format") != s.fmt or obj.get("input_bytes") != s.out.stat().st_size:
        fail(name, f"unexpected record {obj}")
    elif left:
        fail(name, f"inspection still reports {left}: {obj}")
    else:
        ok(name)


def check_report(q, s, tags_in):
    name = f"report:{s.name}"
    got = removed_set(s.report)
    problems = []
    if s.expect_removed is not None and got != s.expect_removed:
        problems.append(f"removed {sorted(got)}, expected {sorted(s.expect_removed)}")
    for what, flags in implied_flags(s.fmt, tags_in):
        if not got & flags:
            problems.append(f"exiftool saw {what} in the input but the report removed none of {sorted(flags)}")
    # inspection of the input counts the same chunks that cleaning drops
    rc, info, err = quorlix_json(q, "-info", "-json", s.path)
    removed = s.report["removed"]
    if rc != 0 or info is None:
        problems.append(f"-info on the input failed: {err.strip()}")
    elif info.get("png_chunks") != removed.get("png_metadata_chunks") or \
            info.get("webp_chunks") != removed.get("webp_metadata_chunks"):
        problems.append(f"inspection counts {info.get('png_chunks')}/{info.get('webp_chunks')} chunks, "
                        f"cleaning removed {removed.get('png_metadata_chunks')}/{removed.get('webp_metadata_chunks')}")
    if problems:
        fail(name, "; ".join(problems))
    else:
        ok(name, "removed " + (", ".join(sorted(got)) or "nothing"))


def check_again(q, s, outdir):
    name = f"again:{s.name}"
    second = outdir / ("again-" + s.out.name)
    rc, obj, err = quorlix_json(q, "-json", s.out, second)
    if rc != 0 or obj is None or "error" in obj:
        fail(name, f"second clean failed: exit {rc} {obj} {err}")
        return
    same = second.read_bytes() == s.out.read_bytes()
    second.unlink()
    if not same:
        fail(name, "second clean changed the bytes")
    elif removed_set(obj) or obj["removed"]["png_metadata_chunks"] or obj["removed"]["webp_metadata_chunks"]:
        fail(name, f"second clean removed more: {obj['removed']}")
    else:
        ok(name)


def check_refused(q, name, data, message, refdir):
    name = f"refused:{name}"
    src = refdir / (name.split(":")[1] + ".bin")
    src.write_bytes(data)
    out = refdir / "out.img"
    problems = []
    # once with no output file, once over an existing one that must stay
    for existing in (None, b"previous output, must survive"):
        if existing is None:
            if out.exists():
                out.unlink()
        else:
            out.write_bytes(existing)
        rc, stdout, stderr = run([q, src, out], check=False)
        if rc != 1:
            problems.append(f"exit {rc}")
        if stdout:
            problems.append(f"stdout {stdout[:80]!r}")
        if stderr != f"error: {message}\n":
            problems.append(f"stderr {stderr.strip()!r}, expected 'error: {message}'")
        if existing is None and out.exists():
            problems.append("an output file was written")
        if existing is not None and (not out.exists() or out.read_bytes() != existing):
            problems.append("the existing output was changed")
        temp = leftovers(refdir)
        if temp:
            problems.append(f"temporary files left: {temp}")
    out.unlink(missing_ok=True)
    src.unlink()
    if problems:
        fail(name, "; ".join(sorted(set(problems))))
    else:
        ok(name, message)


# ---------------------------------------------------------------------------


# ---------------------------------------------------------------------------
# Cleaning options: each cleaned subject again, in each mode.

# (name, arguments, what exiftool may still find besides the picture)
OPTION_MODES = [
    ("keep-orientation", ["-keep", "orientation"], "the EXIF orientation alone"),
    ("thorough", ["-thorough"], "nothing"),
    ("thorough-icc", ["-thorough", "-keep", "icc"], "the ICC profile alone"),
]

# What thorough cleaning keeps of what the default cleaning keeps.
THOROUGH_KEEPS = {"JFIF:JFIF", "APP14:Adobe"}


def option_problems(mode, fmt, tags_in, tags_out, data_out):
    """What the output of one mode carries that it must not, as a list."""
    problems = []
    orientation_in = tags_in.get("EXIF:IFD0:Orientation")
    wanted = orientation_in if mode == "keep-orientation" and orientation_in not in (None, "Horizontal (normal)") \
        else None
    for key, value in tags_out.items():
        verdict, why = classify(fmt, key)
        group, tag = split_key(key) or ("", key)
        if key == "EXIF:IFD0:Orientation" and wanted is not None:
            if value != wanted:
                problems.append(f"orientation {value!r}, the input had {wanted!r}")
            continue
        if (group, tag) == ("File:File", "ExifByteOrder") and wanted is not None:
            continue
        if mode == "thorough-icc" and group.startswith("ICC_Profile:"):
            continue
        if mode == "thorough-icc" and fmt == "png" and (group, tag) == ("PNG:PNG", "ProfileName"):
            continue
        if verdict in ("leak", "unclassified") or (mode != "keep-orientation" and verdict == "kept"
                                                   and group not in THOROUGH_KEEPS):
            problems.append(f"{key}={str(value)[:60]}")
    if wanted is not None and tags_out.get("EXIF:IFD0:Orientation") is None:
        problems.append(f"orientation {wanted!r} was not kept")
    if mode != "keep-orientation" and fmt == "jpeg" and after_first_scan(data_out):
        problems.append(f"segments after the first scan: {after_first_scan(data_out)}")
    return problems


def check_options(q, subjects, work, tags_in_all):
    optdir = work / "options"
    optdir.mkdir()
    runs = []
    for mode, args, _ in OPTION_MODES:
        for s in subjects:
            out = optdir / (Path(s.name).name + "-" + mode + EXT.get(s.fmt, ""))
            rc, obj, err = quorlix_json(q, "-json", *args, s.path, out)
            name = f"option-clean:{mode}:{s.name}"
            if rc != 0 or obj is None or "error" in obj or not out.is_file():
                fail(name, f"exit {rc}: {obj if obj is not None else err.strip()[:200]}")
                continue
            if "kept" not in obj or obj.get("options", {}).get("thorough") != (mode != "keep-orientation"):
                fail(name, f"the report does not say what was kept: {obj}")
                continue
            ok(name, f"{s.path.stat().st_size} -> {out.stat().st_size} bytes")
            runs.append((mode, s, out))
    tags_out_all = exiftool_json([str(out) for _, _, out in runs])
    for mode, s, out in runs:
        label = f"{mode}:{s.name}"
        try:
            tags_out = tags_out_all.get(os.path.realpath(out))
            problems = option_problems(mode, s.fmt, tags_in_all.get(os.path.realpath(s.path), {}), tags_out or {},
                                       out.read_bytes())
            if tags_out is None:
                fail(f"option-meta:{label}", "exiftool gave no answer for the output")
            elif problems:
                fail(f"option-meta:{label}", f"left: {problems[:10]}")
            else:
                ok(f"option-meta:{label}")
            before, after = decode(s.fmt, s.path, work), decode(s.fmt, out, work)
            if before != after:
                fail(f"option-pixels:{label}", "decoded pictures differ")
            else:
                ok(f"option-pixels:{label}")
            problem = validate(s.fmt, out)
            input_problem = validate(s.fmt, s.path)
            if problem is not None and (input_problem is None or input_problem.replace(str(s.path), "FILE")
                                        != problem.replace(str(out), "FILE")):
                fail(f"option-valid:{label}", problem)
            else:
                ok(f"option-valid:{label}")
            again = optdir / ("again-" + out.name)
            args = next(a for m, a, _ in OPTION_MODES if m == mode)
            rc, _, err = run([q, *args, out, again], check=False)
            if rc != 0 or again.read_bytes() != out.read_bytes():
                fail(f"option-again:{label}", f"exit {rc}, a second cleaning changed the bytes: {err.strip()[:200]}")
            else:
                ok(f"option-again:{label}")
        except Exception as e:   # a tool that breaks fails this subject only
            fail(f"option:{label}", f"{type(e).__name__}: {e}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quorlix", required=True, type=Path)
    ap.add_argument("--work", required=True, type=Path)
    ap.add_argument("--corpus", required=True, type=Path)
    ap.add_argument("--convert", required=True)
    args = ap.parse_args()
    q = args.quorlix
    work = args.work
    outdir = work / "out"
    refdir = work / "refused"
    outdir.mkdir()
    refdir.mkdir()

    # 1. generate
    gen = Generator(work, args.convert)
    subjects = []
    generated = {}
    for name, fmt, build, removed, wants in CASES:
        path = gen.dir / (name + EXT[fmt])
        try:
            build(gen, path)
        except Exception as e:   # a broken tool or recipe fails this case only
            fail(f"gen:{name}", e)
            continue
        generated[name] = path
        subjects.append(Subject(f"gen/{name}", fmt, path, removed, wants))

    # 2. corpus
    corpus_files = []
    if args.corpus.is_dir():
        expected = corpus_expectations(args.corpus)
        for path in sorted(args.corpus.iterdir()):
            if path.suffix.lower() not in (".jpg", ".jpeg", ".png", ".webp"):
                continue
            corpus_files.append(path)
            fmt = sniff(path.read_bytes()[:12])
            # without a stated expectation: a clean, or a refusal with a catalogue message
            expect = expected[path.name] if path.name in expected else ""
            subjects.append(Subject(f"corpus/{path.name}", fmt, path, expect_error=expect))
    else:
        print(f"# corpus {args.corpus} is absent: corpus files skipped")

    # 3. clean, then look at everything with exiftool in two batches
    cleaned = [s for s in subjects if check_clean(q, s, outdir)]
    refused_corpus = [s.name for s in subjects if s.name.startswith("corpus/") and s.report is None]
    tags_in = exiftool_json([str(s.path) for s in subjects if s.fmt != "other"])
    tags_out = exiftool_json([str(s.out) for s in cleaned])

    for s in subjects:
        if s.wants:
            check_gen(s, tags_in.get(os.path.realpath(s.path), {}))
    for s in cleaned:
        t_in = tags_in.get(os.path.realpath(s.path), {})
        t_out = tags_out.get(os.path.realpath(s.out))
        checks = [
            ("meta", lambda: check_meta(s, t_out) if t_out is not None
             else fail(f"meta:{s.name}", "exiftool gave no answer for the output")),
            ("pixels", lambda: check_pixels(s, work)),
            ("valid", lambda: check_valid(s)),
            ("info", lambda: check_info(q, s)),
            ("report", lambda: check_report(q, s, t_in)),
            ("again", lambda: check_again(q, s, outdir)),
        ]
        for what, check in checks:
            try:
                check()
            except Exception as e:   # a tool that breaks fails this check only
                fail(f"{what}:{s.name}", f"{type(e).__name__}: {e}")

    # 4. the cleaning options
    check_options(q, cleaned, work, tags_in)

    # 5. damaged inputs
    for name, base, damage, message in REFUSED:
        if base is not None and base not in generated:
            fail(f"refused:{name}", f"its base image {base} was not generated")
            continue
        try:
            data = damage(generated[base].read_bytes() if base else b"")
        except Exception as e:
            fail(f"refused:{name}", f"cannot build the damaged input: {e}")
            continue
        check_refused(q, name, data, message, refdir)

    n_gen = sum(1 for s in subjects if s.name.startswith("gen/"))
    print(f"# files generated: {n_gen} (+{len(REFUSED)} damaged inputs); corpus files: {len(corpus_files)}"
          f" (refused: {', '.join(Path(r).name for r in refused_corpus) or 'none'});"
          f" leaks found: {leaks}; pixel mismatches: {pixel_mismatches}")
    return results.summary("integration")


if __name__ == "__main__":
    sys.exit(main())
