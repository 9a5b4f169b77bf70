// confined.cpp - the confined run and the program's command line, on every platform.
#include "confined.h"

#include <cstdlib>
#include <sstream>

namespace testsupport {

// `scratch_` is declared before `work_`, so the scratch directory exists when this path is built
// from it.
ConfinedRun::ConfinedRun() : work_(scratch_ / "x/y/cwd") { make_dirs(work_); }

void ConfinedRun::put_archive(const std::string& bytes) {
    write_file(scratch_ / "archive.pak", bytes);
    // The kept copy lets outside() notice a run that altered the archive: once the bytes differ,
    // the file is reported.
    archive_ = bytes;
}

RunOutcome ConfinedRun::run(const std::vector<std::string>& argv,
                            const std::vector<std::string>& environment) const {
    ProcessResult r = run_process(argv, work_, environment);
    return {r.exit_status, r.standard_error, work_tree(), outside()};
}

Tree ConfinedRun::work_tree() const { return snapshot(work_); }

Tree ConfinedRun::outside() const {
    Tree found;
    for (const auto& [path, contents] : snapshot(scratch_.path())) {
        // The trailing slash limits the prefix match to the contents of the working directory; a
        // sibling such as "x/y/cwd2" is still reported.
        if (path == "x" || path == "x/y" || path == "x/y/cwd" || path.rfind("x/y/cwd/", 0) == 0) continue;
        if (path == "archive.pak" && archive_ && contents == *archive_) continue;
        found[path] = contents;
    }
    return found;
}

std::vector<std::string> program_command(const std::string& program,
                                         const std::vector<std::string>& arguments) {
    std::vector<std::string> argv;
    if (const char* runner = std::getenv("TOLVANE_RUNNER")) {
        // Splitting is on whitespace alone, so quotes do not group words; "wine --flag" puts two
        // words before the program, an empty value none.
        std::istringstream words(runner);
        for (std::string w; words >> w;) argv.push_back(w);
    }
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

}  // namespace testsupport
