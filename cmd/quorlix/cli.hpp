// The console program behind main(): takes the arguments (the program path as
// invoked first) and the two output streams, and returns the exit code.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "quorlix/findings.hpp"
#include "quorlix/quorlix.hpp"

namespace quorlix::cli {

// Exit codes.
inline constexpr int ExitOK = 0;
inline constexpr int ExitFailed = 1;  // the operation failed
inline constexpr int ExitUsage = 2;   // the command line was wrong

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

void printHelp(std::ostream& err);
void printVersion(std::ostream& err);
// The inspection summary: every line for JPEG, PNG and WebP; for the other
// formats the lines that apply to the format, in plain words.
void printInfo(std::ostream& out, const Info& info);
void printDetailedInfo(std::ostream& out, const DetailedInfo& info);
// The findings grouped by category, most sensitive first, one short line each.
void printFindings(std::ostream& out, const Findings& findings);

// The tag-number-to-name tables that name EXIF entries.
using TagNameTable = std::map<std::uint16_t, std::string_view>;
struct TagNames {
    const TagNameTable& exif;  // IFD0, Exif and Interoperability entries
    const TagNameTable& gps;   // GPS entries
};

// As printDetailedInfo, naming entries from `names` instead of the library's
// tables.
void printDetailedInfo(std::ostream& out, const DetailedInfo& info, const TagNames& names);

}  // namespace quorlix::cli
