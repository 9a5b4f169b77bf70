// in_process.h - the extractor run inside the test process, so that runs with different
// numbers of workers can be compared (and seen by ThreadSanitizer). Its outcomes are put into
// the program's words; the core itself must print nothing, which every run checks.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "confined.h"
#include "driver.h"
#include "outcome_text.h"

namespace in_process {

// Extracts `archive` in a confined run with `jobs` workers and `options`, after `prepare` has
// been given the working directory. `result`, when given, receives what extract_archive returned.
// The outcome's standard_error is what tolvane prints for the outcomes and the result.
inline testsupport::RunOutcome extract(const std::string& archive, unsigned jobs,
                                       const std::function<void(const std::string&)>& prepare = {},
                                       ExtractOptions options = {}, ExtractResult* result = nullptr) {
    testsupport::ConfinedRun confined;
    confined.put_archive(archive);
    if (prepare) prepare(confined.work());
    testsupport::ScratchDir elsewhere;
    const std::string captured = elsewhere / "stderr";
    testsupport::RunOutcome outcome;
    {
        testsupport::WorkingDirectory in(confined.work());
        std::fflush(stderr);
        const int saved = ::dup(2);
        const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, 2);
        ::close(file);
        options.jobs = jobs;
        const auto told = options.told;
        options.told = [&](const EntryOutcome& entry) {
            outcome.standard_error += outcome_text(entry);
            if (told) told(entry);
        };
        const ExtractResult returned = extract_archive(testsupport::ConfinedRun::archive_argument, options);
        outcome.standard_error +=
            failure_text(returned, testsupport::ConfinedRun::archive_argument, options.output_directory);
        outcome.exit_status = returned.status;
        if (result) *result = returned;
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
    }
    EXPECT_EQ(testsupport::read_file(captured), "") << "the extraction core printed";
    outcome.work = confined.work_tree();
    outcome.outside = confined.outside();
    return outcome;
}

}  // namespace in_process
