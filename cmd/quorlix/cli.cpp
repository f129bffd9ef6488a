#include "cli.hpp"

namespace quorlix::cli {

int run(std::span<const std::string>, std::ostream&, std::ostream& err) {
    err << "not available yet\n";
    return 1;
}

void printHelp(std::ostream&) {}
void printVersion(std::ostream&) {}
void printInfo(std::ostream&, const Info&) {}
void printDetailedInfo(std::ostream&, const DetailedInfo&) {}

}  // namespace quorlix::cli
