#!/usr/bin/env python3
"""Integration stage for movies (MP4, MOV, 3GP, M4V) and an AVIF image
sequence: ffmpeg makes short clips carrying a location, make, model and dates
in each place writers put them (QuickTime user data, 3GPP loci, mdta keys,
faststart, fragmented, a tx3g subtitle track, GoPro's GPS track in fragments),
exiftool adds Apple keys, user data, item list and XMP, and the built quorlix
cleans them and the corpus movies, default and thorough.

Checks per file and mode:
  clean   quorlix cleans it and names a movie format
  size    the output has the input's size
  bytes   every changed byte lies in a box that became `free` at the same
          place and size, in the creation/modification fields of mvhd, tkhd or
          mdhd, is a sample byte in mdat set to zero, or (thorough) lies in
          handler names, free boxes and mdat
  meta    exiftool -a -G1 (with -ee in thorough mode) finds no location, make,
          model, serial number, XMP or C2PA
  places  exiftool -ee3 -a -G1 finds no position, location or detected face
          anywhere, timed-metadata and subtitle samples included, in either
          mode (the tracks that carry them go by default)
  packets ffmpeg -c copy -f framemd5 of every video and audio stream is
          identical to the input's
  frames  ffmpeg -map 0:v -map 0:a? -f framemd5 of the decoded picture and
          sound is identical to the input's
  probe   ffprobe reads the same video/audio/subtitle streams, codecs and
          durations, but for a subtitle track of GPS coordinates, which is gone
  info    mediainfo reads the same video, audio and text tracks (format,
          codec, duration, frames, size) and finds no location, make, model, serial number or
          recording date
  again   cleaning the output once more changes nothing
Hostile corpus inputs are refused as malformed, quickly.

Prints "ok NAME" or "FAIL NAME: reason" per check and ends with
"video: N passed, M failed". A missing ffmpeg or exiftool skips the stage; a
missing mediainfo skips its check.
"""

import argparse
import json
import shutil
import struct
import sys
import time
from pathlib import Path

import results
from results import fail, ok, run



# ---- boxes ------------------------------------------------------------------

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"udta", b"edts", b"mvex", b"tref", b"dinf"}


def boxes(data, begin, end, depth=0):
    """Yields (offset, header, size, type, depth) for the boxes of a range,
    descending into the containers cleaning looks at."""
    at = begin
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
            header = 16
        elif size == 0:
            size = end - at
        if size < header or at + size > end:
            return
        yield at, header, size, kind, depth
        if kind in CONTAINERS:
            yield from boxes(data, at + header, at + size, depth + 1)
        at += size


def allowed_ranges(before, after, thorough):
    """Ranges of the input where cleaning may change bytes."""
    ranges = []
    for at, header, size, kind, depth in boxes(before, 0, len(before)):
        if after[at + 4:at + 8] == b"free" and kind != b"free":
            ranges.append((at, at + size))
        if kind == b"meta" and depth == 0 and after[at + 4:at + 8] == b"meta" and before[8:12] in (b"avif", b"avis", b"heic", b"heix", b"msf1", b"mif1"):
            # An image sequence's still-image meta box is cleaned by the HEIF
            # rules (thorough mode empties item names), which the formats
            # stage checks.
            ranges.append((at, at + size))
        if kind in (b"mvhd", b"tkhd", b"mdhd"):
            width = 16 if before[at + header] == 1 else 8
            ranges.append((at + header + 4, at + header + 4 + width))
        if thorough:
            if kind == b"hdlr":
                ranges.append((at + header + 24, at + size))
            if kind in (b"free", b"skip", b"mdat"):
                ranges.append((at + header, at + size))
    return ranges


def zeroed_media(before):
    """The media data, where the default cleaning may zero the samples of a
    track of positions, telemetry or faces (and nothing else)."""
    return [(at + header, at + size) for at, header, size, kind, _ in boxes(before, 0, len(before)) if kind == b"mdat"]


def check_bytes(before, after, thorough):
    ranges = sorted(allowed_ranges(before, after, thorough))
    media = [] if thorough else zeroed_media(before)
    changed = [i for i in range(len(before)) if before[i] != after[i]]
    for i in changed:
        if not any(b <= i < e for b, e in ranges) and not (after[i] == 0 and any(b <= i < e for b, e in media)):
            return f"byte {i} changed outside a planned blank"
    return None


# ---- oracles ----------------------------------------------------------------

LEAKS = ("GPS", "Location", "Make", "Model", "Serial", "C2PA", "JUMBF", "Creator")


def leaks(path, extract):
    cmd = ["exiftool", "-j", "-a", "-G1", "-s"] + (["-ee"] if extract else []) + [str(path)]
    tags = json.loads(run(cmd).stdout)[0]
    found = []
    for key, value in tags.items():
        group, _, name = key.partition(":")
        if group.startswith("XMP") or any(word in name for word in LEAKS):
            if name in ("ColorProfiles",) or group in ("System", "File"):
                continue
            found.append(f"{key}={value}")
    return found


PLACES = ("GPS", "Location", "DetectedFace", "Coordinates")


def places(path):
    """Positions, locations and faces exiftool finds anywhere, embedded
    timed metadata and subtitles included."""
    tags = json.loads(run(["exiftool", "-j", "-ee3", "-a", "-G1", "-s", str(path)]).stdout)[0]
    return sorted({key for key in tags
                   if any(word in key.partition(":")[2] for word in PLACES) and not key.startswith(("System", "File"))})


def frames(path):
    r = run(["ffmpeg", "-v", "error", "-i", str(path), "-map", "0:v", "-map", "0:a?", "-f", "framemd5", "-"],
            check=False)
    return r.returncode, [l for l in r.stdout.decode(errors="replace").splitlines() if not l.startswith("#")]


def packets(path, kind):
    r = run(["ffmpeg", "-v", "error", "-i", str(path), "-map", f"0:{kind}?", "-c", "copy", "-f", "framemd5", "-"],
            check=False)
    lines = [l for l in r.stdout.decode(errors="replace").splitlines() if not l.startswith("#")]
    return r.returncode, lines


def probe(path):
    r = run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name,duration", "-of", "json",
             str(path)], check=False)
    streams = json.loads(r.stdout or b"{}").get("streams", [])
    return [(s.get("codec_type"), s.get("codec_name"), s.get("duration")) for s in streams
            if s.get("codec_type") in ("video", "audio", "subtitle")]


MEDIAINFO_FIELDS = ("@type", "Format", "CodecID", "Duration", "FrameCount", "Width", "Height", "SamplingRate",
                    "Channels")
MEDIAINFO_LEAKS = ("Location", "xyz", "Make", "Model", "Serial", "Recorded_Date", "Encoded_Date", "Tagged_Date",
                   "com.apple", "com.android")


def mediainfo(path):
    """The tracks mediainfo reads, and the fields of them that give a place,
    a device or a date away."""
    r = run(["mediainfo", "--Output=JSON", str(path)], check=False)
    tracks = (json.loads(r.stdout or b"{}").get("media") or {}).get("track", [])
    kept, leaked = [], []
    for t in tracks:
        if t.get("@type") in ("Video", "Audio", "Text"):
            kept.append(tuple(t.get(k) for k in MEDIAINFO_FIELDS))
        fields = dict(t)
        fields.update(t.get("extra") or {})
        leaked += [f"{t.get('@type')}:{k}={v}" for k, v in fields.items() if any(w in k for w in MEDIAINFO_LEAKS)]
    return kept, leaked


# ---- fixtures -----------------------------------------------------------------

BASE = ["-f", "lavfi", "-i", "testsrc=size=160x120:rate=15:duration=1", "-f", "lavfi", "-i", "sine=duration=1",
        "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", "-fflags", "+bitexact"]
PLACE = ["-metadata", "location=+37.7749-122.4194/"]


def make_fixtures(work):
    out = {}

    def ff(name, *args):
        path = work / name
        run(["ffmpeg", "-y", "-v", "error"] + BASE + list(args) + [str(path)])
        out[name] = path
        return path

    ff("udta.mov", *PLACE, "-metadata", "make=Maker", "-metadata", "model=Camera", "-metadata", "date=2024")
    ff("loci.mp4", *PLACE)
    ff("loci.m4v", *PLACE)
    ff("loci.3gp", *PLACE)
    ff("mdta.mp4", "-movflags", "use_metadata_tags", "-metadata",
       "com.apple.quicktime.location.ISO6709=+37.7749-122.4194+010.000/", "-metadata", "com.apple.quicktime.make=Apple",
       "-metadata", "com.apple.quicktime.model=iPhone")
    ff("faststart.mp4", *PLACE, "-movflags", "faststart")
    ff("fragmented.mp4", *PLACE, "-movflags", "frag_keyframe+empty_moov")
    srt = work / "gps.srt"
    srt.write_text("1\n00:00:00,000 --> 00:00:01,000\nGPS 48.8583 2.2945\n")
    path = work / "subtitle.mp4"
    run(["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=15:duration=1", "-i", str(srt),
         "-c:v", "libx264", "-preset", "ultrafast", "-c:s", "mov_text", "-fflags", "+bitexact", str(path)])
    out["subtitle.mp4"] = path
    keys = work / "keys.mov"
    run(["exiftool", "-q", "-Keys:GPSCoordinates=48.8583, 2.2945, 35", "-Keys:Make=Apple",
         "-Keys:Model=iPhone 15 Pro", "-Keys:Software=17.4", "-Keys:CreationDate=2024:05:01 12:00:00+02:00",
         "-UserData:GPSCoordinates=48.8583, 2.2945", "-XMP-dc:Creator=Jane", "-XMP-exif:GPSLatitude=48.8583",
         "-o", str(keys), str(out["udta.mov"])])
    out["keys.mov"] = keys
    xmp = work / "xmp.mp4"
    run(["exiftool", "-q", "-XMP-dc:Creator=Jane", "-XMP-exif:GPSLatitude=48.8583",
         "-ItemList:GPSCoordinates=48.8583, 2.2945", "-o", str(xmp), str(out["loci.mp4"])])
    out["xmp.mp4"] = xmp
    # An AVIF image sequence (a still image's meta beside a movie box) that
    # exiftool gives a position, make, model and date in the movie box.
    sequence = work / "sequence.avif"
    try:
        run(["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=d=1:s=64x64:r=5", "-c:v", "libaom-av1",
             "-cpu-used", "8", "-fflags", "+bitexact", str(sequence)])
        run(["exiftool", "-q", "-overwrite_original", "-UserData:GPSCoordinates=48.8584, 2.2945",
             "-UserData:Make=Samsung", "-UserData:Model=SM-S911B", "-QuickTime:CreateDate=2024:05:01 10:00:00",
             str(sequence)])
        out["sequence.avif"] = sequence
    except RuntimeError as e:
        print(f"note: no AVIF sequence ({e})")
    return out


# ---- the checks ---------------------------------------------------------------

# Fixtures whose subtitle track holds GPS coordinates, which cleaning removes.
GPS_SUBTITLES = ("subtitle.mp4",)

def check_file(quorlix, work, name, path, thorough):
    mode = "thorough" if thorough else "default"
    tag = f"{name} {mode}"
    cleaned = work / f"clean-{mode}-{path.name}"
    args = [quorlix, "-json"] + (["-thorough"] if thorough else []) + [str(path), str(cleaned)]
    r = run(args, check=False)
    if r.returncode != 0:
        fail(f"clean {tag}", r.stderr.decode(errors="replace"))
        return
    report = json.loads(r.stdout)
    formats = ("avif",) if path.suffix == ".avif" else ("mp4", "mov", "3gp", "3g2", "m4v")
    if report.get("format") not in formats:
        fail(f"clean {tag}", f"format {report.get('format')}")
        return
    ok(f"clean {tag}")
    before, after = path.read_bytes(), cleaned.read_bytes()
    if len(before) != len(after):
        fail(f"size {tag}", f"{len(before)} -> {len(after)}")
        return
    ok(f"size {tag}")
    problem = check_bytes(before, after, thorough)
    if problem:
        fail(f"bytes {tag}", problem)
    else:
        ok(f"bytes {tag}")
    left = leaks(cleaned, thorough)
    if left:
        fail(f"meta {tag}", ", ".join(left))
    else:
        ok(f"meta {tag}")
    left = places(cleaned)
    if left:
        fail(f"places {tag}", ", ".join(left))
    else:
        ok(f"places {tag}")
    rc_in, f_in = frames(path)
    rc_out, f_out = frames(cleaned)
    if rc_in == 0 and (rc_out != 0 or f_in != f_out):
        fail(f"frames {tag}", "decoded picture or sound differs")
    else:
        ok(f"frames {tag}")
    same = True
    for kind in ("v", "a"):
        rc_in, p_in = packets(path, kind)
        rc_out, p_out = packets(cleaned, kind)
        if rc_in == 0 and (rc_out != 0 or p_in != p_out):
            fail(f"packets {tag}", f"stream kind {kind} differs")
            same = False
    if same:
        ok(f"packets {tag}")
    # A subtitle track whose text holds coordinates is removed; every other
    # stream stays as it was.
    streams_in = probe(path)
    streams_out = probe(cleaned)
    if name in GPS_SUBTITLES:
        streams_in = [s for s in streams_in if s[0] != "subtitle"]
    if streams_in != streams_out:
        fail(f"probe {tag}", f"{streams_in} != {streams_out}")
    else:
        ok(f"probe {tag}")
    if shutil.which("mediainfo"):
        tracks_in, _ = mediainfo(path)
        tracks_out, leaked = mediainfo(cleaned)
        if name in GPS_SUBTITLES:
            tracks_in = [t for t in tracks_in if t[0] != "Text"]
        if tracks_in != tracks_out:
            fail(f"info {tag}", f"{tracks_in} != {tracks_out}")
        elif leaked:
            fail(f"info {tag}", ", ".join(leaked))
        else:
            ok(f"info {tag}")
    again = work / f"again-{mode}-{path.name}"
    r = run([quorlix] + (["-thorough"] if thorough else []) + [str(cleaned), str(again)], check=False)
    if r.returncode != 0 or again.read_bytes() != after:
        fail(f"again {tag}", r.stderr.decode(errors="replace") or "output changed")
    else:
        ok(f"again {tag}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quorlix", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--corpus", required=True)
    args = parser.parse_args()
    for tool in ("ffmpeg", "ffprobe", "exiftool"):
        if shutil.which(tool) is None:
            print(f"video: skipped ({tool} missing)")
            return 0
    work = Path(args.work) / "video"
    work.mkdir(parents=True, exist_ok=True)
    files = make_fixtures(work)
    corpus = Path(args.corpus)
    hostile = []
    if corpus.is_dir():
        for p in sorted(corpus.iterdir()):
            if p.suffix.lower() in (".mp4", ".mov", ".m4v", ".3gp", ".3g2"):
                (hostile if "nested_moov" in p.name else []).append(p)
                if "nested_moov" not in p.name:
                    files[p.name] = p
    gopro = corpus / "gpmf-parser__samples_max-heromode.mp4"
    if gopro.is_file():
        # GoPro's GPS track in a fragmented movie: its samples are zeroed.
        path = work / "gpmd-fragmented.mov"
        run(["ffmpeg", "-y", "-v", "error", "-i", str(gopro), "-map", "0:v:0", "-map", "0:3",
             "-c", "copy", "-tag:d", "gpmd", "-movflags", "frag_keyframe+empty_moov", "-f", "mov", str(path)])
        files[path.name] = path
    for name, path in files.items():
        for thorough in (False, True):
            check_file(args.quorlix, work, name, path, thorough)
    for p in hostile:
        start = time.monotonic()
        r = run([args.quorlix, str(p), str(work / "hostile.mp4")], check=False)
        took = time.monotonic() - start
        if r.returncode != 0 and b"malformed" in r.stderr and took < 5:
            ok(f"refused {p.name}")
        else:
            fail(f"refused {p.name}", f"exit {r.returncode} after {took:.1f} s: {r.stderr[-200:]}")
    return results.summary("video")


if __name__ == "__main__":
    sys.exit(main())
