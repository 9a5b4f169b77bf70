// options.cpp - splitting a command line into options and operands.
#include "options.h"

#include <cstring>

namespace {

// Sorts the words of a command line by asking, in order, whether each is an operand, the "--" that
// ends options, a short option with its value attached, or an option to look up by name. find maps
// an alias to its rule, and parse stores the rule's main name, so commands compare one spelling
// only. Repeated options are all kept, in the order given.
const OptionRule* find(const Syntax& syntax, const std::string& name) {
    for (const OptionRule& rule : syntax.options)
        if (name == rule.name || (rule.alias && name == rule.alias)) return &rule;
    return nullptr;
}

bool is_option(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-'; }

// The short option with a value that `arg` starts with, its value attached.
const OptionRule* attached_to(const Syntax& syntax, const std::string& arg) {
    // "-Cout" yields "-C" with the value "out"; a bare "-C" is too short and goes on to find.
    for (const OptionRule& rule : syntax.options)
        if (rule.attached && arg.size() > 2 && arg.compare(0, 2, rule.name) == 0) return &rule;
    return nullptr;
}

}  // namespace

bool Arguments::has(const char* name) const {
    for (const auto& option : options)
        if (option.first == name) return true;
    return false;
}

bool parse(int argc, char** argv, const Syntax& syntax, Arguments& out, std::string& problem) {
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_done || !is_option(arg)) {
            out.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (const OptionRule* rule = attached_to(syntax, arg)) {
            out.options.emplace_back(rule->name, arg.substr(2));
            continue;
        }
        std::string name = arg, value;
        const std::size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const OptionRule* rule = find(syntax, name);
        if (!rule || (!rule->takes_value && eq != std::string::npos)) {
            problem = "unknown option " + arg;
            return false;
        }
        if (rule->takes_value && eq == std::string::npos) {
            if (i + 1 >= argc) {
                problem = name + " needs " + rule->value_word;
                return false;
            }
            value = argv[++i];
        }
        out.options.emplace_back(rule->name, value);
    }
    return true;
}
