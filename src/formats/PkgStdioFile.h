// An owned C stdio stream, for the package reader and writer.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace common {

struct CStdioFileCloser {
    void operator()(std::FILE* p) const noexcept { std::fclose(p); }
};
using CStdioFilePtr = std::unique_ptr<std::FILE, CStdioFileCloser>;

// Null when the file cannot be opened (errno says why).
inline CStdioFilePtr OpenStdioFile(const std::string& path, const char* mode) {
    return CStdioFilePtr(std::fopen(path.c_str(), mode));
}

}  // namespace common
