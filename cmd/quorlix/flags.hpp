// A small parser for boolean command-line options: "-name", "--name",
// "-name=value", "--" ends the options and the first argument that is not an
// option ends them too. Several names may set one value.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlix::cli {

// How a parse ended.
enum class ParseOutcome {
    Parsed,  // options read; the rest are positional
    Help,    // -h or -help: usage printed, the program ends successfully
    Failed,  // message and usage printed, the program ends with a usage error
};

class FlagSet {
public:
    // `program` is the command as invoked, shown in the usage text.
    explicit FlagSet(std::string program) : program_(std::move(program)) {}

    // Registers a boolean option that sets `target`; `target` must outlive the set.
    void boolVar(bool& target, std::string name, std::string usage);

    // Parses the arguments after the program name. Failures and help write
    // to `err`.
    ParseOutcome parse(std::span<const std::string> args, std::ostream& err);

    // The positional arguments left after parse().
    const std::vector<std::string>& args() const noexcept { return positional_; }

    // "Usage of <program>:" and one entry per option, by name.
    void printUsage(std::ostream& err) const;

private:
    struct Flag {
        std::string name;
        std::string usage;
        bool* value;
    };

    const Flag* find(std::string_view name) const noexcept;
    // Reads one option argument; false when parsing must stop with `outcome`.
    bool parseOne(const std::string& arg, std::ostream& err, ParseOutcome& outcome);
    ParseOutcome fail(std::ostream& err, const std::string& message) const;

    std::string program_;
    std::vector<Flag> flags_;
    std::vector<std::string> positional_;
};

// The accepted spellings of a boolean option value; false when `text` is none
// of them.
bool parseBool(std::string_view text, bool& value) noexcept;

}  // namespace quorlix::cli
