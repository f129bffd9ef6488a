// Office documents: Office Open XML (DOCX, XLSX, PPTX and their macro
// forms) and OpenDocument (ODT, ODS, ODP, ODG), both ZIP packages of XML
// parts. Cleaning rewrites the package: the parts it edits are deflated
// again, every other part is copied in its compressed form, and the photos
// inside are cleaned through the registry as files inside files.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorlix/findings.hpp"

#include "engine/internal.hpp"

namespace quorlix {

// The format a package's parts make it ("docx", "xlsm", "odt", ...), or empty
// when `input` is not an office document.
std::string_view officeFormat(ByteView input) noexcept;

bool isDOCX(ByteView input) noexcept;
bool isDOCM(ByteView input) noexcept;
bool isXLSX(ByteView input) noexcept;
bool isXLSM(ByteView input) noexcept;
bool isPPTX(ByteView input) noexcept;
bool isPPTM(ByteView input) noexcept;
bool isODT(ByteView input) noexcept;
bool isODS(ByteView input) noexcept;
bool isODP(ByteView input) noexcept;
bool isODG(ByteView input) noexcept;

// The registry's walkers, one set for every office format. A build without
// the office libraries (QUORLIX_OFFICE off) refuses these formats by name.
CleanPlan planOffice(const Context& ctx, ByteView input, const CleanOptions& options);
InfoResult infoOffice(const Context& ctx, ByteView input);
DetailedInfoResult detailedOffice(const Context& ctx, ByteView input);

// What a document gives away, for the findings: the values inspection
// decodes as (name, value) pairs, named as `-info -v` shows them ("creator",
// "Company", "absPath", "printer"...), and the findings of the files inside,
// each Container led by the part's name.
Error readOffice(const Context& ctx, ByteView input, std::vector<std::pair<std::string, std::string>>& values,
                 std::vector<Finding>& inside);

}  // namespace quorlix
