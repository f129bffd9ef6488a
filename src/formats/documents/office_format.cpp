// Recognising office documents by the parts their ZIP package holds. This
// file needs no library, so that a build without the office libraries still
// knows these formats and refuses them by name.
#include <string>

#include "core/bytes.hpp"
#include "formats/documents/office.hpp"
#include "formats/documents/zip.hpp"

namespace quorlix {

namespace {

// Names the format of a ZIP package from header bytes alone: a leading media type, or else the
// names in the central directory. officeFormat tries the leading entry first and takes that answer
// as final, even an empty one; otherwise eachName walks the directory and hands each name to a
// lambda that gathers what it needs. Nothing is kept between calls, so each predicate repeats the
// search. In a build without QUORLIX_HAVE_OFFICE the walkers return one shared error that carries
// the name found.
std::string_view odfFormat(std::string_view mediaType) noexcept {
    constexpr std::string_view prefix = "application/vnd.oasis.opendocument.";
    if (mediaType.substr(0, prefix.size()) != prefix) return {};
    const std::string_view kind = mediaType.substr(prefix.size());
    if (kind == "text") return "odt";
    if (kind == "spreadsheet") return "ods";
    if (kind == "presentation") return "odp";
    if (kind == "graphics") return "odg";
    return {};
}

// Calls `visit(name)` for each name in the central directory, as far as it
// can be read.
template <typename Visit>
void eachName(ByteView input, Visit visit) noexcept {
    const std::size_t at = zipEndRecord(input);
    if (at == ZipNoEnd) return;
    // Both loads are used without a test, so they rely on the end record reaching at least 20
    // bytes past `at`.
    const std::uint16_t count = *loadU16LE(input, at + 10);
    std::size_t cd = *loadU32LE(input, at + 16);
    for (std::uint16_t i = 0; i < count; ++i) {
        const auto sig = loadU32LE(input, cd);
        const auto nameLength = loadU16LE(input, cd + 28);
        const auto extra = loadU16LE(input, cd + 30);
        const auto comment = loadU16LE(input, cd + 32);
        // A load past the end gives no value, and a missing signature compares unequal, so a
        // truncated record ends the walk. It cannot be skipped, because the next record's position
        // comes from these lengths.
        if (sig != 0x02014b50u || !nameLength || !extra || !comment || !inBounds(input.size(), cd + 46, *nameLength))
            return;
        visit(std::string_view(reinterpret_cast<const char*>(input.data() + cd + 46), *nameLength));
        // With the 19-letter name "[Content_Types].xml" and no extra field or comment, the next
        // record starts 65 bytes on.
        cd += 46 + std::size_t{*nameLength} + *extra + *comment;
    }
}

}  // namespace

std::string_view officeFormat(ByteView input) noexcept {
    if (loadU32LE(input, 0) != 0x04034b50u) return {};
    // An OpenDocument package starts with its stored media type.
    const auto nameLength = loadU16LE(input, 26), extraLength = loadU16LE(input, 28);
    const auto size = loadU32LE(input, 18);
    // The range check has to come before the name is read: a value that starts at byte 38 or later
    // and fits in the input proves that the name at bytes 30 to 37 is there too.
    if (nameLength == 8 && extraLength && size && *size < 256 &&
        inBounds(input.size(), 30 + 8 + std::size_t{*extraLength}, *size) &&
        std::string_view(reinterpret_cast<const char*>(input.data() + 30), 8) == "mimetype")
        return odfFormat(std::string_view(reinterpret_cast<const char*>(input.data() + 38 + *extraLength), *size));

    // Names may come in any order, so the decision waits for the end of the walk. If several main
    // parts are listed, the last one wins.
    bool types = false, macros = false;
    std::string_view main;
    eachName(input, [&](std::string_view name) {
        if (name == "[Content_Types].xml") types = true;
        else if (name == "word/document.xml") main = "doc";
        else if (name == "xl/workbook.xml") main = "xls";
        else if (name == "ppt/presentation.xml") main = "ppt";
        if (name.size() >= 15 && name.substr(name.size() - 15) == "vbaProject.bin") macros = true;
    });
    // A ZIP that happens to hold word/document.xml but no content types stays unrecognised.
    if (!types || main.empty()) return {};
    if (main == "doc") return macros ? "docm" : "docx";
    if (main == "xls") return macros ? "xlsm" : "xlsx";
    return macros ? "pptm" : "pptx";
}

bool isDOCX(ByteView input) noexcept { return officeFormat(input) == "docx"; }
bool isDOCM(ByteView input) noexcept { return officeFormat(input) == "docm"; }
bool isXLSX(ByteView input) noexcept { return officeFormat(input) == "xlsx"; }
bool isXLSM(ByteView input) noexcept { return officeFormat(input) == "xlsm"; }
bool isPPTX(ByteView input) noexcept { return officeFormat(input) == "pptx"; }
bool isPPTM(ByteView input) noexcept { return officeFormat(input) == "pptm"; }
bool isODT(ByteView input) noexcept { return officeFormat(input) == "odt"; }
bool isODS(ByteView input) noexcept { return officeFormat(input) == "ods"; }
bool isODP(ByteView input) noexcept { return officeFormat(input) == "odp"; }
bool isODG(ByteView input) noexcept { return officeFormat(input) == "odg"; }

#ifndef QUORLIX_HAVE_OFFICE
namespace {
Error leftOut(ByteView input) {
    return Error::Detail(ErrUnsupportedImage, "office document (" + std::string(officeFormat(input)) +
                                                  "): this build leaves out office documents");
}
}  // namespace

CleanPlan planOffice(const Context&, ByteView input, const CleanOptions&) { return {{}, {}, leftOut(input)}; }
InfoResult infoOffice(const Context&, ByteView input) { return {{}, leftOut(input)}; }
DetailedInfoResult detailedOffice(const Context&, ByteView input) { return {{}, leftOut(input)}; }
Error readOffice(const Context&, ByteView input, std::vector<std::pair<std::string, std::string>>&,
                 std::vector<Finding>&) {
    return leftOut(input);
}
#endif

}  // namespace quorlix
