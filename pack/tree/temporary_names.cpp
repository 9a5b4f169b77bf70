// temporary_names.cpp - the names of the temporary files an archive is written to.
#include "temporary_names.h"

#include "platform.h"

namespace {

// Makes the names of an archive's temporary files and recognises them again, both from this one
// suffix. Recognition compares the last components as text first, and asks the file system whether
// the directories are the same only when the text fits.
constexpr char temporary_suffix[] = ".tmp";

// Where `path`'s last component starts.
std::size_t last_component(const std::string& path) {
    const char* separators = platform::native_separator('\\') == '\\' ? "/\\" : "/";
    const std::size_t separator = path.find_last_of(separators);
    return separator == std::string::npos ? 0 : separator + 1;
}

}  // namespace

bool is_temporary_of(const std::string& path, const std::string& archive) {
    const std::size_t name = last_component(path), archive_name = last_component(archive);
    const std::string stem = archive.substr(archive_name) + temporary_suffix;
    if (path.compare(name, stem.size(), stem) != 0) return false;
    const std::string number = path.substr(name + stem.size());
    // One to three digits are accepted: "in.pak.tmp7" passes, "in.pak.tmp" and "in.pak.tmp1000" do
    // not.
    if (number.empty() || number.size() > 3 || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    platform::FileIdentity here, there;
    // The trailing separator is kept, so "/x" gives "/" and not an empty path.
    const std::string directory = name == 0 ? "." : path.substr(0, name);
    const std::string archive_directory = archive_name == 0 ? "." : archive.substr(0, archive_name);
    return platform::path_identity(directory, here) && platform::path_identity(archive_directory, there) &&
           here == there;
}

// `attempt` must stay within 0 to 999 for is_temporary_of to recognise the name.
std::string temporary_name(const std::string& archive, int attempt) {
    return archive + temporary_suffix + std::to_string(attempt);
}
