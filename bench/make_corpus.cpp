// make_corpus.cpp - writes the benchmark corpora: a source tree and the same files as an archive.
//
//   make_corpus small DIR        about 8,000 text files of 1 to 64 KiB under DIR/tree, and
//                                DIR/small.pak with every file compressed
//   make_corpus large DIR        four large files of varied binary data (400 MiB) under
//                                DIR/tree, DIR/compressed.pak and DIR/stored.pak
//   make_corpus scale N DIR      N small text files under DIR/tree and DIR/scale.pak
//   make_corpus game DIR         40 files of 2 to 40 MiB of mixed kinds, shaped like game data,
//                                under DIR/tree, DIR/compressed.pak and DIR/stored.pak
//   make_corpus huge DIR         one file of 1 GiB under DIR/tree and DIR/compressed.pak
//   make_corpus libraries DIR    the 13 largest shared libraries under /usr/lib, each file
//                                once (real binaries, so the corpus is this machine's), under
//                                DIR/tree and DIR/compressed.pak
//
// Files are compressed at level 6, the level zip uses by default. Contents come from a fixed
// seed, so every run writes the same corpora.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <utility>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pak_writer.h"
#include "scratch.h"

namespace {

constexpr int level = 6;

class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t n) { return next() % n; }

private:
    std::uint64_t state_;
};

const char* const words[] = {
    "archive", "entry", "table", "offset", "payload", "stream", "window", "length", "record",
    "name",    "stored", "inflate", "buffer", "directory", "trailer", "value", "index", "the",
    "of",      "and",    "to",      "in",     "is",        "for",     "with",  "on",    "a",
    "header",  "block",  "symbol",  "code",   "tree",      "match",   "literal", "distance"};

std::string text(Random& random, std::size_t size) {
    std::string s;
    s.reserve(size + 16);
    while (s.size() < size) {
        if (random.below(12) == 0) {
            s += std::to_string(random.below(100000));
        } else {
            s += words[random.below(sizeof words / sizeof *words)];
        }
        s += random.below(14) == 0 ? '\n' : ' ';
    }
    s.resize(size);
    return s;
}

// Log lines: timestamps, levels, counters; compresses about five to one.
std::string log_lines(Random& random, std::size_t size) {
    static const char* const levels[] = {"INFO", "WARN", "DEBUG", "ERROR"};
    std::string s;
    s.reserve(size + 200);
    std::uint64_t clock = 1700000000000ULL;
    char line[200];
    while (s.size() < size) {
        clock += random.below(5000);
        int n = std::snprintf(line, sizeof line, "%llu %s worker-%02u request=%08llx bytes=%llu latency=%llu.%03llums\n",
                              static_cast<unsigned long long>(clock), levels[random.below(4)],
                              static_cast<unsigned>(random.below(32)),
                              static_cast<unsigned long long>(random.next() & 0xFFFFFFFF),
                              static_cast<unsigned long long>(random.below(1 << 20)),
                              static_cast<unsigned long long>(random.below(900)),
                              static_cast<unsigned long long>(random.below(1000)));
        s.append(line, static_cast<std::size_t>(n));
    }
    s.resize(size);
    return s;
}

// Fixed-size binary records with counters and small fields; compresses about three to one.
std::string records(Random& random, std::size_t size) {
    std::string s(size, '\0');
    std::uint32_t id = 0;
    for (std::size_t i = 0; i + 32 <= size; i += 32) {
        unsigned char* r = reinterpret_cast<unsigned char*>(&s[i]);
        ++id;
        for (int k = 0; k < 4; ++k) r[k] = static_cast<unsigned char>(id >> (8 * k));
        std::uint64_t bits = random.next();
        for (int k = 4; k < 12; ++k) r[k] = static_cast<unsigned char>(bits >> (8 * (k - 4))) & 0x0F;
        r[12] = static_cast<unsigned char>(random.below(3));
        for (int k = 16; k < 32; k += 4) r[k] = static_cast<unsigned char>(random.below(200));
    }
    return s;
}

// Runs of random bytes between repeats of earlier data; compresses a little.
std::string mixed(Random& random, std::size_t size) {
    std::string s;
    s.reserve(size);
    while (s.size() < size) {
        std::size_t run = 256 + random.below(8192);
        if (s.size() > 65536 && random.below(2) == 0) {
            std::size_t from = s.size() - 1 - random.below(32768);
            for (std::size_t k = 0; k < run; ++k) s.push_back(s[from + k]);
        } else {
            for (std::size_t k = 0; k < run; ++k) s.push_back(static_cast<char>(random.next() >> 56));
        }
    }
    s.resize(size);
    return s;
}

// Smooth 16-bit samples with noise, like a raw image or sound.
std::string samples(Random& random, std::size_t size) {
    std::string s(size, '\0');
    double phase = 0;
    for (std::size_t i = 0; i + 2 <= size; i += 2) {
        phase += 0.001 + 0.0001 * static_cast<double>(random.below(10));
        int v = static_cast<int>(12000 * std::sin(phase) + 3000 * std::sin(phase * 7.3)) +
                static_cast<int>(random.below(64));
        s[i] = static_cast<char>(v & 0xFF);
        s[i + 1] = static_cast<char>((v >> 8) & 0xFF);
    }
    return s;
}

void make_directories(const std::string& path) {
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0777);
    }
    ::mkdir(path.c_str(), 0777);
}

// Names in the archive use backslashes, as archives written on Windows do.
std::string archive_name(std::string relative) {
    for (char& c : relative) {
        if (c == '/') c = '\\';
    }
    return relative;
}

struct File {
    std::string relative;
    std::string contents;
};

void write_tree(const std::string& root, const std::vector<File>& files) {
    for (const File& f : files) {
        std::string path = root + "/" + f.relative;
        make_directories(path.substr(0, path.rfind('/')));
        testsupport::write_file(path, f.contents);
    }
}

std::string pak(const std::vector<File>& files, bool compress) {
    std::vector<testsupport::PakEntry> entries;
    entries.reserve(files.size());
    for (const File& f : files) {
        std::string name = archive_name(f.relative);
        entries.push_back(compress ? testsupport::compressed_entry(name, f.contents, level)
                                   : testsupport::stored_entry(name, f.contents));
    }
    return testsupport::build_pak(entries);
}

// Nested directories, up to three deep, each holding a few dozen files.
std::vector<File> small_files(std::size_t count, std::size_t min_size, std::size_t max_size,
                              std::uint64_t seed) {
    Random random(seed);
    std::vector<File> files;
    files.reserve(count);
    const double span = std::log(static_cast<double>(max_size) / static_cast<double>(min_size));
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t group = i / 40;
        std::string dir = "d" + std::to_string(group % 10) + "/s" + std::to_string(group / 10 % 20);
        if (group >= 200) dir += "/t" + std::to_string(group / 200);
        // Sizes spread evenly on a log scale, so most files are small and a few are large.
        std::size_t size = static_cast<std::size_t>(
            static_cast<double>(min_size) * std::exp(span * static_cast<double>(random.below(1 << 20)) / (1 << 20)));
        files.push_back({dir + "/file" + std::to_string(i) + ".txt", text(random, size)});
    }
    return files;
}

// The largest shared libraries under `root`, one name for each file however many it has.
std::vector<File> largest_libraries(const std::string& root, std::size_t count) {
    namespace fs = std::filesystem;
    std::vector<std::pair<std::uintmax_t, std::string>> found;
    std::set<std::pair<dev_t, ino_t>> seen;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
         it != end; it.increment(error)) {
        if (error || !it->is_regular_file(error) || it->is_symlink(error)) continue;
        const std::string path = it->path().string();
        if (path.find(".so") == std::string::npos) continue;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) continue;
        found.push_back({static_cast<std::uintmax_t>(st.st_size), path});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<File> files;
    for (std::size_t i = 0; i < found.size() && i < count; ++i)
        files.push_back({"lib/" + fs::relative(found[i].second, root).string(), testsupport::read_file(found[i].second)});
    return files;
}

int usage() {
    std::fprintf(stderr, "usage: make_corpus small DIR | large DIR | scale COUNT DIR | game DIR | huge DIR | libraries DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string kind = argv[1];
    if (kind == "small" && argc == 3) {
        const std::string dir = argv[2];
        std::vector<File> files = small_files(8000, 1024, 64 * 1024, 1);
        write_tree(dir + "/tree", files);
        testsupport::write_file(dir + "/small.pak", pak(files, true));
        return 0;
    }
    if (kind == "large" && argc == 3) {
        const std::string dir = argv[2];
        constexpr std::size_t MiB = 1024 * 1024;
        Random random(2);
        std::vector<File> files;
        files.push_back({"logs/service.log", log_lines(random, 160 * MiB)});
        files.push_back({"data/records.bin", records(random, 120 * MiB)});
        files.push_back({"data/mixed.bin", mixed(random, 80 * MiB)});
        files.push_back({"media/samples.raw", samples(random, 40 * MiB)});
        write_tree(dir + "/tree", files);
        testsupport::write_file(dir + "/compressed.pak", pak(files, true));
        testsupport::write_file(dir + "/stored.pak", pak(files, false));
        return 0;
    }
    if (kind == "game" && argc == 3) {
        const std::string dir = argv[2];
        constexpr double MiB = 1024 * 1024;
        Random random(4);
        std::vector<File> files;
        const char* const folders[] = {"maps", "textures", "sound", "scripts"};
        for (int i = 0; i < 40; ++i) {
            // 2 to 40 MiB, spread evenly on a log scale.
            const double fraction = static_cast<double>(random.below(1 << 20)) / (1 << 20);
            const std::size_t size = static_cast<std::size_t>(2 * MiB * std::exp(std::log(20.0) * fraction));
            const std::string name = std::string(folders[i % 4]) + "/asset" + std::to_string(i);
            switch (i % 4) {
                case 0: files.push_back({name + ".map", records(random, size)}); break;
                case 1: files.push_back({name + ".tex", mixed(random, size)}); break;
                case 2: files.push_back({name + ".raw", samples(random, size)}); break;
                default: files.push_back({name + ".txt", log_lines(random, size)}); break;
            }
        }
        write_tree(dir + "/tree", files);
        testsupport::write_file(dir + "/compressed.pak", pak(files, true));
        testsupport::write_file(dir + "/stored.pak", pak(files, false));
        return 0;
    }
    if (kind == "huge" && argc == 3) {
        const std::string dir = argv[2];
        Random random(5);
        std::vector<File> files = {{"huge.log", log_lines(random, std::size_t{1} << 30)}};
        write_tree(dir + "/tree", files);
        testsupport::write_file(dir + "/compressed.pak", pak(files, true));
        return 0;
    }
    if (kind == "libraries" && argc == 3) {
        const std::string dir = argv[2];
        std::vector<File> files = largest_libraries("/usr/lib", 13);
        write_tree(dir + "/tree", files);
        testsupport::write_file(dir + "/compressed.pak", pak(files, true));
        return 0;
    }
    if (kind == "scale" && argc == 4) {
        const std::size_t count = std::strtoul(argv[2], nullptr, 10);
        const std::string dir = argv[3];
        std::vector<File> files = small_files(count, 256, 2048, 3);
        write_tree(dir + "/tree", files);
        testsupport::write_file(dir + "/scale.pak", pak(files, true));
        return 0;
    }
    return usage();
}
