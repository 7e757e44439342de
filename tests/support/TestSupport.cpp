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

namespace korvotest {

CTempDir::~CTempDir() {
    std::error_code ec;
    // Read-only files and directories must not block the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(m_Path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_Path, ec);
}

CChangeDir::CChangeDir(const std::string& path) : m_Previous(std::filesystem::current_path().string()) {
    std::filesystem::current_path(path);
}

CChangeDir::~CChangeDir() {
    std::error_code ec;
    std::filesystem::current_path(m_Previous, ec);
}

bool SymbolicLinksWork() {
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
    return dir != nullptr ? dir : ".";
}

std::string MessageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = char(random());
    return bytes;
}

std::string LE32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

}  // namespace korvotest
