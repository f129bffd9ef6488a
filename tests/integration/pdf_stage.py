#!/usr/bin/env python3
"""PDF stage: PDFs written at test time (a hand-written writer below, qpdf,
cjpeg and exiftool) and the shared document corpus are cleaned by the built
quorlix, and independent readers judge the result:

  clean     quorlix cleans it (exit 0), or refuses it with the expected message
  check     qpdf --check finds no error in the output
  pixels    pdftoppm -r 72 renders every page of input and output identically
  text      pdftotext gives the same text
  meta      exiftool finds no author, company, date, software, XMP or GPS
  strings   the output's bytes hold none of the values written into the input
            nor the text of an earlier revision
  images    the JPEG images pdfimages takes out of the output carry no GPS
  again     cleaning the output again gives the very same bytes
  form      object streams, linearization and encryption follow the input

Each check prints "ok NAME" or "FAIL NAME: reason"; the last line is
"pdf: N passed, M failed". Needs qpdf, poppler-utils, exiftool and cjpeg; the
stage is skipped (with a line saying so) when they are missing.
"""

import argparse
import json
import re
import shutil
import subprocess
import sys
import time
import zlib
from pathlib import Path

import libreoffice
import results
from results import fail, ok

TOOL_TIMEOUT = 120
# A hostile input must be refused or cleaned within this.
HOSTILE_SECONDS = 40


def run(cmd, check=True, timeout=TOOL_TIMEOUT):
    proc = subprocess.run([str(c) for c in cmd], capture_output=True, timeout=timeout)
    if check and proc.returncode != 0:
        raise RuntimeError(f"{Path(str(cmd[0])).name} exited {proc.returncode}: "
                           f"{proc.stderr.decode('utf-8', 'replace').strip()[:300]}")
    return proc


# ---------------------------------------------------------------------------
# A small PDF writer: numbered objects, a classic cross-reference table, and
# incremental updates appended after the file as real writers append them.

def stream(extra, data):
    return b"<< " + extra + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def xref_section(objs, offsets, start):
    out = b"xref\n"
    for n in sorted(objs):
        out += b"%d 1\n%010d 00000 n \n" % (n, offsets[n])
    return out


def write_objects(buf, objs):
    offsets = {}
    for n in sorted(objs):
        offsets[n] = len(buf)
        buf += b"%d 0 obj\n" % n + objs[n] + b"\nendobj\n"
    return buf, offsets


def build(objs, trailer, version=b"1.7"):
    buf = bytearray(b"%PDF-" + version + b"\n%\xe2\xe3\xcf\xd3\n")
    buf, offsets = write_objects(buf, objs)
    xref_at = len(buf)
    size = max(objs) + 1
    buf += b"xref\n0 %d\n0000000000 65535 f \n" % size
    for n in range(1, size):
        buf += b"%010d 00000 n \n" % offsets[n] if n in offsets else b"0000000000 65535 f \n"
    buf += b"trailer\n<< /Size %d " % size + trailer + b" >>\nstartxref\n%d\n%%%%EOF\n" % xref_at
    return bytes(buf)


def update(base, objs, trailer):
    """Appends an incremental update replacing or adding `objs`."""
    prev = int(re.findall(rb"startxref\s+(\d+)", base)[-1])
    size = max(int(re.findall(rb"/Size (\d+)", base)[-1]), max(objs) + 1)
    buf = bytearray(base)
    buf, offsets = write_objects(buf, objs)
    xref_at = len(buf)
    buf += xref_section(objs, offsets, 0)
    buf += b"trailer\n<< /Size %d /Prev %d " % (size, prev) + trailer + b" >>\nstartxref\n%d\n%%%%EOF\n" % xref_at
    return bytes(buf)


def text_page(text):
    return b"BT /F1 24 Tf 72 700 Td (" + text + b") Tj ET"


def document(text=b"Visible page text", page_extra=b"", catalog_extra=b"", more=None, resources=b""):
    """Objects 1 catalog, 2 pages, 3 page, 4 font, 5 contents, then `more`."""
    objs = {
        1: b"<< /Type /Catalog /Pages 2 0 R " + catalog_extra + b">>",
        2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> "
           + resources + b">> /Contents 5 0 R " + page_extra + b">>",
        4: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        5: stream(b"", text_page(text)),
    }
    objs.update(more or {})
    return objs


INFO = (b"<< /Author (Alice Authorname) /Creator (SecretWriter 9.1) /Producer (LeakyPDF 3.2) "
        b"/CreationDate (D:20240102030405+01'00') /ModDate (D:20240203040506+01'00') "
        b"/Title (Quarterly plans) /Company (Initech Holdings) /CustomKey (custom value) >>")
XMP = (b'<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">'
       b'<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="" '
       b'xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmlns:dc="http://purl.org/dc/elements/1.1/" '
       b'xmlns:pdfaid="http://www.aiim.org/pdfa/ns/id/" xmlns:xmpMM="http://ns.adobe.com/xap/1.0/mm/" '
       b'xmp:CreatorTool="SecretWriter 9.1" xmp:CreateDate="2024-01-02T03:04:05+01:00" '
       b'xmpMM:DocumentID="uuid:feedface-0000-1111-2222-333344445555"%s>'
       b'<dc:creator><rdf:Seq><rdf:li>Alice Authorname</rdf:li></rdf:Seq></dc:creator>'
       b'</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end="w"?>')
SECRETS = [b"Alice Authorname", b"SecretWriter", b"LeakyPDF", b"Initech", b"custom value", b"feedface",
           b"Bob Reviewer", b"D:2024", b"2024-01-02", b"Quarterly plans", b"xmpmeta"]


def xmp_stream(pdfa=b""):
    return stream(b"/Type /Metadata /Subtype /XML", XMP % pdfa)


def make_jpeg(work, name):
    """A JPEG with an Artist and a GPS position, written by cjpeg and exiftool."""
    w, h = 64, 48
    ppm = bytearray(b"P6\n%d %d\n255\n" % (w, h))
    for y in range(h):
        for x in range(w):
            ppm += bytes(((x * 4) & 255, (y * 5) & 255, ((x + y) * 3) & 255))
    src = work / (name + ".ppm")
    src.write_bytes(bytes(ppm))
    jpg = work / (name + ".jpg")
    jpg.write_bytes(run(["cjpeg", "-quality", "90", src]).stdout)
    run(["exiftool", "-q", "-overwrite_original", "-Artist=Bob Reviewer", "-GPSLatitude=48.8583",
         "-GPSLatitudeRef=N", "-GPSLongitude=2.2945", "-GPSLongitudeRef=E", "-Comment=Bob Reviewer", jpg])
    return jpg.read_bytes(), w, h


def image_page(jpeg, w, h, flate):
    data = zlib.compress(jpeg) if flate else jpeg
    filt = b"[/FlateDecode /DCTDecode]" if flate else b"/DCTDecode"
    img = stream(b"/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                 b"/BitsPerComponent 8 /Filter " % (w, h) + filt, data)
    content = stream(b"", b"q 256 0 0 192 72 400 cm /Im1 Do Q " + text_page(b"Photo page"))
    return document(resources=b"/XObject << /Im1 6 0 R >>", more={5: content, 6: img})


# ---------------------------------------------------------------------------
# The cases

def cases(work):
    out = {}
    jpeg, w, h = make_jpeg(work, "photo")

    # Info and XMP written by exiftool as an incremental update, over a first
    # revision whose text a later revision replaced.
    first = build(document(text=b"Earlier draft wording"), b"/Root 1 0 R /ID [<00112233445566778899aabbccddeeff> <00112233445566778899aabbccddeeff>]")
    second = update(first, {5: stream(b"", text_page(b"Final wording"))},
                    b"/Root 1 0 R /ID [<00112233445566778899aabbccddeeff> <ffeeddccbbaa99887766554433221100>]")
    p = work / "revisions.pdf"
    p.write_bytes(second)
    run(["exiftool", "-q", "-overwrite_original", "-Author=Alice Authorname", "-Creator=SecretWriter 9.1",
         "-Producer=LeakyPDF 3.2", "-XMP-dc:Creator=Alice Authorname", "-Title=Quarterly plans", p])
    out["revisions"] = (p, [b"Earlier draft wording"])

    # Everything at once in one revision: Info, XMP on catalog, page and
    # image, PieceInfo, LastModified, a thumbnail, a reviewer's note.
    thumb = stream(b"/Width 8 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 8", bytes(64))
    objs = image_page(jpeg, w, h, flate=False)
    objs[1] = b"<< /Type /Catalog /Pages 2 0 R /Metadata 7 0 R /PieceInfo << /SecretWriter << /LastModified (D:20240102) /Private (Alice Authorname private) >> >> >>"
    objs[3] = objs[3][:-2] + (b"/Metadata 7 0 R /Thumb 8 0 R /LastModified (D:20240102030405) "
                              b"/Annots [9 0 R 10 0 R] >>")
    objs[7] = xmp_stream()
    objs[8] = thumb
    objs[9] = (b"<< /Type /Annot /Subtype /Text /Rect [300 300 320 320] /Contents (Please check the totals) "
               b"/T (Bob Reviewer) /M (D:20240304050607) /CreationDate (D:20240304050607) /Popup 10 0 R /P 3 0 R >>")
    objs[10] = b"<< /Type /Annot /Subtype /Popup /Rect [320 300 420 360] /Parent 9 0 R /P 3 0 R >>"
    objs[11] = INFO
    p = work / "everything.pdf"
    p.write_bytes(build(objs, b"/Root 1 0 R /Info 11 0 R /ID [<0a0b0c0d0a0b0c0d0a0b0c0d0a0b0c0d> <0a0b0c0d0a0b0c0d0a0b0c0d0a0b0c0d>]"))
    out["everything"] = (p, [b"Alice Authorname private"])

    # A JPEG wrapped in Flate: the filter chain must stay.
    objs = image_page(jpeg, w, h, flate=True)
    objs[7] = INFO
    p = work / "flate-jpeg.pdf"
    p.write_bytes(build(objs, b"/Root 1 0 R /Info 7 0 R"))
    out["flate-jpeg"] = (p, [])

    # qpdf's writer: object streams, and a linearized copy.
    objs = image_page(jpeg, w, h, flate=False)
    objs[1] = b"<< /Type /Catalog /Pages 2 0 R /Metadata 7 0 R >>"
    objs[7] = xmp_stream()
    objs[8] = INFO
    base = work / "base.pdf"
    base.write_bytes(build(objs, b"/Root 1 0 R /Info 8 0 R"))
    p = work / "objstm.pdf"
    run(["qpdf", "--object-streams=generate", base, p])
    out["objstm"] = (p, [])
    p = work / "linearized.pdf"
    run(["qpdf", "--linearize", base, p])
    out["linearized"] = (p, [])

    # Encrypted with an empty user password, AES-128 (the identifier stays)
    # and AES-256.
    for bits in ("128", "256"):
        p = work / f"encrypted-{bits}.pdf"
        aes = ["--use-aes=y"] if bits == "128" else []
        run(["qpdf", "--encrypt", "", "owner-secret", bits, *aes, "--", base, p])
        out[f"encrypted-{bits}"] = (p, [])

    # PDF/A: the catalog keeps an XMP packet with its identification only.
    objs = document(catalog_extra=b"/Metadata 6 0 R /OutputIntents [] ")
    objs[6] = xmp_stream(b' pdfaid:part="2" pdfaid:conformance="B"')
    objs[7] = INFO
    p = work / "pdfa.pdf"
    p.write_bytes(build(objs, b"/Root 1 0 R /Info 7 0 R"))
    out["pdfa"] = (p, [])

    # An attachment and document JavaScript: kept by default, reported.
    ef = stream(b"/Type /EmbeddedFile /Params << /ModDate (D:20240102) >>", b"attached notes by Alice")
    objs = document(catalog_extra=b"/Names << /EmbeddedFiles << /Names [(notes.txt) 6 0 R] >> "
                                  b"/JavaScript << /Names [(hello) 8 0 R] >> >> ")
    objs[6] = b"<< /Type /Filespec /F (notes.txt) /UF (notes.txt) /EF << /F 7 0 R >> >>"
    objs[7] = ef
    objs[8] = b"<< /S /JavaScript /JS (app.alert\\('hi'\\);) >>"
    objs[9] = INFO
    p = work / "attachment.pdf"
    p.write_bytes(build(objs, b"/Root 1 0 R /Info 9 0 R"))
    out["attachment"] = (p, [])

    # Pillow's writer: a photo as a page, with the properties it writes.
    try:
        from PIL import Image
        p = work / "pillow.pdf"
        Image.open(work / "photo.jpg").save(p, author="Alice Authorname", title="Quarterly plans",
                                            creator="SecretWriter 9.1", producer="LeakyPDF 3.2")
        out["pillow"] = (p, [])
    except ImportError:
        print("skip pillow: Pillow missing (python3-pil)")
    out.update(libreoffice_cases(work))
    return out


def libreoffice_cases(work):
    """PDFs LibreOffice writes from a text document with properties, a photo
    and a comment: a plain export and a PDF/A-2b one."""
    if libreoffice.soffice() is None:
        print("skip LibreOffice's PDFs: LibreOffice missing (libreoffice-writer-nogui)")
        return {}
    import base64
    photo = base64.b64encode((work / "photo.jpg").read_bytes()).decode()
    fodt = (
        '<?xml version="1.0" encoding="UTF-8"?><office:document '
        'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
        'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
        'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
        'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" '
        'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:meta="urn:oasis:names:tc:opendocument:xmlns:meta:1.0" '
        'office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text"><office:meta>'
        "<meta:initial-creator>Alice Authorname</meta:initial-creator><dc:creator>Alice Authorname</dc:creator>"
        "<dc:title>Quarterly plans</dc:title><meta:keyword>Initech Holdings</meta:keyword>"
        '<meta:user-defined meta:name="Company">Initech Holdings</meta:user-defined></office:meta>'
        "<office:body><office:text><text:p>Visible page text written by LibreOffice.</text:p>"
        '<text:p><draw:frame draw:name="Photo" text:anchor-type="as-char" svg:width="4cm" svg:height="3cm">'
        f"<draw:image><office:binary-data>{photo}</office:binary-data></draw:image></draw:frame></text:p>"
        "</office:text></office:body></office:document>")
    src = work / "lo-source.fodt"
    src.write_text(fodt)
    out = {}
    profile = work / "lo-profile"
    for name, target in (("libreoffice", "pdf"),
                         ("pdfa-libreoffice",
                          'pdf:writer_pdf_Export:{"SelectPdfVersion":{"type":"long","value":"2"}}')):
        [made] = libreoffice.convert([src], target, work / name, profile)
        if made is None:
            fail(f"libreoffice writes {name}", "no output")
            continue
        p = work / f"{name}.pdf"
        made.replace(p)
        out[name] = (p, [])
    return out


def refused_cases(work):
    out = {}
    base = work / "base.pdf"
    p = work / "password.pdf"
    run(["qpdf", "--encrypt", "user-secret", "owner-secret", "256", "--", base, p])
    out["password"] = (p, "PDF needs a password")
    sig = b"<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached /Name (Alice Authorname) " \
          b"/M (D:20240102) /ByteRange [0 10 20 30] /Contents <3082> >>"
    objs = document(catalog_extra=b"/AcroForm << /Fields [6 0 R] /SigFlags 3 >> ")
    objs[3] = objs[3][:-2] + b"/Annots [6 0 R] >>"
    objs[6] = b"<< /FT /Sig /T (Signature1) /V 7 0 R /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /P 3 0 R >>"
    objs[7] = sig
    p = work / "signed.pdf"
    p.write_bytes(build(objs, b"/Root 1 0 R"))
    out["signed"] = (p, "signed PDF")
    return out


def hostile_cases(work):
    out = {}
    # A page tree whose node is its own kid.
    objs = document()
    objs[2] = b"<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 2 >>"
    out["reference-loop"] = build(objs, b"/Root 1 0 R")
    # Arrays nested far deeper than any reader allows.
    objs = document()
    objs[6] = b"[" * 20000 + b"]" * 20000
    objs[1] = b"<< /Type /Catalog /Pages 2 0 R /Deep 6 0 R >>"
    out["deep-nesting"] = build(objs, b"/Root 1 0 R")
    # A stream claiming a length far beyond the file.
    objs = document()
    objs[5] = b"<< /Length 999999999999 >>\nstream\n" + text_page(b"short") + b"\nendstream"
    out["huge-length"] = build(objs, b"/Root 1 0 R")
    # A Flate bomb placed as a JPEG image's outer layer.
    bomb = zlib.compress(b"\xff\xd8" + bytes(64 << 20), 9)
    objs = document(resources=b"/XObject << /Im1 6 0 R >>")
    objs[6] = stream(b"/Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray "
                     b"/BitsPerComponent 8 /Filter [/FlateDecode /DCTDecode]", bomb)
    out["flate-bomb"] = build(objs, b"/Root 1 0 R")
    # Cross-reference offsets that point nowhere.
    good = build(document(), b"/Root 1 0 R")
    out["xref-damage"] = re.sub(rb"\d{10} 00000 n", b"0000000007 00000 n", good)
    # No cross-reference table at all.
    out["no-xref"] = good[: good.index(b"xref")]
    # Cut in the middle of a stream.
    out["truncated"] = good[: len(good) // 2]
    return out


# ---------------------------------------------------------------------------
# The judges

LEAK_TAGS = re.compile(r"(Author|Creator|Producer|CreateDate|ModifyDate|MetadataDate|Title|Company|Custom|GPS|"
                       r"Artist|DocumentID|Comment)", re.I)


def exif_leaks(path):
    tags = json.loads(run(["exiftool", "-j", "-a", "-G1", path]).stdout)[0]
    # ICC profiles are colour data the pages need; their header names the
    # profile's maker, not the document's.
    return sorted(k for k in tags if LEAK_TAGS.search(k.split(":")[-1])
                  and not k.startswith(("System:", "ICC")))


def pages_png(path, prefix):
    for old in prefix.parent.glob(prefix.name + "-*"):
        old.unlink()
    run(["pdftoppm", "-r", "72", path, prefix])
    return sorted(prefix.parent.glob(prefix.name + "-*"))


def check_clean(q, name, src, old_texts, work, options=()):
    out = work / f"{name}.clean.pdf"
    proc = run([q, *options, src, out], check=False)
    if proc.returncode != 0:
        fail(f"clean {name}", proc.stderr.decode("utf-8", "replace"))
        return
    ok(f"clean {name}")
    chk = run(["qpdf", "--check", out], check=False)
    if chk.returncode in (0, 3):
        ok(f"check {name}")
    else:
        fail(f"check {name}", chk.stdout.decode()[-300:])
    a = pages_png(src, work / "a")
    b = pages_png(out, work / "b")
    if len(a) == len(b) and all(x.read_bytes() == y.read_bytes() for x, y in zip(a, b)):
        ok(f"pixels {name}", f"{len(a)} pages")
    else:
        fail(f"pixels {name}", f"{len(a)} pages before, {len(b)} after, or pixels differ")
    ta = run(["pdftotext", src, "-"]).stdout
    tb = run(["pdftotext", out, "-"]).stdout
    ok(f"text {name}") if ta == tb else fail(f"text {name}", f"{ta[:80]!r} != {tb[:80]!r}")
    leaks = exif_leaks(out)
    ok(f"meta {name}") if not leaks else fail(f"meta {name}", leaks)
    data = out.read_bytes()
    # Strings are looked for in the decoded objects too (qpdf --qdf writes
    # streams uncompressed).
    qdf = work / f"{name}.qdf"
    run(["qpdf", "--qdf", "--object-streams=disable", out, qdf], check=False)
    plain = qdf.read_bytes() if qdf.exists() else b""
    found = [s.decode() for s in SECRETS + old_texts if s in data or s in plain]
    if name.startswith("pdfa"):
        found = [f for f in found if f != "xmpmeta"]
    ok(f"strings {name}") if not found else fail(f"strings {name}", found)
    imgdir = work / f"{name}-images"
    shutil.rmtree(imgdir, ignore_errors=True)
    imgdir.mkdir()
    run(["pdfimages", "-all", out, imgdir / "i"], check=False)
    jpgs = sorted(imgdir.glob("*.jpg"))
    gps = [j.name for j in jpgs if exif_leaks(j)]
    ok(f"images {name}", f"{len(jpgs)} JPEG") if not gps else fail(f"images {name}", gps)
    again = work / f"{name}.again.pdf"
    run([q, *options, out, again], check=False)
    if again.exists() and again.read_bytes() == data:
        ok(f"again {name}")
    else:
        fail(f"again {name}", "a second cleaning changed the output")
    return out


def trailer_id(path):
    text = run(["qpdf", "--show-object=trailer", path], check=False).stdout.decode("latin-1")
    m = re.search(r"/ID \[ *<([0-9a-f]*)> *<([0-9a-f]*)>", text)
    return (m.group(1), m.group(2)) if m else None


def check_forms(q, name, src, out):
    show = lambda p: run(["qpdf", "--show-encryption", p], check=False).stdout.decode()
    if name == "objstm":
        has = b"/ObjStm" in out.read_bytes()
        ok("form objstm") if has else fail("form objstm", "object streams were not kept")
    elif name == "linearized":
        lin = run(["qpdf", "--check-linearization", out], check=False).returncode == 0
        ok("form linearized") if lin else fail("form linearized", "the output is not linearized")
    elif name.startswith("encrypted"):
        enc = "R = " in show(out) or "V = " in show(out)
        ok(f"form {name}") if enc and "not encrypted" not in show(out) else fail(f"form {name}", show(out))
        before, after = trailer_id(src), trailer_id(out)
        if name == "encrypted-128":
            same = before and after and before[0] == after[0]
            ok("form encrypted-128 id") if same else fail("form encrypted-128 id", f"{before} {after}")
            # The identifier that stays is named, and the file is never
            # called clean while it does.
            chk = run([q, "-check", out], check=False)
            line = chk.stdout.decode() + chk.stderr.decode()
            if chk.returncode == 1 and "found" in line and "file identifier" in line:
                ok("check encrypted-128 id")
            else:
                fail("check encrypted-128 id", line)
    elif name in ("everything", "revisions"):
        before, after = trailer_id(src), trailer_id(out)
        if after is None or (before and before[0] == after[0]):
            fail(f"form {name} id", f"identifier {after} still links to {before}")
        else:
            ok(f"form {name} id")
    elif name == "pdfa":
        xml = run(["qpdf", "--show-object=1", "--filtered-stream-data", out], check=False).stdout
        root = run(["qpdf", "--show-object=trailer", out]).stdout.decode()
        m = re.search(r"/Root (\d+) 0 R", root)
        cat = run(["qpdf", f"--show-object={m.group(1)}", out]).stdout.decode()
        mm = re.search(r"/Metadata (\d+) 0 R", cat)
        if not mm:
            fail("form pdfa", "the catalog lost its XMP packet")
            return
        xml = run(["qpdf", f"--show-object={mm.group(1)}", "--filtered-stream-data", out]).stdout
        need = [b"<pdfaid:part>2</pdfaid:part>", b"<pdfaid:conformance>B</pdfaid:conformance>"]
        extra = [t for t in (b"dc:", b"xmp:", b"xmpMM:", b"Alice") if t in xml]
        if all(n in xml for n in need) and not extra:
            ok("form pdfa", "minimal XMP with pdfaid")
        else:
            fail("form pdfa", xml[:300])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quorlix", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--corpus-docs", required=True)
    args = ap.parse_args()
    missing = [t for t in ("qpdf", "pdftoppm", "pdftotext", "pdfimages", "exiftool", "cjpeg") if not shutil.which(t)]
    if missing:
        print(f"skip pdf stage: missing {' '.join(missing)} (bash scripts/deps.sh integration)")
        return 0
    q = Path(args.quorlix)
    probe = run([q, "-info", "/dev/null"], check=False)
    work = Path(args.work) / "pdf"
    work.mkdir(parents=True, exist_ok=True)
    made = cases(work)
    p = work / "probe.pdf"
    p.write_bytes(build(document(), b"/Root 1 0 R"))
    if b"leaves PDF out" in run([q, "-info", p], check=False).stderr:
        print("skip pdf stage: this quorlix is built without PDF support")
        return 0
    del probe

    for name, (src, old) in made.items():
        out = check_clean(q, name, src, old, work)
        if out:
            check_forms(q, name, src, out)

    # Reports: attachments and JavaScript are named, and -thorough takes them.
    rep = run([q, "-json", made["attachment"][0], work / "att.json.pdf"], check=False).stdout.decode()
    ok("report attachment") if "attachments" in rep and "JavaScript" in rep else fail("report attachment", rep)
    chk = run([q, "-check", work / "att.json.pdf"], check=False)
    line = chk.stdout.decode() + chk.stderr.decode()
    if chk.returncode == 1 and "found" in line and "attachments" in line:
        ok("check attachment")
    else:
        fail("check attachment", line)
    thorough = check_clean(q, "attachment-thorough", made["attachment"][0], [b"attached notes by Alice"], work,
                           options=["-thorough"])
    if thorough:
        left = [k for k in (b"/EmbeddedFiles", b"/JavaScript") if k in thorough.read_bytes()]
        ok("thorough attachment") if not left else fail("thorough attachment", left)

    # Findings name the author, the earlier versions and the photo's place.
    fnd = run([q, "-info", "-findings", made["revisions"][0]], check=False).stdout.decode()
    want = ["Alice Authorname", "Earlier versions of this document"]
    ok("findings revisions") if all(w in fnd for w in want) else fail("findings revisions", fnd)
    fnd = run([q, "-info", "-findings", made["everything"][0]], check=False).stdout.decode()
    want = ["48.85", "Bob Reviewer", "Initech"]
    ok("findings everything") if all(w in fnd for w in want) else fail("findings everything", fnd)

    for name, (src, message) in refused_cases(work).items():
        out = work / f"{name}.clean.pdf"
        proc = run([q, src, out], check=False)
        err = proc.stderr.decode("utf-8", "replace")
        if proc.returncode == 1 and message in err and not out.exists():
            ok(f"refused {name}")
        else:
            fail(f"refused {name}", f"exit {proc.returncode}: {err}")
    signed = work / "signed.pdf"
    out = check_clean(q, "signed-thorough", signed, [], work, options=["-thorough"])
    if out and b"Alice Authorname" in out.read_bytes():
        fail("thorough signed", "the signer's name is still there")

    for name, data in hostile_cases(work).items():
        src = work / f"hostile-{name}.pdf"
        src.write_bytes(data)
        out = work / f"hostile-{name}.clean.pdf"
        start = time.monotonic()
        try:
            proc = run([q, src, out], check=False, timeout=HOSTILE_SECONDS)
        except subprocess.TimeoutExpired:
            fail(f"hostile {name}", f"ran longer than {HOSTILE_SECONDS} s")
            continue
        took = time.monotonic() - start
        if proc.returncode == 0:
            chk = run(["qpdf", "--check", out], check=False).returncode
            ok(f"hostile {name}", f"cleaned in {took:.1f} s") if chk in (0, 3) else \
                fail(f"hostile {name}", "cleaned output fails qpdf --check")
        elif proc.returncode == 1 and not out.exists():
            ok(f"hostile {name}", f"refused in {took:.1f} s: {proc.stderr.decode().strip()[:80]}")
        else:
            fail(f"hostile {name}", f"exit {proc.returncode}")

    corpus = Path(args.corpus_docs)
    names = ["tika__testPDF_incrementalUpdates.pdf", "pypdf__020-xmp_output_with_metadata_pymupdf.pdf",
             "tika__testAnnotations.pdf", "pypdf__003-pdflatex-image_pdflatex-image.pdf"]
    for n in names:
        src = corpus / n
        if not src.exists():
            print(f"skip corpus {n}: absent")
            continue
        check_clean(q, "corpus-" + n[:-4], src, [], work)

    return results.summary("pdf")


if __name__ == "__main__":
    sys.exit(main())
