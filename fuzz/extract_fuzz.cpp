// extract_fuzz.cpp - a whole extraction of the input, as the program runs it.
//
// The input is extracted in a confined run (testsupport/confined.h). Afterwards nothing may
// exist outside the working directory, the exit status must be one the program defines, and
// every file written must hold bytes of the input or the inflation of a zlib stream found in it.
#include <clocale>
#include <string>

#include "confined.h"
#include "driver.h"
#include "entry.h"
#include "fuzz_check.h"

using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool locale_set = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;
    (void)locale_set;

    const std::string input(reinterpret_cast<const char*>(data), size);
    testsupport::ConfinedRun confined;
    confined.put_archive(input);
    int status;
    {
        testsupport::WorkingDirectory in(confined.work());
        char program[] = "tolvane";
        std::string archive = testsupport::ConfinedRun::archive_argument;
        char* argv[] = {program, &archive[0], nullptr};
        status = tolvane_main(2, argv);
    }
    require(status == 0 || status == 1 || status == -1, "an undefined exit status");

    // The archive itself shows here when it was changed.
    for (const auto& outside : confined.outside())
        fuzz::fail("extraction changed " + outside.first + " outside the working directory");
    for (const auto& [where, bytes] : confined.work_tree()) {
        if (bytes == "<dir>") continue;
        require(bytes.size() <= inflate_bound(static_cast<std::uint32_t>(size)) || size > 0xFFFFFFFFu,
                "a file larger than the archive could inflate to");
        if (input.find(bytes) != std::string::npos) continue;
        if (!fuzz::inflated_from_somewhere(input, bytes))
            fuzz::fail("extraction wrote " + where + " with bytes from neither the archive nor its inflation");
    }
    return 0;
}
