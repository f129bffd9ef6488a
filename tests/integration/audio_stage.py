#!/usr/bin/env python3
"""Integration stage for recordings (MP3, FLAC, Ogg Vorbis, Opus, Ogg FLAC,
WAV, RF64, AIFF): ffmpeg, flac, oggenc, vorbiscomment, opusenc, sox and
mutagen write files carrying a marker text in every place they put metadata
(ID3v2.3/2.4 with pictures, ID3v1, APEv2, Vorbis comments and pictures, FLAC
foreign RIFF chunks, LIST/INFO, bext, iXML, AIFF text chunks), and the built
quorlix cleans them and the corpus recordings, default and thorough.

Checks per file and mode:
  clean   quorlix cleans it and names a recording format
  size    same-size formats keep the input's size; MP3 only loses its end
  audio   ffmpeg's decoded audio (-f md5) is identical; for MP3 and FLAC the
          audio packets (-c copy) too
  valid   flac -t, ogginfo, opusinfo and ffprobe -v error report nothing
  marker  the marker text is in no byte of the output, and exiftool,
          ffprobe, mediainfo and metaflac --list show none of it
  again   cleaning the output once more changes nothing

Prints "ok NAME" or "FAIL NAME: reason" per check and ends with
"audio: N passed, M failed". A missing ffmpeg or exiftool skips the stage; a
missing flac, vorbis-tools, opus-tools, sox or mutagen skips the files they
make. Speex is not checked: Debian has no Speex encoder.
"""

import argparse
import shutil
import struct
import sys
from pathlib import Path

import results
from results import fail, ok, run

MARKER = "QXSECRET"


def have(tool):
    return shutil.which(tool) is not None


# ---- fixtures -----------------------------------------------------------------

SINE = ["-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-fflags", "+bitexact", "-flags", "+bitexact"]


def meta(*pairs):
    args = []
    for key in pairs:
        args += ["-metadata", f"{key}={MARKER} {key}"]
    return args


def add_riff_chunk(path, cid, payload):
    """Inserts a chunk before `data` and fixes the RIFF size. The payload is
    made of even length: oggenc misreads the pad byte of an odd chunk."""
    if len(payload) % 2:
        payload += b" "
    data = bytearray(path.read_bytes())
    at = data.find(b"data", 12)
    chunk = cid + struct.pack("<I", len(payload)) + payload + (b"\0" if len(payload) % 2 else b"")
    data[at:at] = chunk
    struct.pack_into("<I", data, 4, len(data) - 8)
    path.write_bytes(bytes(data))


def make_cover(work):
    cover = work / "cover.jpg"
    run(["ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", cover])
    run(["exiftool", "-q", "-overwrite_original", "-GPSLatitude=48.8583", "-GPSLatitudeRef=N",
         "-GPSLongitude=2.2945", "-GPSLongitudeRef=E", f"-Artist={MARKER} cover", cover])
    return cover


def make_fixtures(work):
    out = {}
    cover = make_cover(work)

    def ff(name, *args):
        path = work / name
        run(["ffmpeg", "-y", "-v", "error"] + SINE + list(args) + [path])
        out[name] = path
        return path

    wav = ff("bext.wav", "-write_bext", "1", *meta("title", "artist", "comment", "originator", "description",
                                                     "originator_reference", "coding_history"),
             "-metadata", "origination_date=2024-05-01", "-metadata", "origination_time=10:11:12")
    add_riff_chunk(wav, b"iXML", f"<BWFXML><PROJECT>{MARKER}</PROJECT><NOTE>{MARKER}</NOTE></BWFXML>".encode())
    add_riff_chunk(wav, b"_PMX", f'<x:xmpmeta xmlns:x="adobe:ns:meta/">{MARKER}</x:xmpmeta>'.encode())
    ff("rf64.wav", "-rf64", "always", *meta("title", "artist"))
    ff("id3v23.mp3", "-c:a", "libmp3lame", "-id3v2_version", "3", "-write_id3v1", "1", *meta("title", "artist", "album"))
    ff("id3v24.mp3", "-c:a", "libmp3lame", "-id3v2_version", "4", *meta("title", "artist", "comment"))
    ff("tags.aiff", "-write_id3v2", "1", *meta("title", "artist", "copyright", "comment"))
    ff("tags.ogg", "-c:a", "libvorbis", *meta("title", "artist", "location"))
    ff("tags.opus", "-c:a", "libopus", *meta("title", "artist"))
    ff("tags.flac", *meta("title", "artist"))
    if b"libspeex" in run(["ffmpeg", "-hide_banner", "-encoders"]).stdout:
        ff("tags.spx", "-ar", "16000", "-c:a", "libspeex", *meta("title", "artist"))
    if have("flac"):
        foreign = work / "foreign.flac"
        run(["flac", "-s", "-f", "--keep-foreign-metadata", "--picture", cover, "-T", f"ARTIST={MARKER}",
             "-o", foreign, wav])
        out["foreign.flac"] = foreign
        oggflac = work / "flac.oga"
        run(["flac", "-s", "-f", "--ogg", "-T", f"ARTIST={MARKER}", "--picture", cover, "-o", oggflac, wav])
        out["flac.oga"] = oggflac
    if have("oggenc") and have("vorbiscomment"):
        vorbis = work / "oggenc.ogg"
        run(["oggenc", "-Q", "-c", f"ARTIST={MARKER}", "-o", vorbis, wav])
        run(["vorbiscomment", "-a", "-t", f"LOCATION={MARKER} place", vorbis])
        out["oggenc.ogg"] = vorbis
    if have("opusenc"):
        opus = work / "opusenc.opus"
        run(["opusenc", "--quiet", "--comment", f"ARTIST={MARKER}", "--picture", cover, wav, opus])
        out["opusenc.opus"] = opus
    if have("sox"):
        sox = work / "sox.aiff"
        run(["sox", wav, "--comment", f"{MARKER} sox", sox])
        out["sox.aiff"] = sox
    try:
        import mutagen.apev2
        import mutagen.id3
        path = work / "mutagen.mp3"
        shutil.copy(out["id3v23.mp3"], path)
        tags = mutagen.id3.ID3(path)
        tags.add(mutagen.id3.APIC(encoding=3, mime="image/jpeg", type=3, desc=MARKER, data=cover.read_bytes()))
        tags.add(mutagen.id3.TXXX(encoding=3, desc="LOCATION", text=[MARKER]))
        tags.save(path, v2_version=4, v1=2)
        ape = mutagen.apev2.APEv2()
        ape["Artist"] = MARKER
        ape.save(path)
        out["mutagen.mp3"] = path
    except ImportError:
        pass
    return out


# ---- oracles ------------------------------------------------------------------

def decoded(path):
    return run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-f", "md5", "-"]).stdout


def packets(path):
    return run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-c", "copy", "-f", "md5", "-"]).stdout


def validity(path, fmt):
    problems = []
    r = run(["ffprobe", "-v", "error", path], check=False)
    if r.returncode != 0 or r.stderr.strip():
        problems.append("ffprobe: " + r.stderr.decode(errors="replace")[-200:])
    suffix = path.suffix
    if fmt == "flac" and suffix == ".flac" and have("flac"):
        r = run(["flac", "-t", "-s", path], check=False)
        if r.returncode != 0:
            problems.append("flac -t: " + r.stderr.decode(errors="replace")[-200:])
    if fmt == "ogg" and have("ogginfo"):
        r = run(["ogginfo", "-q", path], check=False)
        text = (r.stdout + r.stderr).decode(errors="replace")
        if r.returncode != 0 or "WARNING" in text or "ERROR" in text:
            problems.append("ogginfo: " + text[-200:])
    if fmt == "opus" and have("opusinfo"):
        r = run(["opusinfo", "-q", path], check=False)
        text = (r.stdout + r.stderr).decode(errors="replace")
        if r.returncode != 0 or "WARNING" in text or "ERROR" in text:
            problems.append("opusinfo: " + text[-200:])
    return problems


def marker_seen(path):
    where = []
    if MARKER.encode() in path.read_bytes():
        where.append("bytes")
    outputs = {
        "exiftool": ["exiftool", "-a", "-G1", "-ee", path],
        "ffprobe": ["ffprobe", "-v", "error", "-show_format", "-show_streams", path],
    }
    if have("mediainfo"):
        outputs["mediainfo"] = ["mediainfo", "-f", path]
    if have("metaflac") and path.suffix == ".flac":
        outputs["metaflac"] = ["metaflac", "--list", path]
    for name, cmd in outputs.items():
        r = run(cmd, check=False)
        if MARKER in r.stdout.decode(errors="replace"):
            where.append(name)
    if have("metaflac") and path.suffix == ".flac":
        listing = run(["metaflac", "--list", path], check=False).stdout.decode(errors="replace")
        for block in ("PICTURE", "APPLICATION", "comments: 1", "comments: 2"):
            if block in listing:
                where.append(f"metaflac {block}")
    return where


SAME_SIZE = {"flac", "ogg", "opus", "wav", "aiff"}


def check(q, name, path, work, thorough):
    label = f"{name}{' thorough' if thorough else ''}"
    out = work / ("clean-" + ("t-" if thorough else "") + name)
    args = [q, "-json"] + (["-thorough"] if thorough else []) + [path, out]
    r = run(args, check=False)
    if r.returncode != 0:
        fail(f"clean {label}", r.stderr.decode(errors="replace") + r.stdout.decode(errors="replace"))
        return
    import json
    report = json.loads(r.stdout)
    fmt = report.get("format")
    if fmt not in SAME_SIZE | {"mp3"}:
        fail(f"clean {label}", f"format {fmt}")
        return
    ok(f"clean {label}")
    before, after = path.read_bytes(), out.read_bytes()
    if fmt in SAME_SIZE and len(after) != len(before):
        fail(f"size {label}", f"{len(before)} -> {len(after)}")
    elif fmt == "mp3" and len(after) > len(before):
        fail(f"size {label}", "grew")
    else:
        ok(f"size {label}")
    try:
        same = decoded(path) == decoded(out)
        if same and fmt in ("mp3", "flac") and path.suffix != ".oga":
            same = packets(path) == packets(out)
        ok(f"audio {label}") if same else fail(f"audio {label}", "decoded audio differs")
    except RuntimeError as e:
        fail(f"audio {label}", e)
    problems = validity(out, fmt)
    ok(f"valid {label}") if not problems else fail(f"valid {label}", "; ".join(problems))
    if name.startswith("corpus:"):
        ok(f"marker {label}")
    else:
        seen = marker_seen(out)
        ok(f"marker {label}") if not seen else fail(f"marker {label}", ", ".join(seen))
    again = work / ("again-" + out.name)
    r = run([q] + (["-thorough"] if thorough else []) + [out, again], check=False)
    if r.returncode != 0 or again.read_bytes() != after:
        fail(f"again {label}", r.stderr.decode(errors="replace"))
    else:
        ok(f"again {label}")


CORPUS = ["tika__testMP3id3v1_v2.mp3", "tika__testFLAC_coverArt.flac", "tika__testVORBIS.ogg",
          "tika__testOPUS.opus", "tika__testWAV.wav", "tika__testAIFF.aif"]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--quorlix", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--corpus", required=True)
    a = p.parse_args()
    if not (have("ffmpeg") and have("exiftool")):
        print("audio: skipped (ffmpeg or exiftool missing)")
        return 0
    work = Path(a.work) / "audio"
    work.mkdir(parents=True, exist_ok=True)
    files = make_fixtures(work)
    docs = Path(a.corpus).parent / "corpus-docs"
    for name in CORPUS:
        if (docs / name).exists():
            files["corpus:" + name] = docs / name
    for name, path in files.items():
        for thorough in (False, True):
            check(a.quorlix, name, path, work, thorough)
    return results.summary("audio")


if __name__ == "__main__":
    sys.exit(main())
