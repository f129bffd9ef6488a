"""LibreOffice headless as a writer of office documents and PDFs, and as the
reader that opens a cleaned document and lays it out again. Starting it costs
seconds, so each call converts many files at once."""

import shutil
from pathlib import Path

from results import run


def soffice():
    """The LibreOffice program, or None."""
    return shutil.which("soffice") or shutil.which("libreoffice")


def convert(files, target, outdir, profile):
    """Converts every file of `files` to the `target` format ("pdf", "docx",
    ...) into `outdir`, named after each file's stem; returns the paths it
    wrote, None where the conversion made nothing. A profile of its own keeps
    the run apart from any other LibreOffice."""
    outdir = Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    files = [Path(f) for f in files]
    if len({f.stem for f in files}) != len(files):
        raise ValueError("two files with the same stem would write the same output")
    # A minute to start, then a few seconds a file at most.
    run([soffice(), f"-env:UserInstallation={Path(profile).resolve().as_uri()}", "--headless", "--norestore",
         "--convert-to", target, "--outdir", outdir, *files], check=False, timeout=60 + 10 * len(files))
    out = []
    for f in files:
        made = outdir / f"{f.stem}.{target.split(':')[0]}"
        out.append(made if made.is_file() and made.stat().st_size > 0 else None)
    return out
