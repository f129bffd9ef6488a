// Runs the console program in-process and keeps what it wrote.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"

// What one run of the console program gave.
struct ConsoleOutcome {
    std::string out;
    std::string err;
    int code = -1;
};

// `args` starts with the program name, as main() receives it.
inline ConsoleOutcome runConsole(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    ConsoleOutcome o;
    o.code = quorlix::cli::run(args, out, err);
    o.out = out.str();
    o.err = err.str();
    return o;
}
