// Reads arbitrary bytes as the maker note of each maker, so every layout's
// header, directory and serial reading sees hostile data (the note is the
// whole input, standing at the start of the TIFF data its offsets count
// from), and as a FLIR thermal photo's FFF data.
#include <cstdlib>
#include <string_view>

#include "findings/readers.hpp"
#include "quorlix/findings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorlix::ByteView input(data, size);
    quorlix::IFDEntry note;
    note.TagID = 0x927C;
    note.Type = 7;
    note.Count = static_cast<std::uint32_t>(size);
    note.Offset = 0;
    // Makes that pick a layout by themselves, and one that picks none.
    for (std::string_view make : {"Canon", "NIKON CORPORATION", "SAMSUNG", "Maker"}) {
        for (auto order : {quorlix::ByteOrder::LittleEndian, quorlix::ByteOrder::BigEndian}) {
            quorlix::Findings out;
            quorlix::findings::FindingList list(out);
            quorlix::findings::readMakerNote(list, input, order, note, make, "Canon EOS-1D", {"EXIF"});
            for (const quorlix::Finding& f : out.Items)
                for (const std::string& v : f.Values)
                    if (v.empty() || v.size() > quorlix::FindingValueBytes) std::abort();
        }
    }
    quorlix::Findings out;
    quorlix::findings::FindingList list(out);
    quorlix::findings::readFLIR(list, input, {"vendor", quorlix::RemovedBy::Thorough});
    for (const quorlix::Finding& f : out.Items)
        for (const std::string& v : f.Values)
            if (v.empty() || v.size() > quorlix::FindingValueBytes) std::abort();
    return 0;
}
