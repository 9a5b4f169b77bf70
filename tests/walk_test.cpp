// The walk under load: archives of a few thousand entries of random sizes and kinds, over a
// starting tree with some of their paths already there, extracted one entry at a time and by
// eight workers in the same process (where ThreadSanitizer watches the workers).
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "in_process.h"
#include "pak_writer.h"

namespace {

using testsupport::PakEntry;

struct RandomArchive {
    std::string archive;
    std::vector<std::string> existing;  // paths to create before the run
};

RandomArchive random_archive(unsigned seed, std::size_t entry_count) {
    std::mt19937 random(seed);
    auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    auto name = [&] {
        std::string path;
        for (unsigned depth = below(4); depth > 0; --depth) path += "d" + std::to_string(below(6)) + (below(2) ? "/" : "\\");
        return path + "f" + std::to_string(below(400));
    };
    auto contents = [&] {
        const unsigned size = below(8) == 0 ? below(300000) : below(3000);
        std::string s;
        while (s.size() < size) s += "word" + std::to_string(below(50)) + " ";
        s.resize(size);
        return s;
    };
    RandomArchive result;
    std::vector<PakEntry> entries;
    for (std::size_t i = 0; i < entry_count; ++i) {
        PakEntry entry;
        switch (below(20)) {
            case 0:  // both sizes 0, anywhere
                entry = testsupport::stored_entry(name(), "");
                entry.data_offset = random();
                break;
            case 1:  // a payload beyond the end of the archive
                entry = testsupport::stored_entry(name(), contents());
                entry.data_offset = 0x7FFFFFF0u;
                break;
            case 2:  // claims one byte too few, so it is written as stored
                entry = testsupport::compressed_entry(name(), contents() + "x", 1);
                entry.unpacked_size -= 1;
                break;
            case 3:  // outside the working directory
                entry = testsupport::stored_entry("../" + name(), "up");
                break;
            default:
                entry = below(2) ? testsupport::compressed_entry(name(), contents(), 1)
                                 : testsupport::stored_entry(name(), contents());
                break;
        }
        entries.push_back(entry);
        if (below(10) == 0) result.existing.push_back("f" + std::to_string(8 + below(392)));
    }
    // Now and then a file where a later entry needs a directory: the run ends there.
    if (below(3) == 0) entries[below(static_cast<unsigned>(entry_count))] = testsupport::stored_entry("f1/x/under", "x");
    result.archive = testsupport::build_pak(entries);
    return result;
}

TEST(WalkStress, ManyRandomArchivesGiveTheOneAtATimeResult) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
        const RandomArchive r = random_archive(seed, 3000);
        const auto prepare = [&](const std::string& work) {
            for (const std::string& path : r.existing) testsupport::write_file(work + "/" + path, "old " + path);
            // Every other run, a write fails while later entries are in flight.
            if (seed % 2 == 0) {
                ASSERT_EQ(symlink("/dev/full", (work + "/f7").c_str()), 0);
            }
        };
        const testsupport::RunOutcome one = in_process::extract(r.archive, 1, prepare);
        const testsupport::RunOutcome eight = in_process::extract(r.archive, 8, prepare);
        EXPECT_EQ(eight.exit_status, one.exit_status) << "seed " << seed;
        EXPECT_EQ(eight.standard_error, one.standard_error) << "seed " << seed;
        EXPECT_TRUE(eight.work == one.work) << "seed " << seed << ": the trees differ";
        EXPECT_TRUE(eight.outside.empty() && one.outside.empty()) << "seed " << seed;
    }
}

}  // namespace
