// in_process.h - the extractor run inside the test process, its standard error captured, so
// that runs with different numbers of workers can be compared (and seen by ThreadSanitizer).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "driver.h"
#include "scratch.h"

namespace in_process {

struct Run {
    int status = 0;
    std::string standard_error;
    std::map<std::string, std::string> work;     // the working directory afterwards
    std::map<std::string, std::string> outside;  // the rest of the scratch directory
};

// Extracts `archive` from <scratch>/in.pak in <scratch>/x/y/cwd with `jobs` workers, after
// `prepare` has been given the working directory.
inline Run extract(const std::string& archive, unsigned jobs,
                   const std::function<void(const std::string&)>& prepare = {}) {
    testsupport::ScratchDir scratch;
    const std::string work = scratch / "x/y/cwd";
    testsupport::make_dirs(work);
    testsupport::write_file(scratch / "in.pak", archive);
    if (prepare) prepare(work);
    Run run;
    {
        testsupport::WorkingDirectory in(work);
        const std::string captured = scratch / "stderr";
        std::fflush(stderr);
        const int saved = ::dup(2);
        const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, 2);
        ::close(file);
        ExtractOptions options;
        options.jobs = jobs;
        run.status = extract_archive("../../../in.pak", options).status;
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        run.standard_error = testsupport::read_file(captured);
        ::unlink(captured.c_str());
    }
    run.work = testsupport::snapshot(work);
    for (const auto& [path, contents] : testsupport::snapshot(scratch.path())) {
        if (path == "x" || path == "x/y" || path == "x/y/cwd" || path.rfind("x/y/cwd/", 0) == 0) continue;
        if (path == "in.pak" && contents == archive) continue;
        run.outside[path] = contents;
    }
    return run;
}

}  // namespace in_process
