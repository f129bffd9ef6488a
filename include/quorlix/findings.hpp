// What a file gives away, in plain words: the places, devices, people, times,
// programs, hidden pictures and texts its metadata names, each with the
// values as found, where they were found, and whether cleaning removes them.
//
//   quorlix::FindingsResult r = quorlix::FindingsFile(quorlix::Context::Background(), "photo.jpg");
//   for (const quorlix::Finding& f : r.findings.Items)
//       std::cout << quorlix::categoryName(f.Category) << ": " << f.Title << '\n';
//
// The records are plain strings, enums and lists, so that other languages can
// take them over field by field. Values are raw text as the file holds it
// (never quoted or escaped: do that before printing), each cut to at most
// FindingValueBytes bytes on a character boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorlix/quorlix.hpp"

namespace quorlix {

// Most sensitive first; findings come sorted in this order.
enum class FindingCategory : std::uint8_t {
    Location,       // where the picture was taken or the people in it live
    Device,         // which camera, phone or lens, and its serial numbers
    People,         // who made it or owns it, and how to reach them
    Time,           // when it was taken, digitised or changed
    Software,       // which programs, services or AI models made or edited it
    HiddenPicture,  // thumbnails and previews that may show the uncropped original
    Text,           // comments, descriptions, titles, keywords
};

// "location", "device", "people", "time", "software", "hidden picture", "text".
std::string_view categoryName(FindingCategory category) noexcept;

// Which cleaning takes a finding out of the file.
enum class RemovedBy : std::uint8_t {
    DefaultCleaning,  // cleaning without options removes it
    Thorough,         // only CleanOptions::Thorough (-thorough) removes it
    Nothing,          // no cleaning removes it
};

// "default", "thorough", "nothing".
std::string_view removedByName(RemovedBy removedBy) noexcept;

// The longest value kept, in bytes; a longer one ends in "…" (U+2026).
inline constexpr std::size_t FindingValueBytes = 256;

struct Finding {
    FindingCategory Category = FindingCategory::Text;
    // A stable name for programs: "gps-position", "body-serial", "thumbnail"...
    std::string Key;
    // A short plain title: "GPS position", "Camera serial number"...
    std::string Title;
    // The values as found. A GPS position holds latitude and longitude in
    // decimal degrees (south and west negative), as text with 7 decimals.
    std::vector<std::string> Values;
    // The kind of container it was found in: "EXIF", "XMP", "IPTC",
    // "comment", "text", "time", "C2PA", "thumbnail", "trailing data"...
    std::string Container;
    quorlix::RemovedBy RemovedBy = RemovedBy::DefaultCleaning;

    friend bool operator==(const Finding&, const Finding&) = default;
};

struct Findings {
    quorlix::Format Format;
    std::vector<Finding> Items;
    // What could not be read: a damaged directory, a file cut short. The
    // findings before the damage are in Items.
    std::vector<std::string> Notes;

    friend bool operator==(const Findings&, const Findings&) = default;
};

struct FindingsResult {
    Findings findings;
    Error error;
};

// The findings of an image held in memory. Kinds as for InfoBytes; a file
// damaged after its start gives what could be read and a note instead.
FindingsResult FindingsBytes(const Context& ctx, ByteView input) noexcept;
// FindingsBytes on the contents of a file.
FindingsResult FindingsFile(const Context& ctx, const std::filesystem::path& input) noexcept;

}  // namespace quorlix
