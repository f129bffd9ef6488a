#!/usr/bin/env python3
"""Integration stage for JPEG XL and TIFF: Debian's libjxl tools, libtiff tools,
ImageMagick and exiftool make files with EXIF (GPS, Artist), XMP, IPTC and
JPEG comments, the built quorlix cleans them and the corpus files of these
formats, and independent tools judge the result.

JPEG XL checks:
  gen     the input carries what it was given (jxlinfo lists the boxes)
  clean   quorlix cleans it
  boxes   jxlinfo lists only codestream and framing boxes in the output
  pixels  djxl decodes input and output to identical PPM files
  info    quorlix -info -json reports nothing left
  again   cleaning the output once more changes nothing
TIFF checks: gen, clean, secret (no marker text left anywhere in the bytes),
pixels (tiffcmp), bytes (same size; a byte changes only to zero or inside a
directory table), tiffinfo and validate (no warning the input did not
have), info, again.
DNG and TIFF files written by dng_maker.py add, when they hold a JPEG
preview whose own segments carry EXIF, XMP, IPTC and a comment:
  preview   djpeg decodes every embedded preview to the same pixels, and
            exiftool finds no EXIF, XMP, IPTC or comment in it
  tags      exiftool finds none of the private tags (serials, original file
            name, private data, GPS, owner, XMP)
and, with LibRaw's tools (libraw-bin; skipped when absent):
  libraw    raw-identify -v gives the same sizes, margins, levels, colour
            matrices and multipliers
  develop   dcraw_emu gives the same PPM output (16-bit linear, camera white
            balance, and without demosaicing)

Prints "ok NAME" or "FAIL NAME: reason" per check and ends with
"stills: N passed, M failed". Every external tool runs under a timeout.
"""

import argparse
import json
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import results
from results import fail, ok

import dng_maker

TIMEOUT = 120
SECRET = b"SECRETMARK"


def run(cmd, check=True):
    r = subprocess.run([str(c) for c in cmd], capture_output=True, timeout=TIMEOUT)
    if check and r.returncode != 0:
        raise RuntimeError(f"{cmd[0]} exited {r.returncode}: {r.stderr.decode(errors='replace')}")
    return r


def jxl_boxes(path):
    out = run(["jxlinfo", "-v", path], check=False).stdout.decode(errors="replace")
    return [line.split('"')[1] for line in out.splitlines() if line.startswith("box: type:")]


def clean_and_info(q, name, src, work, options=()):
    out = work / ("clean-" + src.name)
    r = run([q, "-json", *options, src, out], check=False)
    if r.returncode != 0:
        fail(f"{name}/clean", r.stderr.decode(errors="replace"))
        return None, None
    ok(f"{name}/clean")
    report = json.loads(r.stdout)
    info = json.loads(run([q, "-info", "-json", out]).stdout)
    if info.get("has_exif") or info.get("has_xmp") or info.get("has_iptc") or info.get("has_c2pa") or info.get(
            "metadata_items"):
        fail(f"{name}/info", info)
    else:
        ok(f"{name}/info")
    again = work / ("again-" + src.name)
    run([q, *options, out, again], check=False)
    if again.exists() and again.read_bytes() == out.read_bytes():
        ok(f"{name}/again")
    else:
        fail(f"{name}/again", "second cleaning changed the file")
    return out, report


def check_jxl(q, name, src, work, expect_boxes=None):
    if expect_boxes is not None:
        boxes = jxl_boxes(src)
        if all(b in boxes for b in expect_boxes):
            ok(f"{name}/gen")
        else:
            fail(f"{name}/gen", f"boxes {boxes}, wanted {expect_boxes}")
    for options in ((), ("-thorough",)):
        label = name + ("/thorough" if options else "")
        out, _ = clean_and_info(q, label, src, work, options)
        if out is None:
            continue
        left = [b for b in jxl_boxes(out) if b not in ("JXL ", "ftyp", "jxll", "jxlc", "jxlp", "jxli", "jhgm")]
        if left:
            fail(f"{label}/boxes", left)
        else:
            ok(f"{label}/boxes")
        a, b = work / "a.ppm", work / "b.ppm"
        ra = run(["djxl", src, a], check=False)
        rb = run(["djxl", out, b], check=False)
        if ra.returncode == 0 and rb.returncode == 0 and a.read_bytes() == b.read_bytes():
            ok(f"{label}/pixels")
        else:
            fail(f"{label}/pixels", rb.stderr.decode(errors="replace"))


def warnings(cmd):
    r = run(cmd, check=False)
    text = (r.stdout + r.stderr).decode(errors="replace")
    return {line.split(":", 1)[-1].strip() for line in text.splitlines()
            if "arning" in line and not line.startswith("Validate")}


def table_ranges(path):
    """The byte ranges of every directory table, read with tiffdump."""
    out = run(["tiffdump", path], check=False).stdout.decode(errors="replace")
    ranges = []
    big = path.read_bytes()[2:4] in (b"+\x00", b"\x00+")
    for line in out.splitlines():
        if line.startswith("Directory ") and "offset" in line:
            words = line.replace("(", " ").replace(")", " ").split()
            at = int(words[words.index("offset") + 1])
            ranges.append((at, at + 4096))  # generous: the table and its freed tail
    return ranges, big


# Tags a cleaned raw file must not show (exiftool -s names).
PRIVATE_TAGS = ("SerialNumber", "CameraSerialNumber", "OriginalRawFileName", "DNGPrivateData", "OwnerName",
                "Artist", "Software", "LocalizedCameraModel", "RawDataUniqueID", "MakerNote", "DateTimeOriginal",
                "GPSLatitude", "GPSLongitude", "Creator", "By-line", "Comment")


def exiftool_tags(path):
    """Tag name -> groups, for the tags with a value (a blanked comment reads
    as an empty one)."""
    out = run(["exiftool", "-a", "-G1", "-u", "-s", "-m", path], check=False).stdout.decode(errors="replace")
    tags = {}
    for line in out.splitlines():
        if "]" in line and ":" in line:
            group, rest = line[1:].split("]", 1)
            name, value = rest.split(":", 1)
            if value.strip():
                tags.setdefault(name.strip(), []).append(group.strip())
    return tags


def check_previews(label, src, out, work, previews):
    """Each embedded JPEG decodes to the same pixels and carries no metadata."""
    a_bytes, b_bytes = src.read_bytes(), out.read_bytes()
    for i, (at, length) in enumerate(previews):
        a, b = work / "preview-a.jpg", work / "preview-b.jpg"
        a.write_bytes(a_bytes[at:at + length])
        b.write_bytes(b_bytes[at:at + length])
        if not any(b_bytes[at:at + length]):
            continue  # a thumbnail page thorough cleaning removed whole
        ra = run(["djpeg", "-pnm", a], check=False)
        rb = run(["djpeg", "-pnm", b], check=False)
        if ra.returncode != 0 or rb.returncode != 0 or ra.stdout != rb.stdout or not rb.stdout:
            fail(f"{label}/preview", f"preview {i} decodes differently: {rb.stderr.decode(errors='replace')}")
            return
        left = {t: g for t, g in exiftool_tags(b).items()
                if any(x.startswith(("IFD", "ExifIFD", "GPS", "XMP", "IPTC", "Photoshop")) for x in g) or t == "Comment"}
        if left:
            fail(f"{label}/preview", f"preview {i} still carries {sorted(left)}")
            return
    ok(f"{label}/preview")


def check_raw_developer(label, src, out):
    """LibRaw sees the same raw image and develops it to the same pixels."""
    def identify(path):
        text = run(["raw-identify", "-v", path]).stdout.decode(errors="replace")
        # From the sizes on: what decoding uses, not the camera's description.
        start = text.find("Thumb size")
        return text[start:] if start >= 0 else ""
    a, b = identify(src), identify(out)
    if a and a == b:
        ok(f"{label}/libraw")
    else:
        diff = [line for line in b.splitlines() if line not in a.splitlines()]
        fail(f"{label}/libraw", f"raw-identify differs: {diff[:6]}")
    for flags in (["-4"], ["-w"], ["-disinterp", "-4"]):
        ra = run(["dcraw_emu", *flags, "-Z", "-", src], check=False)
        rb = run(["dcraw_emu", *flags, "-Z", "-", out], check=False)
        if ra.returncode != 0 or rb.returncode != 0 or ra.stdout != rb.stdout or not rb.stdout:
            fail(f"{label}/develop", f"dcraw_emu {' '.join(flags)}: outputs differ "
                 f"({len(ra.stdout)} and {len(rb.stdout)} bytes) {rb.stderr.decode(errors='replace')}")
            return
    ok(f"{label}/develop")


def check_tiff(q, name, src, work, generated, previews=(), raw=False):
    data = src.read_bytes()
    if generated:
        if SECRET in data:
            ok(f"{name}/gen")
        else:
            fail(f"{name}/gen", "the marker text is missing from the input")
    for options in ((), ("-thorough",)):
        label = name + ("/thorough" if options else "")
        out, report = clean_and_info(q, label, src, work, options)
        if out is None:
            continue
        cleaned = out.read_bytes()
        if SECRET in cleaned or b"SECRET" in cleaned:
            fail(f"{label}/secret", "marker text left in the output")
        else:
            ok(f"{label}/secret")
        r = run(["tiffcmp", src, out], check=False)
        if r.returncode == 0:
            ok(f"{label}/pixels")
        else:
            fail(f"{label}/pixels", r.stdout.decode(errors="replace"))
        if previews:
            check_previews(label, src, out, work, previews)
            left = {t for t in exiftool_tags(out) if t in PRIVATE_TAGS}
            if left:
                fail(f"{label}/tags", sorted(left))
            else:
                ok(f"{label}/tags")
        if raw:
            check_raw_developer(label, src, out)
        tables, _ = table_ranges(src)
        bad = [i for i in range(len(data)) if i < len(cleaned) and data[i] != cleaned[i] and cleaned[i] != 0
               and not any(a <= i < b for a, b in tables)]
        if len(cleaned) == len(data) and not bad:
            ok(f"{label}/bytes")
        else:
            fail(f"{label}/bytes", f"size {len(data)} -> {len(cleaned)}, changed bytes {bad[:5]}")
        new = warnings(["tiffinfo", out]) - warnings(["tiffinfo", src])
        if new:
            fail(f"{label}/tiffinfo", new)
        else:
            ok(f"{label}/tiffinfo")
        new = warnings(["exiftool", "-validate", "-warning", "-a", out]) - warnings(
            ["exiftool", "-validate", "-warning", "-a", src])
        if new:
            fail(f"{label}/validate", new)
        else:
            ok(f"{label}/validate")


def make_jxl(work, convert):
    files = {}
    jpg = work / "photo.jpg"
    run([convert, "-size", "96x64", "gradient:red-blue", "-quality", "90", jpg])
    run(["exiftool", "-q", "-overwrite_original", "-Artist=SECRETMARK", "-GPSLatitude=48.1", "-GPSLatitudeRef=N",
         "-XMP-dc:Creator=SECRETMARK", "-Comment=SECRETMARK", "-IPTC:By-line=SECRETMARK", jpg])
    files["cjxl-jpeg"] = (work / "a.jxl", [], ["jxlp", "jbrd", "brob"])
    run(["cjxl", jpg, work / "a.jxl"])
    files["cjxl-jpeg-no-jbrd"] = (work / "b.jxl", [], ["jxlp", "brob"])
    run(["cjxl", jpg, work / "b.jxl", "--jpeg_store_metadata=0"])
    png = work / "p.png"
    run([convert, "-size", "40x30", "gradient:green-white", "-depth", "8", png])
    run(["cjxl", png, work / "bare.jxl"])
    files["bare"] = (work / "bare.jxl", [], None)
    shutil.copyfile(work / "bare.jxl", work / "wrapped.jxl")
    run(["exiftool", "-q", "-m", "-overwrite_original", "-Artist=SECRETMARK", "-XMP-dc:Creator=SECRETMARK",
         work / "wrapped.jxl"])
    files["exiftool-wrapped"] = (work / "wrapped.jxl", [], ["Exif", "xml ", "jxlc"])
    png16 = work / "p16.png"
    run([convert, "-size", "40x30", "gradient:green-white", "-depth", "16", png16])
    run(["cjxl", png16, work / "level.jxl", "-d", "0"])
    files["lossless-16bit"] = (work / "level.jxl", [], ["jxlc"])
    return files


def make_tiffs(work, convert):
    files = {}
    base = work / "base.tif"
    run([convert, "-size", "120x80", "gradient:red-blue", "-depth", "8", "-compress", "none", base])
    tagged = work / "tagged.tif"
    shutil.copyfile(base, tagged)
    run(["exiftool", "-q", "-overwrite_original", "-Artist=SECRETMARK", "-Software=SECRETMARK",
         "-HostComputer=SECRETMARK", "-ImageDescription=SECRETMARK", "-GPSLatitude=48.1", "-GPSLatitudeRef=N",
         "-SerialNumber=SECRETMARK", "-XMP-dc:Creator=SECRETMARK", "-IPTC:By-line=SECRETMARK",
         "-Orientation#=6", tagged])
    files["exiftool-tagged"] = tagged
    tiles = work / "tiles.tif"
    run(["tiffcp", "-t", "-w", "32", "-l", "32", "-c", "lzw", tagged, tiles])
    run(["tiffset", "-s", "315", "SECRETMARK-tiffset", tiles])
    files["tiffcp-tiles-tiffset"] = tiles
    page2 = work / "page2.tif"
    shutil.copyfile(base, page2)
    run(["exiftool", "-q", "-overwrite_original", "-Artist=SECRETMARK", page2])
    pages = work / "pages.tif"
    run(["tiffcp", tagged, page2, pages])
    files["tiffcp-multipage"] = pages
    big = work / "big.tif"
    run(["tiffcp", "-8", pages, big])
    files["tiffcp-bigtiff"] = big
    return files


def make_raws(work, convert):
    """DNGs and a TIFF with a JPEG preview whose own segments carry EXIF
    with GPS, XMP, IPTC and a comment."""
    jpg = work / "preview.jpg"
    run([convert, "-size", "96x72", "gradient:orange-navy", "-sampling-factor", "2x2", "-quality", "85", jpg])
    run(["exiftool", "-q", "-overwrite_original", "-Artist=SECRETMARK", "-GPSLatitude=48.1", "-GPSLatitudeRef=N",
         "-SerialNumber=SECRETMARK", "-XMP-dc:Creator=SECRETMARK", "-Comment=SECRETMARK",
         "-IPTC:By-line=SECRETMARK", jpg])
    return dng_maker.make_files(work, jpg.read_bytes())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quorlix", required=True, type=Path)
    parser.add_argument("--corpus", type=Path)
    parser.add_argument("--work", type=Path)
    parser.add_argument("--convert", default="/usr/bin/convert-im6.q16")
    args = parser.parse_args()
    work = (args.work or Path(tempfile.mkdtemp(prefix="quorlix-stills."))) / "stills"
    work.mkdir(parents=True, exist_ok=True)
    q = args.quorlix

    for name, (path, _, boxes) in make_jxl(work, args.convert).items():
        check_jxl(q, f"gen/{name}", path, work, boxes)
    for name, path in make_tiffs(work, args.convert).items():
        check_tiff(q, f"gen/{name}", path, work, True)
    libraw = shutil.which("raw-identify") and shutil.which("dcraw_emu")
    if not libraw:
        print("skip raw developer checks: raw-identify and dcraw_emu missing (libraw-bin)", flush=True)
    for name, (path, previews) in make_raws(work, args.convert).items():
        check_tiff(q, f"gen/{name}", path, work, True, previews, raw=path.suffix == ".dng" and bool(libraw))

    if args.corpus and args.corpus.is_dir():
        for path in sorted(args.corpus.iterdir()):
            suffix = path.suffix.lower()
            if suffix not in (".jxl", ".tif", ".tiff"):
                continue
            local = work / path.name.replace(" ", "_")
            shutil.copyfile(path, local)
            if suffix == ".jxl":
                check_jxl(q, f"corpus/{path.name}", local, work)
            else:
                check_tiff(q, f"corpus/{path.name}", local, work, False)

    return results.summary("stills")


if __name__ == "__main__":
    sys.exit(main())
