// Option parser; see flags.hpp.
#include "flags.hpp"

#include <algorithm>
#include <array>

#include "quote.hpp"

namespace quorlix::cli {

namespace {

struct BoolSpelling {
    std::string_view text;
    bool value;
};

constexpr std::array<BoolSpelling, 12> boolSpellings{{
    {"1", true}, {"t", true}, {"T", true}, {"TRUE", true}, {"true", true}, {"True", true},
    {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
}};

// Names that ask for the usage text when no option of that name exists.
bool isHelpName(std::string_view name) noexcept { return name == "h" || name == "help"; }

}  // namespace

bool parseBool(std::string_view text, bool& value) noexcept {
    for (const BoolSpelling& s : boolSpellings) {
        if (s.text == text) {
            value = s.value;
            return true;
        }
    }
    return false;
}

void FlagSet::boolVar(bool& target, std::string name, std::string usage) {
    flags_.push_back({std::move(name), std::move(usage), &target});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const noexcept {
    for (const Flag& flag : flags_)
        if (flag.name == name) return &flag;
    return nullptr;
}

ParseOutcome FlagSet::parse(std::span<const std::string> args, std::ostream& err) {
    positional_.clear();
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        if (arg == "--") {
            ++i;  // the terminator itself is dropped
            break;
        }
        ParseOutcome outcome = ParseOutcome::Parsed;
        if (!parseOne(arg, err, outcome)) return outcome;
    }
    positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return ParseOutcome::Parsed;
}

bool FlagSet::parseOne(const std::string& arg, std::ostream& err, ParseOutcome& outcome) {
    std::string_view name{arg};
    name.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
        outcome = fail(err, "bad flag syntax: " + arg);
        return false;
    }

    // "=" at the front was refused above, so a found one splits a real name.
    bool hasValue = false;
    std::string_view value;
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
        hasValue = true;
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
    }

    const Flag* flag = find(name);
    if (flag == nullptr) {
        if (isHelpName(name)) {
            printUsage(err);
            outcome = ParseOutcome::Help;
        } else {
            outcome = fail(err, "flag provided but not defined: -" + std::string(name));
        }
        return false;
    }

    bool set = true;
    if (hasValue && !parseBool(value, set)) {
        outcome = fail(err, "invalid boolean value " + quoteText(value) + " for -" + std::string(name) + ": parse error");
        return false;
    }
    *flag->value = set;
    return true;
}

ParseOutcome FlagSet::fail(std::ostream& err, const std::string& message) const {
    err << message << '\n';
    printUsage(err);
    return ParseOutcome::Failed;
}

void FlagSet::printUsage(std::ostream& err) const {
    std::vector<const Flag*> sorted;
    sorted.reserve(flags_.size());
    for (const Flag& flag : flags_) sorted.push_back(&flag);
    std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

    err << "Usage of " << program_ << ":\n";
    for (const Flag* flag : sorted) {
        err << "  -" << flag->name;
        // A one-letter name leaves room for the usage on the same line.
        err << (flag->name.size() == 1 ? "\t" : "\n    \t");
        err << flag->usage << '\n';
    }
}

}  // namespace quorlix::cli
