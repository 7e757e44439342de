/*
 * Builds a package in the format that CPkgFile reads. AddFile and AddInput only check and record
 * pairs of disk path and entry name; Write does all the I/O. Write sorts the entries by name,
 * refuses names that normalise alike, reverses the order and streams each file's data segment
 * through COutput into a CReplaceFile. It then appends the table of contents and the header, and
 * commits. COutput's running position supplies each segment's offset, and every offset and length
 * is checked to fit the 32-bit fields that readers use.
 */
#include "formats/CPkgWriter.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "formats/CPkgFile.h"
#include "formats/PkgStdioFile.h"
#include "core/ByteIO.h"
#include "core/CRuntimeError.h"
#include "core/RelativeName.h"
#include "platform/ReplaceFile.h"

namespace common {

namespace {

// Output is collected and written in pieces of about this size.
constexpr size_t cuWriteBufferSize = 1024 * 1024;

// Collects output bytes and hands them to the temporary file in large writes;
// counts the package's size so far, which offsets must be able to hold.
class COutput {
public:
    COutput(platform::CReplaceFile& file, const std::string& path) : m_File(file), m_Path(path) {
        // The buffer is flushed only once it has reached cuWriteBufferSize, and only after a whole
        // chunk (at most cuPkgMaxChunkSize bytes plus its 4-byte length) or a smaller table entry
        // has been appended, so this capacity covers the largest size it grows to.
        m_Bytes.Bytes().reserve(cuWriteBufferSize + cuPkgMaxChunkSize + 4);
    }
    CByteWriter& Bytes() { return m_Bytes; }
    // Offset of the next byte in the package: bytes already written plus those still buffered. For
    // example, 2,097,152 flushed and 300 buffered gives 2,097,452.
    uint64_t Position() const { return m_uFlushed + m_Bytes.Bytes().size(); }
    void FlushIfFull() {
        if (m_Bytes.Bytes().size() >= cuWriteBufferSize) Flush();
    }
    // Writes the buffer whatever its size; Write calls it once at the end so that the tail of the
    // table and the header are not left in memory.
    void Flush() {
        std::vector<uint8_t>& bytes = m_Bytes.Bytes();
        if (int error = m_File.Write(bytes.data(), bytes.size()); error != 0)
            throw CRuntimeError("error writing " + m_Path + " (errno = " + std::to_string(error) + ")");
        m_uFlushed += bytes.size();
        bytes.clear();
    }

private:
    platform::CReplaceFile& m_File;
    // A reference: the path string must outlive this object, as Write's outPath does.
    const std::string& m_Path;
    CByteWriter m_Bytes;
    uint64_t m_uFlushed = 0;
};

struct CWritten {
    uint32_t uOffset = 0;
    uint32_t uUncompressedLength = 0;
    uint32_t uStoredLength = 0;
};

// Appends one file's data segment: a chunk per cuCompressionBlkSize bytes.
CWritten WriteSegment(COutput& out, const std::string& diskPath, int32_t level) {
    CStdioFilePtr pIn = OpenStdioFile(diskPath, "rb");
    if (!pIn) throw CRuntimeError("unable to open input file " + diskPath);
    // Checked before the offset is taken, so the uint32_t cast below keeps every bit.
    if (out.Position() > UINT32_MAX) throw CRuntimeError("package too large at " + diskPath + " (offsets must stay below 4 GiB)");
    CWritten written;
    written.uOffset = uint32_t(out.Position());
    std::vector<uint8_t> block(cuCompressionBlkSize);
    // compressBound is zlib's worst-case output size for one full block, so compress2 never runs
    // out of room.
    std::vector<uint8_t> packed(compressBound(cuCompressionBlkSize));
    uint64_t uTotal = 0;
    uint64_t uStored = 0;
    for (;;) {
        size_t n = std::fread(block.data(), 1, block.size(), pIn.get());
        // Zero means end of file or a read error; the ferror check after the loop tells them
        // apart.
        if (n == 0) break;
        uLongf packedLength = uLongf(packed.size());
        int rc = ::compress2(packed.data(), &packedLength, block.data(), uLong(n), level);
        if (rc != Z_OK) throw CRuntimeError("unable to compress %s (error = %d)", diskPath.c_str(), rc);
        // compressBound(cuCompressionBlkSize) is below the chunk limit.
        out.Bytes().LE32(uint32_t(packedLength));
        out.Bytes().Append(packed.data(), packedLength);
        out.FlushIfFull();
        uTotal += n;
        // The stored length sums only the packed bytes, not the 4-byte length fields, as the
        // reader expects. A 70,000-byte file gives chunks from 32,768, 32,768 and 4,464 input
        // bytes, with an uncompressed length of 70,000.
        uStored += packedLength;
        if (uTotal > UINT32_MAX || uStored > UINT32_MAX)
            throw CRuntimeError("cannot store " + diskPath + ": a package entry must be smaller than 4 GiB");
    }
    if (std::ferror(pIn.get())) throw CRuntimeError("error reading input file " + diskPath);
    if (uTotal == 0)
        throw CRuntimeError("cannot store " + diskPath + ": a package entry cannot be empty (readers refuse a length of 0)");
    written.uUncompressedLength = uint32_t(uTotal);
    written.uStoredLength = uint32_t(uStored);
    return written;
}

}  // namespace

CPkgWriter::CPkgWriter(int32_t compressionLevel) : m_iCompressionLevel(compressionLevel) {
    // The same range that the reader accepts for the header's level; it is passed unchanged to
    // compress2.
    if (compressionLevel < 0 || compressionLevel > 9)
        throw CRuntimeError("invalid pkg compression level %d (0 to 9)", int(compressionLevel));
}

CPkgWriter::~CPkgWriter() = default;

void CPkgWriter::AddFile(const std::string& diskPath, const std::string& entryName) {
    if (std::string why = CheckPkgEntryName(entryName); !why.empty())
        throw CRuntimeError("cannot store " + diskPath + " as '" + PrintableName(entryName) + "' (" + why + ")");
    // The name field includes its zero terminator, so against the limit of 260 a 259-byte name
    // passes and a 260-byte name is refused.
    if (entryName.size() + 1 > cuPkgMaxNameLength)
        throw CRuntimeError("cannot store " + diskPath + ": its name is longer than " +
                            std::to_string(cuPkgMaxNameLength - 1) + " bytes");
    m_Inputs.push_back({diskPath, entryName});
}

void CPkgWriter::AddInput(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // symlink_status looks at the path itself, so a link given as input is not walked; it is added
    // as one file named by its last component.
    fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) throw CRuntimeError("input " + path + " does not exist");
    if (!fs::is_directory(status)) {
        AddFile(path, fs::path(path).filename().string());
        return;
    }
    // Names are collected first and added only after the walk has ended without an error.
    std::vector<std::pair<std::string, std::string>> found;
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::directory_entry& item = *it;
        std::string relative = item.path().lexically_relative(path).generic_string();
        // is_directory follows the link, so this catches links to directories, which the walk does
        // not enter by default.
        if (item.is_symlink(ec) && item.is_directory(ec))
            throw CRuntimeError("cannot store " + item.path().generic_string() + ": a symbolic link to a directory");
        if (item.is_directory(ec)) continue;  // its files are found by the walk
        // is_regular_file also follows links, so a link to a regular file is accepted.
        if (!item.is_regular_file(ec))
            throw CRuntimeError("cannot store " + item.path().generic_string() + ": not a regular file");
        // Readers split names at "\" as well as "/".
        if (relative.find('\\') != std::string::npos)
            throw CRuntimeError("cannot store " + item.path().generic_string() + ": its name contains a backslash");
        found.emplace_back(item.path().generic_string(), relative);
    }
    if (ec) throw CRuntimeError("unable to list " + path + " (" + ec.message() + ")");
    for (auto& [disk, name] : found) AddFile(disk, name);
}

void CPkgWriter::Write(const std::string& outPath) const {
    std::vector<const CInput*> inputs;
    for (const CInput& input : m_Inputs) inputs.push_back(&input);
    // Sorting makes the package independent of the order in which inputs were added or walked.
    // Because the sort is stable, the two paths in a duplicate message appear in the order they
    // were added.
    std::stable_sort(inputs.begin(), inputs.end(),
              [](const CInput* a, const CInput* b) { return a->m_EntryName < b->m_EntryName; });
    // Readers take "a\b" and "a/b" for the same file.
    std::map<std::string, const CInput*> normalised;
    for (const CInput* input : inputs) {
        std::string name;
        // The returned reason is ignored because AddFile has already refused every name that fails
        // this check.
        NormaliseRelativeName(input->m_EntryName, name);
        auto [it, bAdded] = normalised.emplace(name, input);
        if (!bAdded)
            throw CRuntimeError("duplicate pkg entry '" + PrintableName(input->m_EntryName) + "' (" +
                                it->second->m_DiskPath + " and " + input->m_DiskPath + ")");
    }
    if (inputs.size() > cuPkgMaxFiles) throw CRuntimeError("too many files for one package (at most %u)", cuPkgMaxFiles);
    // Readers take the last entry in file order as the first of the table:
    // writing in descending order makes the table read in ascending order.
    std::reverse(inputs.begin(), inputs.end());

    platform::CReplaceFile file;
    if (int error = file.Open(outPath); error != 0)
        throw CRuntimeError("unable to open " + outPath + " for writing (errno = " + std::to_string(error) + ")");
    COutput out(file, outPath);
    std::vector<CWritten> written;
    written.reserve(inputs.size());
    // Segments are written in descending name order, so written[i] belongs to inputs[i] in the
    // table loop below.
    for (const CInput* input : inputs) written.push_back(WriteSegment(out, input->m_DiskPath, m_iCompressionLevel));

    // Table of contents, in file order; the fixed fields follow each name.
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string& name = inputs[i]->m_EntryName;
        out.Bytes().Append(name);
        out.Bytes().U8(0);
        out.Bytes().LE32(written[i].uUncompressedLength);
        out.Bytes().LE32(written[i].uStoredLength);
        out.Bytes().LE32(written[i].uOffset);
        // Counts the terminator written above; for "a/b" the field is 4.
        out.Bytes().LE32(uint32_t(name.size() + 1));
        out.FlushIfFull();
    }
    // The reader refuses a package whose bytes before the header do not fit in 32 bits.
    if (out.Position() > UINT32_MAX) throw CRuntimeError("package " + outPath + " too large (at most 4 GiB)");
    out.Bytes().U8(cuPkgFormatVersion);
    out.Bytes().LE32(uint32_t(m_iCompressionLevel));
    out.Bytes().LE32(uint32_t(inputs.size()));
    // This final flush writes whatever is still buffered, including the header, before Commit
    // runs.
    out.Flush();
    if (int error = file.Commit(); error != 0)
        throw CRuntimeError("unable to write " + outPath + " (errno = " + std::to_string(error) + ")");
}

// Write sorts the entries, so the order of inputs here does not change the package.
void WritePackage(const std::string& outPath, const std::vector<std::string>& inputs, int32_t compressionLevel) {
    CPkgWriter writer(compressionLevel);
    for (const std::string& input : inputs) writer.AddInput(input);
    writer.Write(outPath);
}

}  // namespace common
