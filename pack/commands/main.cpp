// main.cpp - the tolvane-pack program: which command runs, --help, --version, and the exit status.
#include <cstdio>
#include <cstring>
#include <string>

#include "command.h"
#include "deflate.h"
#include "platform.h"
#include "texts.h"
#include "version.h"

namespace {

int run(int argc, char** argv) {
    if (argc < 2) return usage_error("no command given");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        platform::print_out("%s", help_text().c_str());
        return exit_ok;
    }
    if (command == "--version") {
        // Which levels a build takes depends on the library it compresses with.
        platform::print_out("tolvane-pack %s\ncompression: %s, levels 0 to %d\n", TOLVANE_VERSION, whole_compressor(),
                    highest_level());
        return exit_ok;
    }
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "--help") == 0) {
            platform::print_out("%s", command_help(command).c_str());
            return exit_ok;
        }
    }
    if (command == "create") return run_create(argc, argv);
    if (command == "list") return run_list(argc, argv);
    if (command == "test") return run_test(argc, argv);
    if (command == "update") return run_update(argc, argv);
    if (command == "extract") return run_extract(argc, argv);
    if (command == "view") return run_view(argc, argv);
    return usage_error("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
    platform::init_process(platform::NameEncoding::utf8);
    platform::Arguments arguments(argc, argv);
    int status = run(arguments.count(), arguments.values());
    // A listing cut short by a full disk or a closed pipe must not end as a success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        platform::print_err("%s", stdout_write_failure_text(platform::last_error()).c_str());
        if (status != exit_usage) status = exit_failure;
    }
    return status;
}

