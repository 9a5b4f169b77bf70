// extract_fuzz.cpp - a whole extraction of the input, as the program runs it.
//
// The input is written to a fresh scratch directory and extracted from a working directory
// three levels below it. Afterwards nothing may exist outside the working directory, the exit
// status must be one the program defines, and every file written must hold bytes of the
// input or the inflation of a zlib stream found in it.
#include <clocale>
#include <string>

#include "driver.h"
#include "entry.h"
#include "fuzz_check.h"
#include "scratch.h"

using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool locale_set = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;
    (void)locale_set;

    const std::string input(reinterpret_cast<const char*>(data), size);
    testsupport::ScratchDir scratch;
    testsupport::make_dirs(scratch / "x/y/cwd");
    testsupport::write_file(scratch / "in.pak", input);
    int status;
    {
        testsupport::WorkingDirectory in(scratch / "x/y/cwd");
        char program[] = "tolvane";
        char archive[] = "../../../in.pak";
        char* argv[] = {program, archive, nullptr};
        status = tolvane_main(2, argv);
    }
    require(status == 0 || status == 1 || status == -1, "an undefined exit status");

    for (const auto& [where, bytes] : testsupport::snapshot(scratch.path())) {
        if (where == "in.pak") {
            require(bytes == input, "the archive was changed");
            continue;
        }
        bool inside = where == "x" || where == "x/y" || where == "x/y/cwd" ||
                      where.rfind("x/y/cwd/", 0) == 0;
        if (!inside) fuzz::fail("extraction created " + where + " outside the working directory");
        if (bytes == "<dir>") continue;
        require(bytes.size() <= inflate_bound(static_cast<std::uint32_t>(size)) || size > 0xFFFFFFFFu,
                "a file larger than the archive could inflate to");
        if (input.find(bytes) != std::string::npos) continue;
        if (!fuzz::inflated_from_somewhere(input, bytes))
            fuzz::fail("extraction wrote " + where + " with bytes from neither the archive nor its inflation");
    }
    return 0;
}
