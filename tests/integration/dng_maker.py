"""Small DNG and TIFF files written by hand for the integration stage.

Each file carries what cameras and converters put in a raw file: the raw
image (a 16-bit CFA mosaic with masked black rows, or 16-bit linear RGB), the
DNG tags a raw developer needs (black and white levels, active area, crop,
colour matrix, white balance), a JPEG preview whose own bytes carry EXIF
with GPS, XMP, IPTC and a comment, and private data marked with a secret
text: camera serial, original raw file name, DNG private data (a copy of the
maker note), EXIF and GPS directories and an XMP packet.

    make_files(folder, preview_jpeg) -> {name: (path, preview ranges)}

`preview_jpeg` is the bytes of a baseline YCbCr JPEG with 2x2 chroma
subsampling; the preview ranges are (offset, length) of every embedded JPEG
stream, so that a test can decode them before and after cleaning.
"""

import struct
from pathlib import Path

BYTE, ASCII, SHORT, LONG, RATIONAL, UNDEFINED, SRATIONAL = 1, 2, 3, 4, 5, 7, 10
SECRET = b"SECRETMARK"

# Tag numbers, by name.
T = dict(NewSubfileType=254, ImageWidth=256, ImageLength=257, BitsPerSample=258, Compression=259,
         Photometric=262, Make=271, Model=272, StripOffsets=273, Orientation=274, SamplesPerPixel=277,
         RowsPerStrip=278, StripByteCounts=279, XResolution=282, YResolution=283, PlanarConfig=284,
         ResolutionUnit=296, Software=305, DateTime=306, Artist=315, SubIFDs=330, JPEGInterchange=513,
         JPEGInterchangeLength=514, YCbCrSubSampling=530, XMP=700, CFARepeatPatternDim=33421, CFAPattern=33422,
         ExifIFD=34665, GPSIFD=34853, DNGVersion=50706, DNGBackwardVersion=50707, UniqueCameraModel=50708,
         LocalizedCameraModel=50709, CFAPlaneColor=50710, CFALayout=50711, BlackLevelRepeatDim=50713,
         BlackLevel=50714, WhiteLevel=50717, DefaultScale=50718, DefaultCropOrigin=50719,
         DefaultCropSize=50720, ColorMatrix1=50721, AnalogBalance=50727, AsShotNeutral=50728,
         BaselineExposure=50730, BaselineNoise=50731, BaselineSharpness=50732, LinearResponseLimit=50734,
         CameraSerialNumber=50735, DNGPrivateData=50740, CalibrationIlluminant1=50778, BestQualityScale=50780,
         RawDataUniqueID=50781, OriginalRawFileName=50827, ActiveArea=50829, MaskedAreas=50830,
         ForwardMatrix1=50964)

TYPE_SIZE = {BYTE: 1, ASCII: 1, SHORT: 2, LONG: 4, RATIONAL: 8, UNDEFINED: 1, SRATIONAL: 8}


def pack_values(kind, values):
    if kind in (BYTE, UNDEFINED):
        return bytes(values), len(values)
    if kind == ASCII:
        data = (values.encode() if isinstance(values, str) else values) + b"\0"
        return data, len(data)
    if kind == SHORT:
        return struct.pack(f"<{len(values)}H", *values), len(values)
    if kind == LONG:
        return struct.pack(f"<{len(values)}I", *values), len(values)
    if kind in (RATIONAL, SRATIONAL):
        code = "i" if kind == SRATIONAL else "I"
        flat = [x for pair in values for x in pair]
        return struct.pack(f"<{len(flat)}{code}", *flat), len(values)
    raise ValueError(kind)


class TiffWriter:
    """A little-endian classic TIFF built front to back: data first, then
    directories, children before the directories that point at them."""

    def __init__(self):
        self.data = bytearray(b"II*\0\0\0\0\0")

    def append(self, blob):
        if len(self.data) % 2:
            self.data.append(0)
        at = len(self.data)
        self.data += blob
        return at

    def ifd(self, entries):
        """entries: (tag name or number, type, values); returns the offset."""
        if len(self.data) % 2:
            self.data.append(0)
        rows = sorted(((T.get(tag, tag), kind, values) for tag, kind, values in entries), key=lambda e: e[0])
        at = len(self.data)
        values_at = at + 2 + 12 * len(rows) + 4
        table, tail = bytearray(struct.pack("<H", len(rows))), bytearray()
        for tag, kind, values in rows:
            blob, count = pack_values(kind, values)
            if len(blob) <= 4:
                field = blob.ljust(4, b"\0")
            else:
                if len(tail) % 2:
                    tail.append(0)
                field = struct.pack("<I", values_at + len(tail))
                tail += blob
            table += struct.pack("<HHI", tag, kind, count) + field
        table += b"\0\0\0\0"
        self.data += table + tail
        return at

    def set_first(self, at):
        self.data[4:8] = struct.pack("<I", at)

    def link(self, ifd, next_ifd):
        count = struct.unpack_from("<H", self.data, ifd)[0]
        struct.pack_into("<I", self.data, ifd + 2 + 12 * count, next_ifd)


def jpeg_size(jpeg):
    """Width and height from the first SOF marker."""
    i = 2
    while i + 9 < len(jpeg):
        code, length = jpeg[i + 1], struct.unpack_from(">H", jpeg, i + 2)[0]
        if 0xC0 <= code <= 0xCF and code not in (0xC4, 0xC8, 0xCC):
            h, w = struct.unpack_from(">HH", jpeg, i + 5)
            return w, h
        i += 2 + length
    raise ValueError("no SOF in the preview")


def samples(count, seed, low, high):
    """Deterministic pseudo-random values in [low, high)."""
    out, x = [], seed
    for _ in range(count):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(low + (x >> 8) % (high - low))
    return out


def private_entries(w):
    """EXIF and GPS directories and the private tags, all marked secret."""
    exif = w.ifd([(36867, ASCII, "2024:05:06 07:08:09"), (42033, ASCII, "SECRETMARK-BODY-SERIAL"),
                  (42032, ASCII, "SECRETMARK-OWNER"), (37500, UNDEFINED, b"SECRETMARK-MAKERNOTE" * 4)])
    gps = w.ifd([(0, BYTE, [2, 3, 0, 0]), (1, ASCII, "N"), (2, RATIONAL, [(48, 1), (51, 1), (2400, 100)]),
                 (3, ASCII, "E"), (4, RATIONAL, [(2, 1), (21, 1), (1200, 100)])])
    xmp = (b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
           b"<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/' dc:creator='SECRETMARK-XMP'/>"
           b"</rdf:RDF></x:xmpmeta>")
    maker = b"SECRETMARK-PRIVATE-MAKERNOTE" * 3
    private = b"Adobe\0MakN" + struct.pack(">I", len(maker) + 6) + b"II" + struct.pack(">I", 1000) + maker
    return [
        ("Make", ASCII, "Canon"), ("Model", ASCII, "Canon EOS 350D DIGITAL"),
        ("Software", ASCII, "SECRETMARK-SOFTWARE"), ("DateTime", ASCII, "2024:05:06 07:08:09"),
        ("Artist", ASCII, "SECRETMARK-ARTIST"), ("XMP", BYTE, list(xmp)),
        ("ExifIFD", LONG, [exif]), ("GPSIFD", LONG, [gps]),
        ("LocalizedCameraModel", ASCII, "SECRETMARK-LOCALIZED"),
        ("CameraSerialNumber", ASCII, "SECRETMARK-SERIAL"), ("DNGPrivateData", BYTE, list(private)),
        ("RawDataUniqueID", BYTE, list(b"SECRETMARK-UNIQ")+[0]), ("OriginalRawFileName", ASCII, "SECRETMARK.CR2"),
    ]


def dng_common():
    return [
        ("DNGVersion", BYTE, [1, 4, 0, 0]), ("DNGBackwardVersion", BYTE, [1, 1, 0, 0]),
        ("UniqueCameraModel", ASCII, "Canon EOS 350D DIGITAL"),
        ("ColorMatrix1", SRATIONAL, [(6018, 10000), (-617, 10000), (-965, 10000), (-8645, 10000), (15881, 10000),
                                     (2975, 10000), (-1530, 10000), (1719, 10000), (7642, 10000)]),
        ("ForwardMatrix1", SRATIONAL, [(7763, 10000), (1170, 10000), (710, 10000), (3161, 10000), (7893, 10000),
                                       (-1054, 10000), (426, 10000), (-2043, 10000), (9869, 10000)]),
        ("AnalogBalance", RATIONAL, [(1, 1), (1, 1), (1, 1)]),
        ("AsShotNeutral", RATIONAL, [(4739, 10000), (1, 1), (6453, 10000)]),
        ("CalibrationIlluminant1", SHORT, [21]), ("BaselineExposure", SRATIONAL, [(-1, 4)]),
        ("BaselineNoise", RATIONAL, [(1, 1)]), ("BaselineSharpness", RATIONAL, [(1, 1)]),
        ("LinearResponseLimit", RATIONAL, [(1, 1)]),
    ]


def preview_entries(jpeg, at, thumbnail=True):
    w, h = jpeg_size(jpeg)
    return [
        ("NewSubfileType", LONG, [1 if thumbnail else 0]), ("ImageWidth", LONG, [w]), ("ImageLength", LONG, [h]),
        ("BitsPerSample", SHORT, [8, 8, 8]), ("Compression", SHORT, [7]), ("Photometric", SHORT, [6]),
        ("StripOffsets", LONG, [at]), ("SamplesPerPixel", SHORT, [3]), ("RowsPerStrip", LONG, [h]),
        ("StripByteCounts", LONG, [len(jpeg)]), ("PlanarConfig", SHORT, [1]), ("YCbCrSubSampling", SHORT, [2, 2]),
    ]


RAW_W, RAW_H = 128, 96


def cfa_dng(jpeg):
    """IFD0: the JPEG preview with the DNG and private tags; its SubIFD: the
    CFA raw image with masked rows above the active area."""
    w = TiffWriter()
    pixels = samples(RAW_W * RAW_H, 7, 300, 15000)
    for i in range(4 * RAW_W):  # the masked rows: black with a little noise
        pixels[i] = 256 + pixels[i] % 9
    raw_at = w.append(struct.pack(f"<{len(pixels)}H", *pixels))
    preview_at = w.append(jpeg)
    raw = w.ifd([
        ("NewSubfileType", LONG, [0]), ("ImageWidth", LONG, [RAW_W]), ("ImageLength", LONG, [RAW_H]),
        ("BitsPerSample", SHORT, [16]), ("Compression", SHORT, [1]), ("Photometric", SHORT, [32803]),
        ("StripOffsets", LONG, [raw_at]), ("SamplesPerPixel", SHORT, [1]), ("RowsPerStrip", LONG, [RAW_H]),
        ("StripByteCounts", LONG, [2 * RAW_W * RAW_H]), ("PlanarConfig", SHORT, [1]),
        ("CFARepeatPatternDim", SHORT, [2, 2]), ("CFAPattern", BYTE, [0, 1, 1, 2]),
        ("CFAPlaneColor", BYTE, [0, 1, 2]), ("CFALayout", SHORT, [1]),
        ("BlackLevelRepeatDim", SHORT, [2, 2]), ("BlackLevel", SHORT, [256, 257, 258, 259]),
        ("WhiteLevel", LONG, [15000]), ("DefaultScale", RATIONAL, [(1, 1), (1, 1)]),
        ("BestQualityScale", RATIONAL, [(1, 1)]),
        ("DefaultCropOrigin", LONG, [2, 2]), ("DefaultCropSize", LONG, [112, 84]),
        ("ActiveArea", LONG, [4, 8, 96, 128]), ("MaskedAreas", LONG, [0, 8, 4, 128]),
    ])
    ifd0 = w.ifd(preview_entries(jpeg, preview_at) + dng_common() + private_entries(w) +
                 [("SubIFDs", LONG, [raw])])
    w.set_first(ifd0)
    return bytes(w.data), [(preview_at, len(jpeg))]


def linear_dng(jpeg):
    """IFD0: an uncompressed RGB thumbnail with the DNG and private tags;
    SubIFDs: 16-bit linear RGB raw, then the JPEG preview."""
    w = TiffWriter()
    width, height = 96, 64
    pixels = samples(width * height * 3, 11, 200, 60000)
    raw_at = w.append(struct.pack(f"<{len(pixels)}H", *pixels))
    preview_at = w.append(jpeg)
    thumb = bytes(samples(32 * 24 * 3, 3, 0, 256))
    thumb_at = w.append(thumb)
    raw = w.ifd([
        ("NewSubfileType", LONG, [0]), ("ImageWidth", LONG, [width]), ("ImageLength", LONG, [height]),
        ("BitsPerSample", SHORT, [16, 16, 16]), ("Compression", SHORT, [1]), ("Photometric", SHORT, [34892]),
        ("StripOffsets", LONG, [raw_at]), ("SamplesPerPixel", SHORT, [3]), ("RowsPerStrip", LONG, [height]),
        ("StripByteCounts", LONG, [len(pixels) * 2]), ("PlanarConfig", SHORT, [1]),
        ("BlackLevel", SHORT, [128, 128, 128]), ("WhiteLevel", LONG, [60000, 60000, 60000]),
        ("DefaultCropOrigin", LONG, [4, 4]), ("DefaultCropSize", LONG, [80, 56]),
        ("ActiveArea", LONG, [2, 4, 62, 92]),
    ])
    preview = w.ifd(preview_entries(jpeg, preview_at))
    ifd0 = w.ifd([
        ("NewSubfileType", LONG, [1]), ("ImageWidth", LONG, [32]), ("ImageLength", LONG, [24]),
        ("BitsPerSample", SHORT, [8, 8, 8]), ("Compression", SHORT, [1]), ("Photometric", SHORT, [2]),
        ("StripOffsets", LONG, [thumb_at]), ("SamplesPerPixel", SHORT, [3]), ("RowsPerStrip", LONG, [24]),
        ("StripByteCounts", LONG, [len(thumb)]), ("PlanarConfig", SHORT, [1]),
        ("SubIFDs", LONG, [raw, preview]),
    ] + dng_common() + private_entries(w))
    w.set_first(ifd0)
    return bytes(w.data), [(preview_at, len(jpeg))]


def tiff_with_jpeg_thumbnail(jpeg):
    """A plain RGB TIFF whose second directory holds a JPEG thumbnail
    (JPEGInterchangeFormat), the layout of camera TIFFs."""
    w = TiffWriter()
    width, height = 40, 30
    image = bytes(samples(width * height * 3, 5, 0, 256))
    image_at = w.append(image)
    thumb_at = w.append(jpeg)
    ifd1 = w.ifd([("NewSubfileType", LONG, [1]), ("Compression", SHORT, [6]),
                  ("JPEGInterchange", LONG, [thumb_at]), ("JPEGInterchangeLength", LONG, [len(jpeg)])])
    ifd0 = w.ifd([
        ("ImageWidth", LONG, [width]), ("ImageLength", LONG, [height]), ("BitsPerSample", SHORT, [8, 8, 8]),
        ("Compression", SHORT, [1]), ("Photometric", SHORT, [2]), ("StripOffsets", LONG, [image_at]),
        ("SamplesPerPixel", SHORT, [3]), ("RowsPerStrip", LONG, [height]), ("StripByteCounts", LONG, [len(image)]),
        ("PlanarConfig", SHORT, [1]), ("Artist", ASCII, "SECRETMARK-ARTIST"),
    ])
    w.link(ifd0, ifd1)
    w.set_first(ifd0)
    return bytes(w.data), [(thumb_at, len(jpeg))]


def make_files(folder, preview_jpeg):
    folder = Path(folder)
    files = {}
    for name, build in (("dng-cfa.dng", cfa_dng), ("dng-linear.dng", linear_dng),
                        ("tiff-jpeg-thumbnail.tif", tiff_with_jpeg_thumbnail)):
        data, previews = build(preview_jpeg)
        path = folder / name
        path.write_bytes(data)
        files[name] = (path, previews)
    return files
