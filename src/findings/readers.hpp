// The findings' readers: they take one metadata payload each (EXIF, XMP,
// IPTC or Photoshop resources, a C2PA manifest store) as the format walks
// find it and add what it names, in plain words, to a list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorlix/findings.hpp"

namespace quorlix::findings {

// Where a payload was found: its kind of container and the cleaning that
// removes it.
struct Where {
    std::string_view container;
    RemovedBy removedBy = RemovedBy::DefaultCleaning;
};

// The findings of one file as they are met: values are bounded, empty values
// dropped, repeats of the same finding from the same kind of container kept
// once, and the number of findings and notes is bounded too.
class FindingList {
public:
    explicit FindingList(Findings& out) : out_(out) {}

    void add(FindingCategory category, std::string_view key, std::string_view title,
             std::vector<std::string> values, const Where& where);
    void add(FindingCategory category, std::string_view key, std::string_view title, std::string_view value,
             const Where& where) {
        add(category, key, title, std::vector<std::string>{std::string(value)}, where);
    }
    void note(std::string text);
    // Most sensitive categories first, the order met within each.
    void finish();

private:
    Findings& out_;
};

// `value` cut to FindingValueBytes on a character boundary, ending in "…"
// when cut; surrounding spaces and zero bytes removed.
std::string boundedValue(std::string_view value);

// "48.8583700": degrees with 7 decimals, minus for south and west.
std::string degreesText(double degrees);

// TIFF data from its header on (no "Exif" identifier).
void readEXIF(FindingList& list, ByteView tiff, const Where& where);
// The camera, internal and lens serial numbers in a maker note: `note` is
// the MakerNote entry of the Exif directory of `tiff`; `make` and `model`
// are IFD0's, which tell the notes without a header of their own apart.
void readMakerNote(FindingList& list, ByteView tiff, ByteOrder order, const IFDEntry& note, std::string_view make,
                   std::string_view model, const Where& where);
// The FFF data of a FLIR thermal photo (its APP1 segments' contents joined):
// the camera's and lens's models and serials, and the GPS position.
void readFLIR(FindingList& list, ByteView fff, const Where& where);
// The image directories at `pages` of a classic TIFF file, IFD0 first: the
// text tags and camera serials of each, and the Exif and GPS directories of
// the first.
void readTIFFPages(FindingList& list, ByteView tiff, ByteOrder order, const std::vector<std::uint32_t>& pages,
                   const Where& where);
// An XMP packet.
void readXMP(FindingList& list, std::string_view xml, const Where& where);
// A JPEG APP13 payload ("Photoshop 3.0" resources) or bare IPTC datasets.
void readPhotoshop(FindingList& list, ByteView payload, const Where& where);
// The JUMBF data of a C2PA manifest store.
void readC2PAStore(FindingList& list, ByteView store, const Where& where);

// The width and height in the first frame header of a JPEG stream; false
// when none can be read.
bool jpegPictureSize(ByteView jpeg, std::uint32_t& width, std::uint32_t& height);
// "160x120", or "size unknown" for zeros.
std::string sizeText(std::uint32_t width, std::uint32_t height);

}  // namespace quorlix::findings
