// Option parser; see flags.hpp.
#include "flags.hpp"

#include <algorithm>
#include <array>

#include "report/quote.hpp"

namespace quorlix::cli {

namespace {

struct BoolSpelling {
    std::string_view text;
    bool value;
};

// Matching is exact and case-sensitive over these twelve spellings, so "tRUE", "yes" and an empty
// text are all refused.
constexpr std::array<BoolSpelling, 12> boolSpellings{{
    {"1", true}, {"t", true}, {"T", true}, {"TRUE", true}, {"true", true}, {"True", true},
    {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
}};

// Names that ask for the usage text when no option of that name exists.
bool isHelpName(std::string_view name) noexcept { return name == "h" || name == "help"; }

}  // namespace

// On a refusal `value` keeps what the caller put there.
bool parseBool(std::string_view text, bool& value) noexcept {
    for (const BoolSpelling& s : boolSpellings) {
        if (s.text == text) {
            value = s.value;
            return true;
        }
    }
    return false;
}

// Stores into `value` only on OK. Leading zeros are accepted, so "007" reads as 7.
UintParse parseUint(std::string_view text, std::uint64_t& value) noexcept {
    if (text.empty()) return UintParse::Syntax;
    std::uint64_t result = 0;
    // Overflow is only noted here and the scan goes on, so a bad character later still wins:
    // twenty nines followed by "x" is Syntax, not Range.
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9') return UintParse::Syntax;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since the unsigned product would wrap unnoticed. With result
        // 1844674407370955161, digit 5 gives exactly UINT64_MAX and passes, while digit 6 lowers
        // the limit to 1844674407370955160 and is flagged.
        if (result > (UINT64_MAX - digit) / 10) overflow = true;
        result = result * 10 + digit;
    }
    if (overflow) return UintParse::Range;
    value = result;
    return UintParse::OK;
}

// The target's type is erased to void*, so the Kind stored beside it must match: parseOne and
// setValue cast the pointer back by Kind alone.
void FlagSet::boolVar(bool& target, std::string name, std::string usage) {
    flags_.push_back({std::move(name), std::move(usage), Kind::Bool, {}, &target});
}

void FlagSet::stringVar(std::string& target, std::string name, std::string valueName, std::string usage) {
    flags_.push_back({std::move(name), std::move(usage), Kind::String, std::move(valueName), &target});
}

void FlagSet::uintVar(std::uint64_t& target, std::string name, std::string valueName, std::string usage) {
    flags_.push_back({std::move(name), std::move(usage), Kind::Uint, std::move(valueName), &target});
}

FlagSet::Flag* FlagSet::find(std::string_view name) noexcept {
    for (Flag& flag : flags_)
        if (flag.name == name) return &flag;
    return nullptr;
}

// The returned view points into the registered flag's name, not into `arg`, so it stays usable
// after the argument is gone but not after another option is registered.
std::string_view FlagSet::optionNamed(std::string_view arg) const noexcept {
    if (arg.size() < 2 || arg[0] != '-') return {};
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    arg = arg.substr(0, arg.find('='));
    for (const Flag& flag : flags_)
        if (flag.name == arg) return flag.name;
    return {};
}

bool FlagSet::wasSet(std::string_view name) const noexcept {
    for (const Flag& flag : flags_)
        if (flag.name == name) return flag.set;
    return false;
}

// Only the parser's own state is reset. Targets keep their earlier values unless an option sets
// them, which is how defaults survive, and values stored before a failure stay stored.
ParseOutcome FlagSet::parse(std::span<const std::string> args, std::ostream& err) {
    positional_.clear();
    terminated_ = false;
    for (Flag& flag : flags_) flag.set = false;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is too short to be an option, so it ends the options and becomes the first
        // positional argument.
        if (arg.size() < 2 || arg[0] != '-') break;
        // Must come before parseOne, which would refuse the empty name left after the dashes as
        // bad syntax.
        if (arg == "--") {
            ++i;  // the terminator itself is dropped
            terminated_ = true;
            break;
        }
        ParseOutcome outcome = ParseOutcome::Parsed;
        if (!parseOne(args, i, err, outcome)) return outcome;
    }
    positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return ParseOutcome::Parsed;
}

// Relies on parse() having checked that the argument starts with "-" and has at least two
// characters, so arg[1] exists.
bool FlagSet::parseOne(std::span<const std::string> args, std::size_t& i, std::ostream& err,
                       ParseOutcome& outcome) {
    const std::string& arg = args[i];
    std::string_view name{arg};
    name.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
        outcome = fail(err, "bad flag syntax: " + arg);
        return false;
    }

    // "=" at the front was refused above, so a found one splits a real name.
    bool hasValue = false;
    std::string_view value;
    // Splits at the first "=", so "-o=a=b" gives name "o" and value "a=b". In "-o=" the value is
    // present but empty, which a text option accepts and the other kinds refuse.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
        hasValue = true;
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
    }

    Flag* flag = find(name);
    if (flag == nullptr) {
        if (isHelpName(name)) {
            printUsage(err);
            outcome = ParseOutcome::Help;
        } else {
            outcome = fail(err, "flag provided but not defined: -" + std::string(name));
        }
        return false;
    }

    // Marks this name only; another name sharing the same target stays unmarked for wasSet.
    flag->set = true;
    if (flag->kind != Kind::Bool) {
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                outcome = fail(err, "flag needs an argument: -" + std::string(name));
                return false;
            }
            value = args[++i];
        }
        return setValue(*flag, value, err, outcome);
    }

    // A bare boolean means true and never consumes the next argument: "-x false" stores true and
    // leaves "false" as the first positional.
    bool set = true;
    if (hasValue && !parseBool(value, set)) {
        outcome = fail(err, "invalid boolean value " + quoteText(value) + " for -" + std::string(name) + ": parse error");
        return false;
    }
    *static_cast<bool*>(flag->target) = set;
    return true;
}

// Called only for String and Uint options, so whatever is not String is read as a number.
bool FlagSet::setValue(const Flag& flag, std::string_view value, std::ostream& err, ParseOutcome& outcome) {
    if (flag.kind == Kind::String) {
        static_cast<std::string*>(flag.target)->assign(value);
        return true;
    }
    std::uint64_t number = 0;
    switch (parseUint(value, number)) {
        case UintParse::OK: *static_cast<std::uint64_t*>(flag.target) = number; return true;
        case UintParse::Syntax:
            outcome = fail(err, "invalid value " + quoteText(value) + " for flag -" + flag.name + ": parse error");
            return false;
        case UintParse::Range:
            outcome = fail(err, "invalid value " + quoteText(value) + " for flag -" + flag.name + ": value out of range");
            return false;
    }
    return false;
}

ParseOutcome FlagSet::fail(std::ostream& err, const std::string& message) const {
    err << message << '\n';
    printUsage(err);
    return ParseOutcome::Failed;
}

void FlagSet::printUsage(std::ostream& err) const {
    // Sorts pointers, so flags_ keeps its registration order and this method can stay const.
    std::vector<const Flag*> sorted;
    sorted.reserve(flags_.size());
    for (const Flag& flag : flags_) sorted.push_back(&flag);
    std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

    err << "Usage of " << program_ << ":\n";
    for (const Flag* flag : sorted) {
        // With the two-space indent, "-k" makes a head of 4 characters and stays on one line,
        // while "-j N" makes 6 and wraps.
        std::string head = "  -" + flag->name;
        if (!flag->valueName.empty()) head += " " + flag->valueName;
        // A one-letter boolean option leaves room for the usage on the same line.
        err << head << (head.size() <= 4 ? "\t" : "\n    \t");
        err << flag->usage << '\n';
    }
}

}  // namespace quorlix::cli
