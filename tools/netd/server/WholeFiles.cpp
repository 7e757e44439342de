/*
 * Reads a whole file into bytes and writes one through platform::CReplaceFile. The open, write,
 * flush and commit steps each return nonzero on failure, and each failure becomes a
 * common::CRuntimeError naming the file involved.
 */
#include "server/WholeFiles.h"

#include <fstream>
#include <iterator>

#include "core/CRuntimeError.h"
#include "platform/ReplaceFile.h"

namespace netd {

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw common::CRuntimeError("Cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileAtomically(const std::string& path, const std::string& bytes) {
    platform::CReplaceFile file;
    if (file.Open(path) != 0) throw common::CRuntimeError("Cannot write " + path);
    if (file.Write(bytes.data(), bytes.size()) != 0 || file.Flush() != 0)
        throw common::CRuntimeError("Cannot write " + file.TempPath());
    // The temporary path is kept before Commit so that a failed rename can name it.
    const std::string temporary = file.TempPath();
    if (file.Commit() != 0) throw common::CRuntimeError("Cannot rename " + temporary + " to " + path);
}

}  // namespace netd
