// The one reading of the command line, under each command's syntax: where options end, how
// a value is given, and the words of each usage problem.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace {

// list's, update's and extract's syntaxes; every word that starts with "-" is an option.
const Syntax listing{{{"--json"}, {"--long", "-l"}}};
const Syntax updating{{{"--dry-run"}, {"--verbose", "-v"}, {"--exclude", nullptr, true}}};
const Syntax extracting{{{"-C", nullptr, true, "a directory", true}, {"--keep"}, {"--to-stdout", "-O"}}};

struct Row {
    const Syntax* syntax;
    std::vector<std::string> words;  // after the command
    std::string expect;              // options as name=value, then "|" and the operands; or the problem
};

std::string outcome(const Row& row) {
    std::vector<std::string> words = row.words;
    words.insert(words.begin(), {"tolvane-pack", "command"});
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    Arguments args;
    std::string problem;
    if (!parse(static_cast<int>(argv.size()), argv.data(), *row.syntax, args, problem)) return problem;
    std::string out;
    for (const auto& [name, value] : args.options) out += name + "=" + value + " ";
    out += "|";
    for (const std::string& operand : args.operands) out += " " + operand;
    return out;
}

class Options : public ::testing::TestWithParam<Row> {};

TEST_P(Options, ReadAsEachCommandMeansThem) { EXPECT_EQ(outcome(GetParam()), GetParam().expect); }

INSTANTIATE_TEST_SUITE_P(
    Rows, Options,
    ::testing::Values(
        Row{&listing, {"-l", "a.pak", "--json"}, "--long= --json= | a.pak"},
        // An unknown short word is an unknown option, not an operand.
        Row{&listing, {"-x", "a.pak"}, "unknown option -x"},
        Row{&listing, {"--", "-x", "a.pak"}, "| -x a.pak"},
        Row{&listing, {"--json=1"}, "unknown option --json=1"},
        Row{&listing, {"--wide"}, "unknown option --wide"},
        Row{&listing, {"--", "--json", "-l"}, "| --json -l"},
        Row{&updating, {"-v", "--exclude", "-v", "--exclude=*.tmp", "a", "d"},
            "--verbose= --exclude=-v --exclude=*.tmp | a d"},
        Row{&updating, {"a", "--exclude"}, "--exclude needs a value"},
        Row{&updating, {"-v=1"}, "unknown option -v=1"},
        Row{&extracting, {"-Cout", "a.pak", "-O", "x"}, "-C=out --to-stdout= | a.pak x"},
        Row{&extracting, {"-C", "out", "a.pak", "-"}, "-C=out | a.pak -"},
        Row{&extracting, {"a.pak", "-C"}, "-C needs a directory"},
        Row{&extracting, {"-q", "a.pak"}, "unknown option -q"},
        Row{&extracting, {"--keep=1"}, "unknown option --keep=1"},
        Row{&extracting, {"--", "-C", "a.pak"}, "| -C a.pak"}));

}  // namespace
