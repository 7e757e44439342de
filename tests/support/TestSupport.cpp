/*
 * Implements the portable test helpers: clean-up of a scoped temporary directory, a scoped change
 * of the current directory, a symlink probe run once per process, reading and writing whole files,
 * a sorted tree listing and seeded byte generation. Creating the temporary directory, the
 * environment, child processes and mode bits are supplied separately for each system through the
 * same headers. TreeListing takes its mode column from ListingMode, and it drops any entry that
 * ListingMode reports as 0.
 */
#include "support/TestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/SystemSupport.h"

namespace korvotest {

// Permissions are widened first because remove_all cannot delete entries inside a directory that
// lacks owner write or search bits. Errors are reported through ec rather than thrown, so the
// destructor does not throw, and a walk that fails part way still ends in a best-effort
// remove_all.
CTempDir::~CTempDir() {
    std::error_code ec;
    // Read-only files and directories must not block the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(m_Path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_Path, ec);
}

// The current directory is saved before the change; if current_path(path) throws, no object exists
// and nothing needs restoring.
CChangeDir::CChangeDir(const std::string& path) : m_Previous(std::filesystem::current_path().string()) {
    std::filesystem::current_path(path);
}

CChangeDir::~CChangeDir() {
    std::error_code ec;
    // The error_code overload keeps a vanished previous directory from throwing out of the
    // destructor.
    std::filesystem::current_path(m_Previous, ec);
}

bool SymbolicLinksWork() {
    // The function-local static runs the probe once per process. The target need not exist, since
    // only the creation of the link is tested.
    static const bool s_bWork = [] {
        CTempDir dir;
        std::error_code ec;
        std::filesystem::create_symlink("target", dir / "link", ec);
        return !ec && std::filesystem::is_symlink(dir / "link", ec);
    }();
    return s_bWork;
}

std::string BinDir() {
    const char* dir = std::getenv("KORVO_BIN_DIR");
    // Without the variable, programs are looked for relative to the current directory.
    return dir != nullptr ? dir : ".";
}

std::string MessageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        // Only std::exception descendants are caught; anything else propagates to the caller.
        return e.what();
    }
    return "<no exception>";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened inserts nothing, so the result is an empty string rather than
    // an exception.
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    // Binary mode keeps the bytes exact on Windows, and trunc replaces any earlier content.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string TreeListing(const std::string& root, const std::vector<std::string>& skip) {
    namespace fs = std::filesystem;
    std::vector<std::string> lines;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string();
        const unsigned mode = ListingMode(path);
        // Entries that ListingMode cannot examine, for example one removed during the walk, are
        // left out.
        if (mode == 0) continue;
        const fs::file_status st = it->symlink_status(ec);
        char text[16];
        // The value is written as six octal digits: a regular file with mode 0100644 shows as
        // 100644, and a directory with mode 040755 shows as 040755.
        std::snprintf(text, sizeof text, "%06o", mode);
        // Names are relative to root and use forward slashes, so they match the skip entries and
        // compare equal across systems.
        std::string name = it->path().lexically_relative(root).generic_string();
        std::string line = name + " " + text;
        if (fs::is_symlink(st)) line += " -> " + fs::read_symlink(it->path(), ec).generic_string();
        if (fs::is_regular_file(st) && std::find(skip.begin(), skip.end(), name) == skip.end())
            line += " [" + ReadFile(path) + "]";
        lines.push_back(line);
    }
    // Sorting makes the listing independent of the order in which the directory is iterated.
    std::sort(lines.begin(), lines.end());
    std::string listing;
    for (const std::string& line : lines) listing += line + "\n";
    return listing;
}

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    // mt19937's sequence is fixed by the standard, so a seed gives the same bytes on every run;
    // each 32-bit output keeps only its low byte.
    for (char& c : bytes) c = char(random());
    return bytes;
}

// For example, 0x01020304 becomes the bytes 04 03 02 01.
std::string LE32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

}  // namespace korvotest
