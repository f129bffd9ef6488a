/*
 * GoogleTest checks for the command-line option parser: how it prints usage, splits arguments into
 * options and positionals, converts values and reports errors. Two fixtures each own plain
 * variables and a FlagSet bound to them, so a test registers options by constructing the fixture,
 * calls parse, then reads the variables, args() and the text written to the error stream. Parsing
 * behaviour is held in tables of cases, each run against a new fixture. The expected usage texts
 * serve twice, for the direct usage tests and as the tail of every expected failure message.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "flags.hpp"

namespace quorlix::cli {
namespace {

// Entries are sorted by name, so -i comes before -info. A one-letter boolean has its description
// on the same line after a tab, while a longer name puts it on the next line after four spaces and
// a tab. The match is exact, so any change to an option's name or description in Parser must be
// made here too.
constexpr std::string_view usage =
    "Usage of prog:\n"
    "  -i\tprint metadata info from image (no cleaning) (shorthand)\n"
    "  -info\n"
    "    \tprint metadata info from image (no cleaning)\n"
    "  -json\n"
    "    \toutput report in JSON format\n"
    "  -v\tshow detailed metadata content (shorthand)\n"
    "  -verbose\n"
    "    \tshow detailed metadata content\n"
    "  -version\n"
    "    \tprint version information\n";

// Field order matters: the "every option" row fills the struct by position, and designated
// initializers must follow declaration order.
struct Values {
    bool json = false;
    bool version = false;
    bool info = false;
    bool verbose = false;

    // Comparing every field also catches an option that writes to a variable other than its own.
    friend bool operator==(const Values&, const Values&) = default;
};

// The program's options, registered in the program's order (not name order).
struct Parser {
    // Registration ties the options to these fields of this very object, and parse writes to them
    // later, so a Parser is used where it was built and not copied.
    Values values;
    FlagSet flags{"prog"};
    Parser() {
        flags.boolVar(values.json, "json", "output report in JSON format");
        flags.boolVar(values.version, "version", "print version information");
        flags.boolVar(values.info, "info", "print metadata info from image (no cleaning)");
        // Both spellings write to the same field, so the later one on the command line decides: -i
        // followed by -info=false leaves info false.
        flags.boolVar(values.info, "i", "print metadata info from image (no cleaning) (shorthand)");
        flags.boolVar(values.verbose, "verbose", "show detailed metadata content");
        flags.boolVar(values.verbose, "v", "show detailed metadata content (shorthand)");
    }
};

TEST(Flags, UsageListsOptionsByName) {
    Parser p;
    std::ostringstream err;
    p.flags.printUsage(err);
    EXPECT_EQ(err.str(), usage);
}

TEST(Flags, Grammar) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        ParseOutcome outcome;
        // Checked for failed and help outcomes too. Options ahead of the stopping point keep their
        // effect: -json -nope -h fails at -nope with json already true.
        Values values;
        // Compared only when parsing succeeds, so the empty lists in failed and help rows state
        // nothing about args().
        std::vector<std::string> positional;
        std::string failure;  // message before the usage text; "" when none
    };
    const ParseOutcome ok = ParseOutcome::Parsed, help = ParseOutcome::Help, failed = ParseOutcome::Failed;
    const Values none{};
    const Values json{.json = true};
    const Values info{.info = true};
    const Case cases[] = {
        {"no arguments", {}, ok, none, {}, ""},
        {"plain positionals", {"a", "b"}, ok, none, {"a", "b"}, ""},
        {"lone dash is positional", {"-", "-json"}, ok, none, {"-", "-json"}, ""},
        {"empty argument is positional", {"", "-json"}, ok, none, {"", "-json"}, ""},
        {"option after a positional is positional", {"a", "-json"}, ok, none, {"a", "-json"}, ""},
        {"double dash ends options and is dropped", {"-json", "--", "-info", "-x"}, ok, json, {"-info", "-x"}, ""},
        {"only the first double dash is dropped", {"--", "--"}, ok, none, {"--"}, ""},
        {"two leading dashes", {"--json", "a"}, ok, json, {"a"}, ""},
        {"next argument is never a value", {"-json", "false"}, ok, json, {"false"}, ""},
        {"explicit false", {"-json=false", "a"}, ok, none, {"a"}, ""},
        {"two dashes with value", {"--json=1"}, ok, json, {}, ""},
        {"last occurrence wins", {"-json", "-json=0"}, ok, none, {}, ""},
        {"last occurrence wins again", {"-json=0", "--json"}, ok, json, {}, ""},
        {"shorthand and long name share a value", {"-i", "-info=false"}, ok, none, {}, ""},
        {"long name and shorthand share a value", {"-info=F", "-i"}, ok, info, {}, ""},
        {"verbose shorthand", {"-v"}, ok, Values{.verbose = true}, {}, ""},
        {"verbose long name", {"--verbose=T"}, ok, Values{.verbose = true}, {}, ""},
        {"every option", {"-json", "-version", "-i", "-verbose", "x"}, ok, Values{true, true, true, true}, {"x"}, ""},
        {"undefined option", {"-x"}, failed, none, {}, "flag provided but not defined: -x"},
        {"undefined option with value", {"-x=1"}, failed, none, {}, "flag provided but not defined: -x"},
        {"names are case-sensitive", {"-JSON"}, failed, none, {}, "flag provided but not defined: -JSON"},
        {"failure stops parsing", {"-json", "-nope", "-h"}, failed, json, {}, "flag provided but not defined: -nope"},
        {"three dashes", {"---json"}, failed, none, {}, "bad flag syntax: ---json"},
        {"name starting with =", {"-=true"}, failed, none, {}, "bad flag syntax: -=true"},
        {"two dashes then =", {"--=x"}, failed, none, {}, "bad flag syntax: --=x"},
        {"bad boolean", {"-json=maybe", "a"}, failed, none, {}, "invalid boolean value \"maybe\" for -json: parse error"},
        {"empty boolean", {"-json="}, failed, none, {}, "invalid boolean value \"\" for -json: parse error"},
        {"value split at the first =", {"-i=true=1"}, failed, none, {}, "invalid boolean value \"true=1\" for -i: parse error"},
        {"value quoted with escapes", {"-json=a\"b\\"}, failed, none, {},
         "invalid boolean value \"a\\\"b\\\\\" for -json: parse error"},
        {"-h", {"-h"}, help, none, {}, ""},
        {"-help", {"-help"}, help, none, {}, ""},
        {"--help", {"--help"}, help, none, {}, ""},
        {"-h with a value", {"-h=false"}, help, none, {}, ""},
        {"-help with any value", {"-help=whatever"}, help, none, {}, ""},
        {"help stops parsing", {"-json", "-h", "-x"}, help, json, {}, ""},
    };
    for (const Case& c : cases) {
        // All rows share the same expectation lines, so the row's name is what identifies a
        // failing case.
        SCOPED_TRACE(c.name);
        // A new parser for each row keeps values set by one case from leaking into the next.
        Parser p;
        std::ostringstream err;
        ParseOutcome outcome = p.flags.parse(c.args, err);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(p.values, c.values);
        if (outcome == ok) {
            EXPECT_EQ(p.flags.args(), c.positional);
        }
        // Stays empty for a successful parse, which must write nothing. Help prints the usage text
        // alone, and a failure puts its message on a line before it.
        std::string wantErr;
        if (c.outcome == failed) wantErr = c.failure + "\n" + std::string(usage);
        if (c.outcome == help) wantErr = usage;
        EXPECT_EQ(err.str(), wantErr);
    }
}

// Options with values beside boolean ones.
struct ValueParser {
    // The text and number start at "unset" and 7 rather than empty and zero, so -outdir= and -j 0
    // visibly change them, and an untouched variable can be told from one set to an empty value.
    struct Got {
        std::string dir = "unset";
        std::uint64_t jobs = 7;
        bool json = false;
        bool r = false;

        friend bool operator==(const Got&, const Got&) = default;
    };
    Got got;
    FlagSet flags{"prog"};
    ValueParser() {
        // The third argument is the placeholder that usage prints after the name, as in "-outdir
        // DIR".
        flags.stringVar(got.dir, "outdir", "DIR", "write cleaned copies under DIR");
        flags.uintVar(got.jobs, "j", "N", "N workers");
        flags.boolVar(got.json, "json", "output report in JSON format");
        flags.boolVar(got.r, "r", "walk folders recursively");
    }
};

// The one-letter -j takes a value, so its description moves to the next line, whereas the boolean
// -r keeps the one-line form.
constexpr std::string_view valueUsage =
    "Usage of prog:\n"
    "  -j N\n"
    "    \tN workers\n"
    "  -json\n"
    "    \toutput report in JSON format\n"
    "  -outdir DIR\n"
    "    \twrite cleaned copies under DIR\n"
    "  -r\twalk folders recursively\n";

TEST(Flags, UsageNamesTheValueOfValueOptions) {
    ValueParser p;
    std::ostringstream err;
    p.flags.printUsage(err);
    EXPECT_EQ(err.str(), valueUsage);
}

TEST(Flags, ValueGrammar) {
    using Got = ValueParser::Got;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        ParseOutcome outcome;
        // Also holds after a failure: -json -outdir ends with json true and dir still "unset",
        // because the missing value stops the parse before dir is written.
        Got got;
        std::vector<std::string> positional;
        std::string failure;  // message before the usage text; "" when none
    };
    const ParseOutcome ok = ParseOutcome::Parsed, failed = ParseOutcome::Failed;
    const Got none{};
    // A value option without = consumes the next argument whatever it looks like, so -outdir -- a
    // gives dir "--" and leaves a as positional. Numbers are plain decimal digits up to
    // 18446744073709551615, the largest 64-bit unsigned value. One more is reported as out of
    // range instead of wrapping to 0, and signs, spaces and hex are parse errors.
    const Case cases[] = {
        {"text after =", {"-outdir=out", "a"}, ok, Got{.dir = "out"}, {"a"}, ""},
        {"text as the next argument", {"-outdir", "out", "a"}, ok, Got{.dir = "out"}, {"a"}, ""},
        {"two dashes and next argument", {"--outdir", "out"}, ok, Got{.dir = "out"}, {}, ""},
        {"two dashes and =", {"--outdir=out"}, ok, Got{.dir = "out"}, {}, ""},
        {"empty text after =", {"-outdir="}, ok, Got{.dir = ""}, {}, ""},
        {"empty next argument", {"-outdir", ""}, ok, Got{.dir = ""}, {}, ""},
        {"text split at the first =", {"-outdir=a=b"}, ok, Got{.dir = "a=b"}, {}, ""},
        {"next argument is taken even when it looks like an option", {"-outdir", "-json"}, ok, Got{.dir = "-json"}, {}, ""},
        {"next argument is taken even when it is --", {"-outdir", "--", "a"}, ok, Got{.dir = "--"}, {"a"}, ""},
        {"last occurrence wins", {"-outdir", "a", "-outdir=b"}, ok, Got{.dir = "b"}, {}, ""},
        {"number after =", {"-j=4"}, ok, Got{.jobs = 4}, {}, ""},
        {"number as the next argument", {"-j", "12", "x"}, ok, Got{.jobs = 12}, {"x"}, ""},
        {"zero", {"-j", "0"}, ok, Got{.jobs = 0}, {}, ""},
        {"leading zeros", {"-j=007"}, ok, Got{.jobs = 7}, {}, ""},
        {"largest number", {"-j=18446744073709551615"}, ok, Got{.jobs = 18446744073709551615u}, {}, ""},
        {"mixed with booleans", {"-r", "-j", "2", "-json", "-outdir", "o", "p"}, ok,
         Got{.dir = "o", .jobs = 2, .json = true, .r = true}, {"p"}, ""},
        {"boolean still takes no next argument", {"-r", "2"}, ok, Got{.r = true}, {"2"}, ""},
        {"text missing at the end", {"-json", "-outdir"}, failed, Got{.json = true}, {}, "flag needs an argument: -outdir"},
        {"number missing at the end", {"--j"}, failed, none, {}, "flag needs an argument: -j"},
        {"empty number", {"-j="}, failed, none, {}, "invalid value \"\" for flag -j: parse error"},
        {"negative number", {"-j", "-1"}, failed, none, {}, "invalid value \"-1\" for flag -j: parse error"},
        {"plus sign", {"-j=+1"}, failed, none, {}, "invalid value \"+1\" for flag -j: parse error"},
        {"letters", {"-j", "four"}, failed, none, {}, "invalid value \"four\" for flag -j: parse error"},
        {"trailing space", {"-j", "4 "}, failed, none, {}, "invalid value \"4 \" for flag -j: parse error"},
        {"hex", {"-j=0x10"}, failed, none, {}, "invalid value \"0x10\" for flag -j: parse error"},
        {"one past the largest", {"-j=18446744073709551616"}, failed, none, {},
         "invalid value \"18446744073709551616\" for flag -j: value out of range"},
        {"far too large", {"-j", "99999999999999999999999"}, failed, none, {},
         "invalid value \"99999999999999999999999\" for flag -j: value out of range"},
        {"bad value quoted with escapes", {"-j=a\"b"}, failed, none, {},
         "invalid value \"a\\\"b\" for flag -j: parse error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ValueParser p;
        std::ostringstream err;
        ParseOutcome outcome = p.flags.parse(c.args, err);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(p.got, c.got);
        if (outcome == ok) {
            EXPECT_EQ(p.flags.args(), c.positional);
        }
        // No row here asks for help, so only failures expect any output.
        std::string wantErr;
        if (c.outcome == failed) wantErr = c.failure + "\n" + std::string(valueUsage);
        EXPECT_EQ(err.str(), wantErr);
    }
}

TEST(Flags, WasSetNamesTheOptionsOfTheLastParse) {
    // One parser serves both parses on purpose, to show that the second forgets what the first
    // recorded.
    ValueParser p;
    std::ostringstream err;
    // The trailing -j follows the positional x, so it is positional as well and does not fail for
    // lack of a value.
    const std::vector<std::string> first{"-outdir=", "-r=false", "x", "-j"};
    // A fatal assertion, since the wasSet answers below mean nothing if this parse did not
    // succeed.
    ASSERT_EQ(p.flags.parse(first, err), ParseOutcome::Parsed);
    EXPECT_TRUE(p.flags.wasSet("outdir")) << "an empty value is still given";
    EXPECT_TRUE(p.flags.wasSet("r")) << "a false value is still given";
    EXPECT_FALSE(p.flags.wasSet("j")) << "after the first positional nothing is an option";
    // Asking about a name that was never registered simply answers false.
    EXPECT_FALSE(p.flags.wasSet("nope"));
    const std::vector<std::string> second{"-j", "3"};
    ASSERT_EQ(p.flags.parse(second, err), ParseOutcome::Parsed);
    EXPECT_FALSE(p.flags.wasSet("outdir"));
    EXPECT_TRUE(p.flags.wasSet("j"));
}

TEST(Flags, BooleanSpellings) {
    for (const char* text : {"1", "t", "T", "TRUE", "true", "True"}) {
        // Starts at the opposite of the expected result, so the check proves that parseBool wrote
        // to it. The loop for false spellings starts at true for the same reason.
        bool value = false;
        EXPECT_TRUE(parseBool(text, value)) << text;
        EXPECT_TRUE(value) << text;
    }
    for (const char* text : {"0", "f", "F", "FALSE", "false", "False"}) {
        bool value = true;
        EXPECT_TRUE(parseBool(text, value)) << text;
        EXPECT_FALSE(value) << text;
    }
    // Matching is exact: mixed case such as tRUE, surrounding spaces and numbers other than 0 and
    // 1 are refused. Only the return value is checked here, not what is left in the output
    // variable.
    for (const char* text : {"", "yes", "no", "tRUE", "2", " true", "true "}) {
        bool value = false;
        EXPECT_FALSE(parseBool(text, value)) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace quorlix::cli
