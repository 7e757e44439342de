// Writing package archives (operator side); see CPkgFile.h for the layout.
//
// Each input file is compressed in cuCompressionBlkSize pieces with zlib's
// compress2 at the package's compression level, one chunk per piece. Entries
// are written so that the table of contents reads in ascending byte-wise name
// order. Names are stored with "/" separators. The package is written to a
// temporary file beside the output and renamed over it when complete.
//
// The format cannot hold an empty file (readers refuse an uncompressed length
// of 0), a name longer than cuPkgMaxNameLength - 1 bytes, a file of 4 GiB or
// more, or a package of 4 GiB or more: each is refused with a
// common::CRuntimeError naming the file. Empty directories are not recorded.
//
// Thread-safety: an object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace common {

// Compression level the writer uses unless told otherwise.
inline constexpr int32_t ciPkgDefaultCompressionLevel = 9;

class CPkgWriter {
public:
    explicit CPkgWriter(int32_t compressionLevel = ciPkgDefaultCompressionLevel);
    virtual ~CPkgWriter();

    // Adds one file under the given entry name (relative, "/" or "\"
    // separated; must pass the same checks extraction applies).
    void AddFile(const std::string& diskPath, const std::string& entryName);
    // Adds every regular file below dir, named by its path relative to dir.
    // A plain file given here is added under its base name.
    void AddInput(const std::string& path);

    // Writes the package. Throws common::CRuntimeError on a duplicate name,
    // an input that cannot be read or that the format cannot hold, or a
    // failed write.
    void Write(const std::string& outPath) const;

private:
    struct CInput {
        std::string m_DiskPath;
        std::string m_EntryName;
    };
    int32_t m_iCompressionLevel;
    std::vector<CInput> m_Inputs;
};

// Writes outPath holding every file of the inputs (directories are walked
// recursively, names relative to each directory; a plain file is stored under
// its base name). Throws as CPkgWriter.
void WritePackage(const std::string& outPath, const std::vector<std::string>& inputs,
                  int32_t compressionLevel = ciPkgDefaultCompressionLevel);

}  // namespace common
