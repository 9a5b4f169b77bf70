// confined.h - a run confined to a working directory three levels inside a scratch directory.
//
// The work happens in <scratch>/x/y/cwd with the archive at <scratch>/archive.pak, so a path
// that climbs out of the working directory still lands inside the scratch directory, where
// the snapshot sees it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scratch.h"

namespace testsupport {

using Tree = std::map<std::string, std::string>;

struct RunOutcome {
    int exit_status = -1;
    std::string standard_error;
    Tree work;     // what the run left in its working directory
    Tree outside;  // what it left anywhere else
};

class ConfinedRun {
public:
    // The archive as the program in the working directory names it.
    static constexpr const char* archive_argument = "../../../archive.pak";

    ConfinedRun();
    // Writes <scratch>/archive.pak; outside() leaves it out while it holds these bytes.
    void put_archive(const std::string& bytes);

    const std::string& work() const { return work_; }
    // Runs `argv` in the working directory (see run_process) and looks at both trees after it.
    RunOutcome run(const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment = {}) const;
    // What the run left in its working directory.
    Tree work_tree() const;
    // Everything else in the scratch directory: empty unless the run wrote where it must not.
    // The directories above the working directory and the archive, unchanged, are left out.
    Tree outside() const;

private:
    ScratchDir scratch_;
    std::string work_;
    std::optional<std::string> archive_;
};

// `program` and `arguments`, after the words of TOLVANE_RUNNER when it is set: a command that
// runs the program (Wine, say).
std::vector<std::string> program_command(const std::string& program,
                                         const std::vector<std::string>& arguments);

}  // namespace testsupport
