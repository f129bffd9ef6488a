#include <iostream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "quorlix/signals.hpp"

int main(int argc, char** argv) {
    // A signal must not leave a half-written temporary file beside the output.
    (void)quorlix::InstallSignalCleanup();
    std::vector<std::string> args(argv, argv + argc);
    return quorlix::cli::run(args, std::cout, std::cerr);
}
