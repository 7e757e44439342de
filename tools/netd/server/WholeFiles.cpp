#include "server/WholeFiles.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/CRuntimeError.h"

namespace netd {

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw common::CRuntimeError("Cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileAtomically(const std::string& path, const std::string& bytes) {
    std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) throw common::CRuntimeError("Cannot write " + temporary);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) throw common::CRuntimeError("Cannot rename " + temporary + " to " + path);
}

}  // namespace netd
