// A small parser for command-line options: "-name", "--name", "-name=value",
// "--" ends the options and the first argument that is not an option ends
// them too. Several names may set one value. A boolean option takes its value
// only after "="; an option with a value (text or an unsigned number) takes
// it after "=" or from the next argument, whatever that argument is.
#pragma once

#include <cstdint>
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
    // Registers an option with a text value. `valueName` stands for the value
    // in the usage text ("-outdir DIR").
    void stringVar(std::string& target, std::string name, std::string valueName, std::string usage);
    // Registers an option with an unsigned decimal value.
    void uintVar(std::uint64_t& target, std::string name, std::string valueName, std::string usage);

    // Parses the arguments after the program name. Failures and help write
    // to `err`.
    ParseOutcome parse(std::span<const std::string> args, std::ostream& err);

    // Whether the last parse() gave the option `name` a value.
    bool wasSet(std::string_view name) const noexcept;

    // The positional arguments left after parse().
    const std::vector<std::string>& args() const noexcept { return positional_; }
    // True when the last parse() ended at "--": what follows is positional
    // whatever it looks like.
    bool terminated() const noexcept { return terminated_; }

    // The option an argument names ("-keep", "--thorough", "-j=4"), when
    // it is one this set defines; "" otherwise.
    std::string_view optionNamed(std::string_view arg) const noexcept;

    // "Usage of <program>:" and one entry per option, by name.
    void printUsage(std::ostream& err) const;

private:
    enum class Kind { Bool, String, Uint };
    struct Flag {
        std::string name;
        std::string usage;
        Kind kind = Kind::Bool;
        std::string valueName;  // empty for a boolean option
        void* target = nullptr;
        bool set = false;  // given in the last parse()
    };

    Flag* find(std::string_view name) noexcept;
    // Reads the option argument args[i], and its value from args[i + 1] when
    // it takes one that way (then `i` moves past it); false when parsing must
    // stop with `outcome`.
    bool parseOne(std::span<const std::string> args, std::size_t& i, std::ostream& err, ParseOutcome& outcome);
    // Stores a value given to an option with a value; false after a failure.
    bool setValue(const Flag& flag, std::string_view value, std::ostream& err, ParseOutcome& outcome);
    ParseOutcome fail(std::ostream& err, const std::string& message) const;

    std::string program_;
    std::vector<Flag> flags_;
    std::vector<std::string> positional_;
    bool terminated_ = false;
};

// The accepted spellings of a boolean option value; false when `text` is none
// of them.
bool parseBool(std::string_view text, bool& value) noexcept;

// How an unsigned decimal value was read.
enum class UintParse { OK, Syntax, Range };
// Decimal digits only, no sign or spaces, at most the largest 64-bit value.
UintParse parseUint(std::string_view text, std::uint64_t& value) noexcept;

}  // namespace quorlix::cli
