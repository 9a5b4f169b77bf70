// tolvane_main.cpp - the tolvane program around the extraction core: its command line, and
// the core's outcomes printed on standard error in its words.
#include "driver.h"
#include "outcome_text.h"
#include "print_failure.h"
#include "platform.h"
#include "version.h"

int tolvane_main(int argc, char** argv) {
    if (argc != 2) {
        platform::print_err("tolvane v" TOLVANE_VERSION ", coded by quillory\n\n");
        platform::print_err("usage: %s <input.pak>\n", argc > 0 && argv[0] ? argv[0] : "tolvane");
        return exit_fatal;
    }
    ExtractOptions options;
    options.told = [](const EntryOutcome& outcome) {
        const std::string text = outcome_text(outcome);
        if (!text.empty()) platform::print_err("%s", text.c_str());
    };
    const ExtractResult result = extract_archive(argv[1], options);
    print_failure(result, argv[1], options.output_directory);
    return result.status;
}
