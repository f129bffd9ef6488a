// The console program behind main(): takes the arguments (the program path as
// invoked first) and the two output streams, and returns the exit code.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "quorlix/quorlix.hpp"

namespace quorlix::cli {

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

void printHelp(std::ostream& err);
void printVersion(std::ostream& err);
void printInfo(std::ostream& out, const Info& info);
void printDetailedInfo(std::ostream& out, const DetailedInfo& info);

}  // namespace quorlix::cli
