// Builds PDF files for tests: numbered objects written with a classic
// cross-reference table, and incremental updates appended after a file as
// writers append them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pdf {

using Bytes = std::vector<std::uint8_t>;
using Objects = std::map<int, std::string>;

inline std::string stream(const std::string& dict, const std::string& data) {
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

inline std::string offset10(std::size_t n) {
    std::string s = std::to_string(n);
    return std::string(10 - s.size(), '0') + s;
}

inline void writeObjects(std::string& out, const Objects& objects, std::map<int, std::size_t>& offsets) {
    for (const auto& [n, body] : objects) {
        offsets[n] = out.size();
        out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    }
}

// A whole file; `trailer` holds the trailer's entries besides /Size.
inline std::string build(const Objects& objects, const std::string& trailer) {
    std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
    std::map<int, std::size_t> offsets;
    writeObjects(out, objects, offsets);
    const std::size_t xref = out.size();
    const int size = objects.rbegin()->first + 1;
    out += "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
    for (int n = 1; n < size; ++n)
        out += offsets.count(n) ? offset10(offsets[n]) + " 00000 n \n" : std::string("0000000000 65535 f \n");
    out += "trailer\n<< /Size " + std::to_string(size) + " " + trailer + " >>\nstartxref\n" + std::to_string(xref) +
           "\n%%EOF\n";
    return out;
}

// `base` with an update that replaces or adds `objects`; `prev` is the
// offset of base's last cross-reference section.
inline std::string update(const std::string& base, std::size_t prev, int size, const Objects& objects,
                          const std::string& trailer) {
    std::string out = base;
    std::map<int, std::size_t> offsets;
    writeObjects(out, objects, offsets);
    const std::size_t xref = out.size();
    out += "xref\n";
    for (const auto& [n, at] : offsets) out += std::to_string(n) + " 1\n" + offset10(at) + " 00000 n \n";
    out += "trailer\n<< /Size " + std::to_string(size) + " /Prev " + std::to_string(prev) + " " + trailer +
           " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// The offset after the last "startxref".
inline std::size_t lastXref(const std::string& file) {
    return std::stoul(file.substr(file.rfind("startxref") + 10));
}

inline std::string page(const std::string& text) { return "BT /F1 24 Tf 72 700 Td (" + text + ") Tj ET"; }

// Objects 1 catalog, 2 pages, 3 page, 4 font, 5 contents; `pageExtra` and
// `catalogExtra` go inside the page and catalog dictionaries.
inline Objects document(const std::string& text = "Visible page text", const std::string& pageExtra = "",
                        const std::string& catalogExtra = "", const std::string& resources = "") {
    return {
        {1, "<< /Type /Catalog /Pages 2 0 R " + catalogExtra + " >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> " + resources +
                " >> /Contents 5 0 R " + pageExtra + " >>"},
        {4, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
        {5, stream("", page(text))},
    };
}

inline Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace pdf
