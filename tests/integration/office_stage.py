#!/usr/bin/env python3
"""Integration stage for office documents (DOCX, XLSX, ODT and the corpus
documents): python-docx and openpyxl write documents whose properties carry a
marker text, the stage adds what they do not write (a tracked change, a
comment with its author and date, revision-save IDs, an attached template
path, a printer settings part, a photo with GPS from ImageMagick and
exiftool), and the built quorlix cleans them and the corpus documents,
default and thorough.

Checks per file and mode:
  clean    quorlix cleans it and names an office format
  zip      unzip -t passes; every entry has the one fixed time, no extra
           field; an OpenDocument's mimetype comes first and stored
  marker   the marker text is in no part (inflated) and exiftool shows none
  same     every part whose contents did not change keeps its compressed
           bytes as they were
  opens    python-docx or openpyxl opens the output and reads the same text
  again    cleaning the output once more changes nothing
  lo       LibreOffice opens the output and lays it out as a PDF with the
           same page count and text (pdftotext) as the input's
and hostile archives (overlapping entries, a name leaving the archive, a
declared size DEFLATE cannot reach) are refused within a few seconds.

Prints "ok NAME" or "FAIL NAME: reason" per check and ends with
"office: N passed, M failed". LibreOffice headless also writes documents:
DOCX, XLSX, PPTX and their OpenDocument kin, from flat OpenDocument files the
stage writes with a marker in their properties, comments, tracked changes and
a photo with GPS. Missing python-docx, openpyxl or LibreOffice skips the
files they make and the checks they run.
"""

import argparse
import io
import shutil
import struct
import sys
import time
import zipfile
from pathlib import Path

import base64

import libreoffice
import results
from results import fail, ok, run

MARKER = "QXSECRET"


# ---- fixtures -----------------------------------------------------------------


def gps_photo(work, convert):
    path = work / "office-photo.jpg"
    run([convert, "-size", "64x48", "gradient:red-blue", path])
    run(["exiftool", "-q", "-overwrite_original", f"-Artist={MARKER} artist", "-GPSLatitude=48.8584",
         "-GPSLatitudeRef=N", "-GPSLongitude=2.2945", "-GPSLongitudeRef=E", path])
    return path


def rewrite_parts(path, edit):
    """Rewrites a package with edit(name, data) -> data or None (dropped),
    plus the parts edit.extra adds."""
    src = zipfile.ZipFile(path)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst:
        for info in src.infolist():
            data = edit(info.filename, src.read(info))
            if data is not None:
                dst.writestr(info, data, zipfile.ZIP_DEFLATED)
        for name, data in getattr(edit, "extra", {}).items():
            dst.writestr(name, data)
    path.write_bytes(out.getvalue())


def make_docx(work, photo):
    import docx
    from docx.shared import Inches
    d = docx.Document()
    cp = d.core_properties
    cp.author = f"{MARKER} Alice"
    cp.last_modified_by = f"{MARKER} Bob"
    cp.title = f"{MARKER} title"
    cp.keywords = f"{MARKER} keywords"
    d.add_paragraph("First paragraph stays.")
    d.add_paragraph("Second paragraph stays.")
    d.add_picture(str(photo), width=Inches(1))
    path = work / "office.docx"
    d.save(path)

    def edit(name, data):
        if name == "word/document.xml":
            data = data.replace(b"<w:p>", b'<w:p w:rsidR="00A1B2C3" w:rsidRDefault="00A1B2C3">', 1)
            data = data.replace(
                b"</w:body>",
                f'<w:p><w:ins w:id="7" w:author="{MARKER} Carol" w:date="2022-02-02T10:00:00Z"><w:r><w:t>'
                f"Inserted words.</w:t></w:r></w:ins></w:p></w:body>".encode())
            # Keep the section properties last.
            body = data
            at = body.find(b"<w:sectPr")
            end = body.find(b"</w:sectPr>") + len(b"</w:sectPr>")
            if 0 <= at < end:
                sect = body[at:end]
                body = body[:at] + body[end:]
                body = body.replace(b"</w:body>", sect + b"</w:body>")
            return body
        if name == "word/settings.xml":
            return data.replace(
                b"</w:settings>",
                b'<w:attachedTemplate r:id="rIdT"/><w:rsids><w:rsidRoot w:val="00A1B2C3"/>'
                b'<w:rsid w:val="00A1B2C3"/></w:rsids></w:settings>')
        return data

    edit.extra = {
        "word/_rels/settings.xml.rels":
            ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="http://schemas.'
             'openxmlformats.org/package/2006/relationships"><Relationship Id="rIdT" Type="http://schemas.'
             'openxmlformats.org/officeDocument/2006/relationships/attachedTemplate" Target="file:///C:\\Users\\'
             f'{MARKER}\\AppData\\Roaming\\Microsoft\\Templates\\Normal.dotm" TargetMode="External"/>'
             "</Relationships>"),
    }
    rewrite_parts(path, edit)
    return path


def make_xlsx(work):
    import openpyxl
    from openpyxl.comments import Comment
    wb = openpyxl.Workbook()
    wb.properties.creator = f"{MARKER} Dora"
    wb.properties.lastModifiedBy = f"{MARKER} Erin"
    wb.properties.title = f"{MARKER} title"
    ws = wb.active
    ws["A1"] = "value kept"
    ws["B2"] = 42
    ws["A1"].comment = Comment("comment text kept", f"{MARKER} Fred")
    path = work / "office.xlsx"
    wb.save(path)

    def edit(name, data):
        if name == "xl/workbook.xml":
            data = data.replace(
                b"<workbookPr",
                b'<fileVersion appName="xl" lastEdited="7" lowestEdited="7" rupBuild="27425"/>'
                b'<mc:AlternateContent xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006">'
                b'<mc:Choice Requires="x15"><x15ac:absPath xmlns:x15ac="http://schemas.microsoft.com/office/'
                b'spreadsheetml/2010/11/ac" url="C:\\Users\\' + MARKER.encode() + b'\\Documents\\"/>'
                b"</mc:Choice></mc:AlternateContent><workbookPr", 1)
        return data

    rewrite_parts(path, edit)
    return path


def make_odt(work):
    ns = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
          'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
          'xmlns:dc="http://purl.org/dc/elements/1.1/" '
          'xmlns:meta="urn:oasis:names:tc:opendocument:xmlns:meta:1.0" '
          'xmlns:config="urn:oasis:names:tc:opendocument:xmlns:config:1.0" office:version="1.3"')
    content = (f'<?xml version="1.0" encoding="UTF-8"?><office:document-content {ns}><office:body><office:text>'
               f"<text:p>Body text kept.<office:annotation><dc:creator>{MARKER} Gina</dc:creator>"
               "<dc:date>2022-02-02T10:00:00</dc:date><text:p>Annotation kept.</text:p></office:annotation>"
               "</text:p></office:text></office:body></office:document-content>")
    meta = (f'<?xml version="1.0" encoding="UTF-8"?><office:document-meta {ns}><office:meta>'
            f"<meta:initial-creator>{MARKER} Hugo</meta:initial-creator><dc:creator>{MARKER} Hugo</dc:creator>"
            "<meta:creation-date>2022-02-02T10:00:00</meta:creation-date>"
            f"<meta:generator>{MARKER}Office/7.4</meta:generator>"
            '<meta:document-statistic meta:page-count="1"/></office:meta></office:document-meta>')
    settings = (f'<?xml version="1.0" encoding="UTF-8"?><office:document-settings {ns}><office:settings>'
                '<config:config-item-set config:name="ooo:configuration-settings">'
                f'<config:config-item config:name="PrinterName" config:type="string">{MARKER}-printer'
                "</config:config-item><config:config-item config:name=\"PrinterSetup\" "
                'config:type="base64Binary">UVhTRUNSRVQ=</config:config-item></config:config-item-set>'
                "</office:settings></office:document-settings>")
    manifest = ('<?xml version="1.0" encoding="UTF-8"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:'
                'opendocument:xmlns:manifest:1.0" manifest:version="1.3">'
                '<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.'
                'opendocument.text"/>'
                + "".join(f'<manifest:file-entry manifest:full-path="{p}" manifest:media-type="text/xml"/>'
                          for p in ("content.xml", "meta.xml", "settings.xml"))
                + '<manifest:file-entry manifest:full-path="Thumbnails/thumbnail.png" '
                  'manifest:media-type="image/png"/></manifest:manifest>')
    path = work / "office.odt"
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.text")
        for name, data in (("content.xml", content), ("meta.xml", meta), ("settings.xml", settings),
                           ("Thumbnails/thumbnail.png", MARKER), ("META-INF/manifest.xml", manifest)):
            z.writestr(name, data, zipfile.ZIP_DEFLATED)
    return path


FLAT_NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
           'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
           'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
           'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
           'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" '
           'xmlns:dc="http://purl.org/dc/elements/1.1/" '
           'xmlns:meta="urn:oasis:names:tc:opendocument:xmlns:meta:1.0" '
           'xmlns:officeooo="http://openoffice.org/2009/office" office:version="1.3"')


def flat_documents(work, photo):
    """Flat OpenDocument text, spreadsheet and presentation files with a
    marker in their properties, comments and tracked changes, and the photo
    with GPS placed in the text and on the slide."""
    meta = (f"<office:meta><meta:initial-creator>{MARKER} Hugo</meta:initial-creator>"
            f"<dc:creator>{MARKER} Ivan</dc:creator><dc:title>{MARKER} title</dc:title>"
            "<meta:creation-date>2022-02-02T10:00:00</meta:creation-date>"
            f'<meta:user-defined meta:name="Client">{MARKER} client</meta:user-defined></office:meta>')
    note = (f"<office:annotation><dc:creator>{MARKER} Gina</dc:creator><dc:date>2022-02-02T10:00:00</dc:date>"
            "<text:p>Comment kept.</text:p></office:annotation>")
    change = (f"<office:change-info><dc:creator>{MARKER} Carol</dc:creator>"
              "<dc:date>2022-02-02T10:00:00</dc:date></office:change-info>")
    image = ("<draw:image><office:binary-data>" + base64.b64encode(photo.read_bytes()).decode()
             + "</office:binary-data></draw:image>")

    def document(kind, body):
        return (f'<?xml version="1.0" encoding="UTF-8"?><office:document {FLAT_NS} '
                f'office:mimetype="application/vnd.oasis.opendocument.{kind}">{meta}<office:body>{body}'
                "</office:body></office:document>")

    text = document("text", (
        '<office:text><text:tracked-changes text:track-changes="true"><text:changed-region text:id="ct1">'
        f"<text:insertion>{change}</text:insertion></text:changed-region></text:tracked-changes>"
        f"<text:p>Body text kept.{note}</text:p>"
        '<text:p>Before <text:change-start text:change-id="ct1"/>inserted words<text:change-end '
        'text:change-id="ct1"/> after.</text:p>'
        '<text:p><draw:frame draw:name="Photo" text:anchor-type="as-char" svg:width="2cm" svg:height="1.5cm">'
        f"{image}</draw:frame></text:p></office:text>"))
    sheet = document("spreadsheet", (
        '<office:spreadsheet><table:tracked-changes><table:cell-content-change table:id="ct1">'
        f'<table:cell-address table:column="1" table:row="0" table:table="0"/>{change}<table:previous>'
        '<table:change-track-table-cell office:value-type="float" office:value="1"><text:p>1</text:p>'
        "</table:change-track-table-cell></table:previous></table:cell-content-change></table:tracked-changes>"
        '<table:table table:name="Sheet1"><table:table-row><table:table-cell office:value-type="string">'
        f'{note}<text:p>value kept</text:p></table:table-cell><table:table-cell office:value-type="float" '
        'office:value="42"><text:p>42</text:p></table:table-cell></table:table-row></table:table>'
        "</office:spreadsheet>"))
    slides = document("presentation", (
        '<office:presentation><draw:page draw:name="One"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="10cm" '
        'svg:height="3cm"><draw:text-box><text:p>Slide text kept.</text:p></draw:text-box></draw:frame>'
        f'<draw:frame svg:x="2cm" svg:y="6cm" svg:width="4cm" svg:height="3cm">{image}</draw:frame>'
        '<officeooo:annotation svg:x="1cm" svg:y="1cm" svg:width="1cm" svg:height="1cm">'
        f"<dc:creator>{MARKER} Gina</dc:creator><dc:date>2022-02-02T10:00:00</dc:date>"
        "<text:p>Slide comment kept.</text:p></officeooo:annotation></draw:page></office:presentation>"))
    out = {}
    for name, data in (("lo-text.fodt", text), ("lo-sheet.fods", sheet), ("lo-slides.fodp", slides)):
        (work / name).write_text(data)
        out[name] = work / name
    return out


def make_libreoffice(work, photo):
    """Documents LibreOffice writes from the flat files: [(path, opener)]."""
    flat = flat_documents(work, photo)
    made = []
    profile = work / "lo-profile"
    for source, targets in (("lo-text.fodt", ("docx", "odt")), ("lo-sheet.fods", ("xlsx", "ods")),
                            ("lo-slides.fodp", ("pptx", "odp"))):
        for target in targets:
            [path] = libreoffice.convert([flat[source]], target, work / "lo-written", profile)
            if path is None:
                fail(f"libreoffice writes {target}", "no output")
                continue
            opener = docx_text if target == "docx" else xlsx_values if target == "xlsx" else None
            made.append((path, opener))
    return made


def laid_out(work, pairs):
    """LibreOffice opens each input and each cleaned output of `pairs` (label,
    input, output) and lays them out as PDFs: the same page count and the same
    text for both."""
    profile = work / "lo-profile"
    staged = work / "lo-in"
    shutil.rmtree(staged, ignore_errors=True)
    staged.mkdir()
    files = []
    for i, (_, src, out) in enumerate(pairs):
        for side, path in (("in", src), ("out", out)):
            copy = staged / f"{i}-{side}{Path(path).suffix}"
            shutil.copyfile(path, copy)
            files.append(copy)
    pdfs = libreoffice.convert(files, "pdf", work / "lo-pdf", profile)

    def layout(pdf):
        pages = run(["pdfinfo", pdf]).stdout.decode(errors="replace")
        pages = next((l.split()[-1] for l in pages.splitlines() if l.startswith("Pages:")), "?")
        return pages, run(["pdftotext", "-layout", pdf, "-"]).stdout

    for i, (label, _, _) in enumerate(pairs):
        before, after = pdfs[2 * i], pdfs[2 * i + 1]
        if before is None:
            print(f"skip {label} lo: LibreOffice does not open the input")
            continue
        if after is None:
            fail(f"{label} lo", "LibreOffice did not open the cleaned file")
            continue
        (pa, ta), (pb, tb) = layout(before), layout(after)
        if pa != pb or ta != tb:
            fail(f"{label} lo", f"pages {pa} -> {pb}; text {'same' if ta == tb else 'differs'}: "
                                f"{ta[:200]!r} -> {tb[:200]!r}")
        else:
            ok(f"{label} lo", f"{pa} pages")


def hostile(work):
    """(name, bytes) of archives quorlix must refuse."""
    base = io.BytesIO()
    with zipfile.ZipFile(base, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", "<Types/>")
        z.writestr("word/document.xml", "<w:document/>")
        z.writestr("word/x.xml", "a" * 5000)
    good = base.getvalue()
    out = []
    # A name that leaves the archive: the same length as word/x.xml.
    out.append(("traversal", good.replace(b"word/x.xml", b"../../x.xm")))
    # A declared size DEFLATE cannot reach from that data.
    cd = good.rfind(b"PK\x01\x02")
    bomb = bytearray(good)
    struct.pack_into("<I", bomb, cd + 24, 0x7FFFFFF0)
    out.append(("bomb", bytes(bomb)))
    # The last entry's local header offset pointing at the first entry.
    overlap = bytearray(good)
    struct.pack_into("<I", overlap, cd + 42, 0)
    out.append(("overlap", bytes(overlap)))
    return out


# ---- checks -------------------------------------------------------------------


def parts(path):
    z = zipfile.ZipFile(path)
    return {i.filename: (i, z.read(i)) for i in z.infolist()}


def raw_data(path):
    """Compressed bytes of each entry as stored."""
    data = Path(path).read_bytes()
    out = {}
    for info in zipfile.ZipFile(path).infolist():
        at = info.header_offset
        n, m = struct.unpack_from("<HH", data, at + 26)
        start = at + 30 + n + m
        out[info.filename] = data[start:start + info.compress_size]
    return out


def check_file(quorlix, src, out, label, thorough, opener):
    args = [quorlix] + (["-thorough"] if thorough else []) + [src, out]
    r = run(args, check=False)
    if r.returncode != 0:
        fail(f"{label} clean", r.stderr.decode(errors="replace") + r.stdout.decode(errors="replace"))
        return False
    if b"format: " not in r.stdout:
        fail(f"{label} clean", r.stdout)
        return False
    ok(f"{label} clean")

    t = run(["unzip", "-tq", out], check=False)
    problems = [] if t.returncode == 0 else [t.stdout.decode(errors="replace")]
    z = zipfile.ZipFile(out)
    for info in z.infolist():
        if info.date_time != (1980, 1, 1, 0, 0, 0) or info.extra:
            problems.append(f"{info.filename}: time {info.date_time}, extra {info.extra!r}")
    first = z.infolist()[0]
    if "mimetype" in z.namelist() and (first.filename != "mimetype" or first.compress_type != 0):
        problems.append("mimetype not first and stored")
    if problems:
        fail(f"{label} zip", "; ".join(problems))
    else:
        ok(f"{label} zip")

    left = [name for name, (_, data) in parts(out).items() if MARKER.encode() in data]
    e = run(["exiftool", "-a", "-G1", "-ee", out], check=False).stdout.decode(errors="replace")
    if MARKER in e:
        left.append("exiftool: " + " | ".join(l for l in e.splitlines() if MARKER in l))
    if left:
        fail(f"{label} marker", left)
    else:
        ok(f"{label} marker")

    before, after = parts(src), parts(out)
    raw_before, raw_after = raw_data(src), raw_data(out)
    changed = [n for n, (info, data) in after.items()
               if n in before and before[n][1] == data and before[n][0].compress_type == info.compress_type
               and raw_before[n] != raw_after[n]]
    if changed:
        fail(f"{label} same", changed)
    else:
        ok(f"{label} same")

    if opener:
        try:
            a, b = opener(src), opener(out)
            if a != b:
                raise RuntimeError(f"{a!r} != {b!r}")
            ok(f"{label} opens")
        except Exception as ex:  # noqa: BLE001 - any failure to open is the finding
            fail(f"{label} opens", ex)

    again = Path(str(out) + ".again")
    r = run([quorlix] + (["-thorough"] if thorough else []) + [out, again], check=False)
    if r.returncode != 0 or again.read_bytes() != Path(out).read_bytes():
        fail(f"{label} again", r.stderr.decode(errors="replace") or "output changed")
    else:
        ok(f"{label} again")
    return True


def docx_text(path):
    import docx
    return [p.text for p in docx.Document(str(path)).paragraphs]


def xlsx_values(path):
    import openpyxl
    wb = openpyxl.load_workbook(str(path))
    return [(ws.title, [[c.value for c in row] for row in ws.iter_rows()]) for ws in wb.worksheets]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quorlix", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--convert", required=True)
    a = ap.parse_args()
    work = Path(a.work) / "office"
    work.mkdir(parents=True, exist_ok=True)
    if shutil.which("exiftool") is None or shutil.which("unzip") is None:
        print("skip office: exiftool or unzip missing")
        return 0
    r = run([a.quorlix], check=False)
    if b"DOCX" not in r.stdout + r.stderr:
        print("skip office: this build leaves out office documents")
        return 0

    files = []
    photo = gps_photo(work, a.convert)
    try:
        files.append((make_docx(work, photo), docx_text))
    except ImportError:
        print("skip office.docx: python-docx missing (python3-docx)")
    try:
        files.append((make_xlsx(work), xlsx_values))
    except ImportError:
        print("skip office.xlsx: openpyxl missing (python3-openpyxl)")
    files.append((make_odt(work), None))
    if libreoffice.soffice() is None:
        print("skip LibreOffice's documents and checks: LibreOffice missing (libreoffice-writer-nogui)")
    else:
        files += make_libreoffice(work, photo)
    corpus_docs = Path(a.corpus).parent / "corpus-docs"
    for name, opener in (("tika__testComment.docx", docx_text), ("tika__testComment.pptx", None),
                         ("tika__testDOCX_Thumbnail.docx", docx_text),
                         ("tika__testEXCEL_custom_props.xlsx", xlsx_values),
                         ("tika__testOpenOffice2.odt", None), ("tika__versions_LibreOfficeCalc_ods_1.3.ods", None)):
        if (corpus_docs / name).is_file():
            files.append((corpus_docs / name, opener))

    cleaned = []
    for src, opener in files:
        for thorough in (False, True):
            mode = "thorough" if thorough else "default"
            out = work / f"clean-{mode}-{src.name}"
            if check_file(a.quorlix, src, out, f"{src.name} {mode}", thorough, opener):
                cleaned.append((f"{src.name} {mode}", src, out))
    if libreoffice.soffice() is not None and shutil.which("pdftotext") is not None:
        laid_out(work, cleaned)

    for name, data in hostile(work):
        path = work / f"hostile-{name}.docx"
        path.write_bytes(data)
        start = time.monotonic()
        r = run([a.quorlix, path, work / f"hostile-{name}.out.docx"], check=False)
        took = time.monotonic() - start
        if r.returncode == 0 or took > 5:
            fail(f"hostile {name}", f"exit {r.returncode} after {took:.1f} s")
        else:
            ok(f"hostile {name}")

    return results.summary("office")


if __name__ == "__main__":
    sys.exit(main())
