#!/usr/bin/env python3
"""Integration stage for HEIF/HEIC, AVIF and GIF: Debian's libheif and libavif
tools, ImageMagick and gifsicle make images, exiftool (or the encoder) writes
EXIF with a GPS position and XMP into them, the built quorlix cleans them and
the corpus files of these formats, and independent tools judge the result.

HEIF/AVIF checks:
  gen     the input carries the EXIF/GPS/XMP it was given (generated files)
  clean   quorlix cleans it and names the format
  meta    exiftool finds no EXIF, XMP or C2PA in the output
  valid   heif-info (HEIF) or avifdec (AVIF) accepts the output
  pixels  the decoded pictures (heif-convert/avifdec to PNG, pngtopam) are identical
  bytes   the output has the input's size; outside the meta box's place a byte
          only changes to zero (removed item data, freed boxes' bodies) or in
          the type field of a top-level box that became `free`; the rebuilt
          meta keeps every other box byte for byte and in order, the kept item
          entries included, and a `free` box fills the rest of its place
  info    quorlix -info -json reports nothing left
  again   cleaning the output once more changes nothing
GIF checks: gen, clean, meta (no comment, no XMP), frames (identical RGBA
frames after coalescing, same count), loop (gifsicle reports the same loop),
info, again.
Hidden text, where decoders do not look: a GIF whose graphic control and loop
extensions carry text in further sub-blocks, cleaned with -thorough, loses
the text and keeps its frames, delays, disposal and loop as gifsicle reports
them; a HEIF whose items have names and whose meta box holds an XMP `uuid`
box loses the XMP by default and the names with -thorough, and heif-info and
heif-convert read it with the same pixels.

Prints "ok NAME" or "FAIL NAME: reason" per check and ends with
"formats: N passed, M failed". Every external tool runs under a timeout.
"""

import argparse
import hashlib
import json
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

import results
from results import fail, ok

TIMEOUT = 120
# ImageMagick's convert; another program of that name may come first on PATH.
CONVERT = "convert"
# Decoding a 12-megapixel HEIC to PNG takes a while on a shared machine.
DECODE_TIMEOUT = 600


def run(cmd, check=True, timeout=TIMEOUT):
    proc = subprocess.run([str(c) for c in cmd], capture_output=True, timeout=timeout)
    if check and proc.returncode != 0:
        raise RuntimeError(f"{Path(str(cmd[0])).name} exited with {proc.returncode}: "
                           f"{proc.stderr.decode('utf-8', 'replace').strip()[:300]}")
    return proc.stdout


# ---------------------------------------------------------------------------
# ISO-BMFF boxes


def boxes(data, start, end):
    out = []
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
            header = 16
        elif size == 0:
            size = end - at
        if size < header or at + size > end:
            raise ValueError(f"bad box at {at}")
        out.append((kind.decode("latin1"), at, header, size))
        at += size
    return out


def infe_entries(data, iinf):
    kind, at, header, size = iinf
    version = data[at + header]
    first = at + header + 4 + (2 if version == 0 else 4)
    return {item_id(data, b): data[b[1]:b[1] + b[3]] for b in boxes(data, first, at + size)}


def item_id(data, infe):
    _, at, header, _ = infe
    version = data[at + header]
    body = at + header + 4
    return struct.unpack(">H", data[body:body + 2])[0] if version < 3 else struct.unpack(">I", data[body:body + 4])[0]


def meta_children(data):
    top = boxes(data, 0, len(data))
    meta = next(b for b in top if b[0] == "meta")
    kind, at, header, size = meta
    return top, meta, boxes(data, at + header + 4, at + size)


def check_bytes(src, out):
    """The byte-level promises of HEIF/AVIF cleaning (see the module text)."""
    a, b = src.read_bytes(), out.read_bytes()
    if len(a) != len(b):
        raise AssertionError(f"size changed: {len(a)} -> {len(b)}")
    top, meta, children = meta_children(a)
    _, m_at, _, m_size = meta
    freed_types = set()
    for kind, at, header, size in top:
        if b[at + 4:at + 8] == b"free" and kind != "free":
            freed_types.update(range(at + 4, at + 8))
            if any(b[at + header:at + size]):
                raise AssertionError(f"freed {kind} box at {at} keeps a non-zero body")
    # An image sequence's movie box is cleaned by the movie rules, which the
    # video stage checks byte by byte.
    movie = [(at, at + size) for kind, at, header, size in top if kind == "moov"]
    for i in range(len(a)):
        if (a[i] != b[i] and not (m_at <= i < m_at + m_size) and i not in freed_types and b[i] != 0
                and not any(begin <= i < end for begin, end in movie)):
            raise AssertionError(f"byte {i} changed outside meta to a non-zero value")
    # The rebuilt meta and its free box.
    _, new_meta, new_children = meta_children(b)
    _, n_at, _, n_size = new_meta
    if n_at != m_at or n_size > m_size:
        raise AssertionError("meta moved or grew")
    if n_size < m_size:
        free = boxes(b, n_at + n_size, m_at + m_size)
        if len(free) != 1 or free[0][0] != "free":
            raise AssertionError("the meta box's place is not filled by one free box")
    old_kinds = [c[0] for c in children]
    new_kinds = [c[0] for c in new_children]
    if old_kinds != new_kinds:
        raise AssertionError(f"meta children changed: {old_kinds} -> {new_kinds}")
    for old, new in zip(children, new_children):
        kind = old[0]
        if kind == "iinf":
            before, after = infe_entries(a, old), infe_entries(b, new)
            for iid, entry in after.items():
                if before.get(iid) != entry:
                    raise AssertionError(f"item {iid} entry changed")
            if list(after) != [i for i in before if i in after]:
                raise AssertionError("item order changed")
        elif kind == "iprp":
            old_ipco = [c for c in boxes(a, old[1] + old[2], old[1] + old[3]) if c[0] == "ipco"]
            new_ipco = [c for c in boxes(b, new[1] + new[2], new[1] + new[3]) if c[0] == "ipco"]
            if [a[c[1]:c[1] + c[3]] for c in old_ipco] != [b[c[1]:c[1] + c[3]] for c in new_ipco]:
                raise AssertionError("item properties changed")
        elif kind not in ("iloc", "iref", "idat"):
            if a[old[1]:old[1] + old[3]] != b[new[1]:new[1] + new[3]]:
                raise AssertionError(f"{kind} changed")


# ---------------------------------------------------------------------------
# Tools as judges


def exif_tags(path):
    out = run(["exiftool", "-j", "-a", "-G1", "-s", "-e", path], check=False)
    try:
        return json.loads(out)[0]
    except (ValueError, IndexError):
        return {}


LEAK_GROUPS = ("IFD0", "IFD1", "ExifIFD", "GPS", "InteropIFD", "MakerNotes", "JUMBF", "C2PA", "Comment")


def leaks(tags):
    found = []
    for key in tags:
        group = key.split(":", 1)[0]
        if group.startswith("XMP") or group in LEAK_GROUPS or key.endswith(":Comment"):
            found.append(key)
    return found


def png_pixels(png):
    return hashlib.sha256(run(["pngtopam", "-alphapam", png])).hexdigest()


def decoded(fmt, path, work, tag):
    """Digests of every PNG the format's decoder writes for `path`."""
    d = work / f"dec-{tag}"
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir()
    if fmt == "avif":
        run(["avifdec", path, d / "out.png"], timeout=DECODE_TIMEOUT)
    else:
        run(["heif-convert", path, d / "out.png"], timeout=DECODE_TIMEOUT)
    return {p.name: png_pixels(p) for p in sorted(d.glob("*.png"))}


def gif_frames(path):
    return hashlib.sha256(run([CONVERT, path, "-coalesce", "-depth", "8", "rgba:-"])).hexdigest()


def gif_info(path):
    text = run(["gifsicle", "--info", path]).decode("latin1")
    lines = [l.strip() for l in text.splitlines()]
    count = lines[0].split()[-2] if lines else ""
    loop = [l for l in lines if l.startswith("loop")]
    return count, loop


def quorlix_json(q, *args):
    return json.loads(run([q, "-json", *args]))


# ---------------------------------------------------------------------------
# Subjects


def make_images(work):
    """Generated files: name -> (path, format); each carries EXIF/GPS and XMP."""
    made = {}
    src = work / "src.png"
    run([CONVERT, "-size", "64x48", "gradient:red-blue", "-attenuate", "0.3", "+noise", "Uniform", src])
    big = work / "big.png"
    run([CONVERT, "-size", "256x192", "gradient:red-blue", big])
    rgba = work / "rgba.png"
    run([CONVERT, "-size", "64x48", "gradient:green-yellow", "-alpha", "set", "-channel", "A", "-fx", "i/w", rgba])
    neg = work / "neg.png"
    run([CONVERT, src, "-negate", neg])

    def write_meta(path):
        run(["exiftool", "-q", "-overwrite_original", "-Make=QuorlixCam", "-Artist=A Person",
             "-GPSLatitude=48.8584", "-GPSLatitudeRef=N", "-GPSLongitude=2.2945", "-GPSLongitudeRef=E",
             "-XMP-dc:Creator=A Person", path])

    recipes = [
        ("still.heic", "heif", ["heif-enc", "-q", "60", src, "-o"]),
        ("thumbnail.heic", "heif", ["heif-enc", "-q", "60", "-t", "16", src, "-o"]),
        ("alpha.heic", "heif", ["heif-enc", rgba, "-o"]),
        ("still.avif", "avif", ["avifenc", "-s", "10", src]),
        ("grid.avif", "avif", ["avifenc", "-s", "10", "--grid", "2x2", big]),
        ("alpha.avif", "avif", ["avifenc", "-s", "10", rgba]),
    ]
    for name, fmt, cmd in recipes:
        path = work / name
        try:
            run(cmd + [path])
            write_meta(path)
            made[name] = (path, fmt)
        except Exception as e:
            fail(f"make:{name}", e)

    # exiftool cannot write into sequences: the encoder embeds the payloads.
    try:
        carrier = work / "carrier.jpg"
        run([CONVERT, src, carrier])
        write_meta(carrier)
        exif = work / "exif.bin"
        exif.write_bytes(run(["exiftool", "-b", "-EXIF", carrier]))
        xmp = work / "xmp.xml"
        xmp.write_bytes(run(["exiftool", "-b", "-XMP", carrier]))
        path = work / "sequence.avif"
        run(["avifenc", "-s", "10", "--exif", exif, "--xmp", xmp, src, neg, path])
        made["sequence.avif"] = (path, "avif")
    except Exception as e:
        fail("make:sequence.avif", e)

    # GIFs: a still with a comment, an animation with its loop; exiftool adds XMP.
    try:
        g1 = work / "still.gif"
        run([CONVERT, src, "-comment", "shot at home", g1])
        g2 = work / "anim.gif"
        run([CONVERT, "-delay", "20", "-loop", "3", src, neg, rgba, g2])
        for g in (g1, g2):
            run(["exiftool", "-q", "-overwrite_original", "-XMP-dc:Creator=A Person", "-Comment=written by exiftool", g])
            made[g.name] = (g, "gif")
    except Exception as e:
        fail("make:gif", e)
    return made


# ---------------------------------------------------------------------------
# Hidden text

HIDDEN = b"Meet me at Rue Oberkampf 12"
XMP_UUID = bytes.fromhex("BE7ACFCB97A942E89C71999491E3AFAC")


def hide_in_gif(src, dst):
    """Appends a text sub-block to every graphic control and loop extension."""
    b = src.read_bytes()
    out = bytearray(b[:13])
    at = 13
    if b[10] & 0x80:
        table = 3 << ((b[10] & 7) + 1)
        out += b[13:13 + table]
        at += table

    def terminator(at):
        while b[at]:
            at += 1 + b[at]
        return at

    while b[at] != 0x3B:
        if b[at] == 0x2C:
            data = at + 10 + ((3 << ((b[at + 9] & 7) + 1)) if b[at + 9] & 0x80 else 0) + 1
            end = terminator(data)
            out += b[at:end + 1]
        else:
            label = b[at + 1]
            end = terminator(at + 2)
            out += b[at:end]
            if label == 0xF9 or (label == 0xFF and b[at + 3:at + 14] == b"NETSCAPE2.0"):
                out += bytes([len(HIDDEN)]) + HIDDEN
            out += b"\0"
        at = end + 1
    out += b[at:]
    dst.write_bytes(bytes(out))


def hide_in_heif(src, dst):
    """Names every item and adds an XMP uuid box at the end of meta, in a file
    whose meta comes before its mdat; the item offsets follow the move."""
    b = bytearray(src.read_bytes())
    top, meta, children = meta_children(bytes(b))
    _, m_at, m_header, m_size = meta
    body = bytearray()
    for kind, at, header, size in children:
        if kind != "iinf":
            body += b[at:at + size]
            continue
        first = at + header + 4 + (2 if b[at + header] == 0 else 4)
        iinf = bytearray(b[at:first])
        for _, e_at, e_header, e_size in boxes(bytes(b), first, at + size):
            version = b[e_at + e_header]
            name_at = e_at + e_header + 4 + (4 if version == 3 else 2) + 2 + 4
            entry = bytearray(b[e_at:name_at]) + HIDDEN + b[name_at:e_at + e_size]
            struct.pack_into(">I", entry, 0, len(entry))
            iinf += entry
        struct.pack_into(">I", iinf, 0, len(iinf))
        body += iinf
    xmp = b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/><!-- " + HIDDEN + b" --></x:xmpmeta>"
    body += struct.pack(">I4s", 24 + len(xmp), b"uuid") + XMP_UUID + xmp
    new_meta = bytearray(b[m_at:m_at + m_header + 4]) + body
    struct.pack_into(">I", new_meta, 0, len(new_meta))
    shift = len(new_meta) - m_size
    for kind, at, header, size in boxes(bytes(new_meta), m_header + 4, len(new_meta)):
        if kind != "iloc":
            continue
        version, p = new_meta[at + header], at + header + 4
        offset_size, length_size = new_meta[p] >> 4, new_meta[p] & 15
        base_size, index_size = new_meta[p + 1] >> 4, new_meta[p + 1] & 15
        p += 2
        count = int.from_bytes(new_meta[p:p + (4 if version == 2 else 2)], "big")
        p += 4 if version == 2 else 2

        def moved(at, width):
            value = int.from_bytes(new_meta[at:at + width], "big") + shift
            new_meta[at:at + width] = value.to_bytes(width, "big")

        for _ in range(count):
            p += 4 if version == 2 else 2
            method = 0
            if version >= 1:
                method = int.from_bytes(new_meta[p:p + 2], "big") & 15
                p += 2
            p += 2
            if method == 0 and base_size:
                moved(p, base_size)
            p += base_size
            extents = int.from_bytes(new_meta[p:p + 2], "big")
            p += 2
            for _ in range(extents):
                p += index_size if version >= 1 else 0
                if method == 0 and not base_size:
                    moved(p, offset_size)
                p += offset_size + length_size
    b[m_at:m_at + m_size] = new_meta
    dst.write_bytes(bytes(b))


def gifsicle_timing(path):
    """gifsicle's lines on frames, delays, disposal and loop, without sizes."""
    text = run(["gifsicle", "--info", path]).decode("latin1")
    return [l.strip() for l in text.splitlines()[1:] if "delay" in l or "disposal" in l or "loop" in l
            or l.strip().startswith("+ image")]


def check_hidden(q, work):
    src = work / "hidden-src.png"
    gif, heic = work / "hidden-plain.gif", work / "hidden-plain.heic"
    try:
        run([CONVERT, "-size", "32x24", "gradient:red-blue", src])
        run([CONVERT, "-delay", "37", "-loop", "3", "-dispose", "previous", src, "-negate", src, gif])
        run(["heif-enc", "-q", "60", src, "-o", heic])
        hide_in_gif(gif, work / "hidden.gif")
        hide_in_heif(heic, work / "hidden.heic")
    except Exception as e:
        fail("make:hidden", e)
        return
    hidden_gif, hidden_heic = work / "hidden.gif", work / "hidden.heic"

    def gif_made():
        if HIDDEN not in hidden_gif.read_bytes():
            raise AssertionError("the text was not hidden")
        if gif_frames(hidden_gif) != gif_frames(gif):
            raise AssertionError("hiding the text changed the frames")

    def gif_thorough():
        out = work / "hidden-thorough.gif"
        report = quorlix_json(q, "-thorough", hidden_gif, out)
        if "extra extension data" not in report["also_removed"]:
            raise AssertionError(f"report: {report}")
        if HIDDEN in out.read_bytes():
            raise AssertionError("the text survives")
        if gif_frames(out) != gif_frames(gif):
            raise AssertionError("frames differ")
        if gifsicle_timing(out) != gifsicle_timing(gif):
            raise AssertionError(f"{gifsicle_timing(gif)} -> {gifsicle_timing(out)}")

    def heif_made():
        if decoded("heif", hidden_heic, work, "hidden-in") != decoded("heif", heic, work, "plain"):
            raise AssertionError("hiding the text changed the picture")

    def heif_default():
        out = work / "hidden-default.heic"
        report = quorlix_json(q, hidden_heic, out)
        if not report["removed"]["xmp"] or report["removed"]["metadata_items"] != 1:
            raise AssertionError(f"report: {report['removed']}")
        data = out.read_bytes()
        if data.count(HIDDEN) != len(infe_entries(data, next(c for c in meta_children(data)[2] if c[0] == "iinf"))):
            raise AssertionError("the XMP survives, or the default cleaning touched the item names")
        run(["heif-info", out])

    def heif_thorough():
        out = work / "hidden-thorough.heic"
        quorlix_json(q, "-thorough", hidden_heic, out)
        if HIDDEN in out.read_bytes():
            raise AssertionError("the text survives")
        run(["heif-info", out])
        run(["exiftool", "-validate", "-error", out])
        if decoded("heif", out, work, "hidden-out") != decoded("heif", heic, work, "plain"):
            raise AssertionError("decoded pictures differ")

    run_checks("hidden", [("gif-made", gif_made), ("gif-thorough", gif_thorough), ("heif-made", heif_made),
                          ("heif-default", heif_default), ("heif-thorough", heif_thorough)])


def check_heif(q, name, path, fmt, work, generated):
    out = work / f"clean-{name.replace('/', '_')}"
    checks = []
    if generated:
        def gen():
            found = leaks(exif_tags(path))
            if not any(k.startswith("GPS:") for k in found) or not any(k.startswith("XMP") for k in found):
                raise AssertionError(f"input lacks GPS or XMP: {found}")
        checks.append(("gen", gen))

    def clean():
        report = quorlix_json(q, path, out)
        if report.get("format") != fmt:
            raise AssertionError(f"format {report.get('format')}, expected {fmt}")
        if generated and not (report["removed"]["exif"] and report["removed"]["xmp"]):
            raise AssertionError(f"report misses what was removed: {report['removed']}")

    def meta():
        found = leaks(exif_tags(out))
        if found:
            raise AssertionError(f"left: {found}")

    def valid():
        if fmt == "heif":
            run(["heif-info", out])
        else:
            run(["avifdec", "--info", out])

    def pixels():
        before, after = decoded(fmt, path, work, "in"), decoded(fmt, out, work, "out")
        if not before or before != after:
            raise AssertionError(f"decoded pictures differ: {before} vs {after}")

    def info():
        rep = quorlix_json(q, "-info", out)
        if rep["has_exif"] or rep["has_xmp"] or rep["has_c2pa"] or rep.get("metadata_items") != 0:
            raise AssertionError(f"info reports: {rep}")

    def again():
        second = work / f"again-{name.replace('/', '_')}"
        quorlix_json(q, out, second)
        if second.read_bytes() != out.read_bytes():
            raise AssertionError("second cleaning changed the file")

    checks += [("clean", clean), ("meta", meta), ("valid", valid), ("pixels", pixels),
               ("bytes", lambda: check_bytes(path, out)), ("info", info), ("again", again)]
    run_checks(name, checks)


def check_gif(q, name, path, work, generated):
    out = work / f"clean-{name.replace('/', '_')}"
    checks = []
    if generated:
        def gen():
            tags = exif_tags(path)
            if not any(k.startswith("XMP") for k in tags) or not any(k.endswith(":Comment") for k in tags):
                raise AssertionError(f"input lacks XMP or a comment: {list(tags)}")
        checks.append(("gen", gen))

    def clean():
        report = quorlix_json(q, path, out)
        if report.get("format") != "gif":
            raise AssertionError(f"format {report.get('format')}")

    def meta():
        found = leaks(exif_tags(out))
        if found:
            raise AssertionError(f"left: {found}")

    def frames():
        if gif_frames(path) != gif_frames(out) or gif_info(path)[0] != gif_info(out)[0]:
            raise AssertionError("frames differ")

    def loop():
        if gif_info(path)[1] != gif_info(out)[1]:
            raise AssertionError(f"loop {gif_info(path)[1]} -> {gif_info(out)[1]}")

    def info():
        rep = quorlix_json(q, "-info", out)
        if rep["has_xmp"] or rep["has_comments"] or rep["has_c2pa"] or rep.get("gif_extensions") != 0:
            raise AssertionError(f"info reports: {rep}")

    def again():
        second = work / f"again-{name.replace('/', '_')}"
        quorlix_json(q, out, second)
        if second.read_bytes() != out.read_bytes():
            raise AssertionError("second cleaning changed the file")

    checks += [("clean", clean), ("meta", meta), ("frames", frames), ("loop", loop), ("info", info),
               ("again", again)]
    run_checks(name, checks)


def run_checks(name, checks):
    for what, check in checks:
        try:
            check()
            ok(f"{what}:{name}")
        except Exception as e:
            fail(f"{what}:{name}", f"{type(e).__name__}: {e}")
            if what == "clean":
                return


def sniff(data):
    if data[:6] in (b"GIF87a", b"GIF89a"):
        return "gif"
    if data[4:8] == b"ftyp":
        return "avif" if data[8:12] in (b"avif", b"avis") or b"avif" in data[16:struct.unpack(">I", data[:4])[0]] \
            else "heif"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quorlix", required=True, type=Path)
    parser.add_argument("--corpus", type=Path)
    parser.add_argument("--work", type=Path)
    parser.add_argument("--convert", default="/usr/bin/convert-im6.q16")
    args = parser.parse_args()
    global CONVERT
    CONVERT = args.convert

    missing = [t for t in ("heif-enc", "heif-info", "heif-convert", "avifenc", "avifdec", "gifsicle", "exiftool",
                           args.convert, "pngtopam") if shutil.which(t) is None]
    if missing:
        fail("setup", f"missing tools: {' '.join(missing)} (bash scripts/deps.sh integration)")
        results.summary("formats")
        return 1

    work = args.work or Path(tempfile.mkdtemp(prefix="quorlix-formats."))
    work = work / "formats"
    work.mkdir(parents=True, exist_ok=True)
    q = args.quorlix

    for name, (path, fmt) in make_images(work).items():
        if fmt == "gif":
            check_gif(q, f"gen/{name}", path, work, True)
        else:
            check_heif(q, f"gen/{name}", path, fmt, work, True)

    check_hidden(q, work)

    if args.corpus and args.corpus.is_dir():
        for path in sorted(args.corpus.iterdir()):
            if path.suffix.lower() not in (".heic", ".heif", ".avif", ".gif"):
                continue
            fmt = sniff(path.read_bytes()[:64])
            name = f"corpus/{path.name}"
            local = work / path.name.replace(" ", "_")
            shutil.copyfile(path, local)
            if fmt == "gif":
                check_gif(q, name, local, work, False)
            elif fmt:
                check_heif(q, name, local, fmt, work, False)

    return results.summary("formats")


if __name__ == "__main__":
    sys.exit(main())
