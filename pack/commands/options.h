// options.h - the one reading of a command line for every command of tolvane-pack.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct OptionRule {
    const char* name;              // as the command reads it back, e.g. "--verbose"
    const char* alias = nullptr;   // another spelling, e.g. "-v"
    bool takes_value = false;
    const char* value_word = "a value";  // "NAME needs ..." when it is missing
    bool attached = false;         // a short option whose value may follow it at once: -CDIR
};

struct Syntax {
    std::vector<OptionRule> options;
};

// Options and operands of one command. Options may stand anywhere; "--" ends them. Every word
// of two characters or more that starts with "-" is an option, known or not: a file whose
// name starts so is named after "--".
struct Arguments {
    std::vector<std::string> operands;
    std::vector<std::pair<std::string, std::string>> options;  // name, value
    bool has(const char* name) const;
};

// Parses argv[2] onwards. False with `problem` for a bad command line.
bool parse(int argc, char** argv, const Syntax& syntax, Arguments& out, std::string& problem);
