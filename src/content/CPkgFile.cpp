#include "content/CPkgFile.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "content/PkgStdioFile.h"
#include "core/ByteIO.h"
#include "core/CRuntimeError.h"
#include "core/CScopeGuard.h"
#include "platform/FileSystem.h"
#include "platform/ReplaceFile.h"

namespace common {

namespace {

// The package is read in large pieces: a data segment is read chunk by chunk.
constexpr size_t cuReadBufferSize = 256 * 1024;

// Longest a table-of-contents entry can be, so that the table of a package
// of n files lies within the last n * cuMaxTOCEntrySize bytes before the header.
constexpr uint64_t cuMaxTOCEntrySize = uint64_t(cuPkgTOCFixedSize) + cuPkgMaxNameLength;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

[[noreturn]] void ThrowCorrupt(const std::string& detail) { throw CRuntimeError("corrupt pkg file (" + detail + ")"); }

std::string Quoted(const std::string& name) { return "'" + PrintablePkgName(name) + "'"; }

std::string ErrnoSuffix(int error) { return " (errno = " + std::to_string(error) + ")"; }

// Joins path components with "/" below base ("" for the current directory).
std::string JoinPath(const std::string& base, const std::vector<std::string>& components, size_t count) {
    std::string path = base;
    for (size_t i = 0; i < count; ++i) {
        if (!path.empty() && path.back() != '/') path += '/';
        path += components[i];
    }
    return path;
}

// The name as stored, up to the end of its n-th path component (empty and
// "." components do not count), for messages about an entry's directories.
std::string NamePrefix(const std::string& name, size_t n) {
    size_t kept = 0;
    size_t start = 0;
    while (start < name.size()) {
        size_t end = start;
        while (end < name.size() && !IsSeparator(name[end])) ++end;
        if (end > start && name.compare(start, end - start, ".") != 0 && ++kept == n) return name.substr(0, end);
        start = end + 1;
    }
    return name;
}

bool IsWithin(const std::filesystem::path& path, const std::filesystem::path& base) {
    auto b = base.begin();
    auto p = path.begin();
    for (; b != base.end(); ++b, ++p) {
        if (b->empty() && std::next(b) == base.end()) break;  // trailing "/" of the base
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

// One entry on its way out: where it goes and the temporary file holding its
// content until every entry of the extraction has decoded.
struct CPendingFile {
    uint32_t uIndex = 0;
    std::vector<std::string> components;
    std::string target;
    platform::CReplaceFile file;
};

class CPkgReader {
public:
    CPkgReader(const std::string& path) : m_Buffer(cuPkgMaxChunkSize), m_Output(cuPkgMaxChunkSize) {
        m_pFile = OpenStdioFile(path, "rb");
        if (!m_pFile) throw CRuntimeError("unable to open pkg file " + path + " for reading");
        std::setvbuf(m_pFile.get(), nullptr, _IOFBF, cuReadBufferSize);
    }

    // Inflates the entry's data segment into out; checks every chunk length
    // against the limit and against what remains of the stored length, and
    // the total against the uncompressed length.
    void Decode(const CPkgFileTOCindex& entry, platform::CReplaceFile& out) {
        if (std::fseek(m_pFile.get(), long(entry.m_uOffset), SEEK_SET) != 0)
            throw CRuntimeError("error reading data segment file");
        uint32_t uRemaining = entry.m_uStoredLength;
        uint64_t uWritten = 0;
        while (uRemaining > 0) {
            uint8_t lengthBytes[4];
            if (std::fread(lengthBytes, 1, 4, m_pFile.get()) != 4) throw CRuntimeError("error reading data segment file");
            uint32_t n = LoadLE32(lengthBytes);
            if (n > cuPkgMaxChunkSize || n > uRemaining)
                ThrowCorrupt("chunk length " + std::to_string(n) + " in the data segment of " + Quoted(entry.m_Name) +
                             " exceeds " +
                             (n > cuPkgMaxChunkSize ? "the chunk limit" : "the rest of the stored length"));
            if (n > 0 && std::fread(m_Buffer.data(), 1, n, m_pFile.get()) != n)
                throw CRuntimeError("error reading data segment file");
            uLongf outLength = uLongf(m_Output.size());
            int rc = ::uncompress(m_Output.data(), &outLength, m_Buffer.data(), uLong(n));
            if (rc != Z_OK) throw CRuntimeError("unable to uncompress data (error = %d)", rc);
            uWritten += outLength;
            if (uWritten > entry.m_uUncompressedLength) break;  // reported below
            if (int error = out.Write(m_Output.data(), outLength); error != 0)
                throw CRuntimeError("error writing " + PrintablePkgName(entry.m_Name) + ErrnoSuffix(error));
            uRemaining -= n;
        }
        if (uWritten > entry.m_uUncompressedLength)
            ThrowCorrupt("the data segment of " + Quoted(entry.m_Name) + " inflates to more than the " +
                         std::to_string(entry.m_uUncompressedLength) + " bytes the table of contents says");
        if (uWritten < entry.m_uUncompressedLength)
            ThrowCorrupt("the data segment of " + Quoted(entry.m_Name) + " inflates to " + std::to_string(uWritten) +
                         " bytes, the table of contents says " + std::to_string(entry.m_uUncompressedLength));
    }

private:
    CStdioFilePtr m_pFile;
    std::vector<uint8_t> m_Buffer;
    std::vector<uint8_t> m_Output;
};

}  // namespace

std::string CheckPkgEntryName(const std::string& name, std::vector<std::string>* pComponents) {
    if (name.empty()) return "the name is empty";
    if (IsSeparator(name[0])) return "the name is an absolute path";
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return "the name has a drive prefix";
    if (IsSeparator(name.back())) return "the name is a directory";
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !IsSeparator(name[end])) ++end;
        std::string component = name.substr(start, end - start);
        if (component == "..") return "the name has a '..' component";
        if (!component.empty() && component != ".") components.push_back(std::move(component));
        start = end + 1;
    }
    size_t last = name.find_last_of("/\\");
    std::string tail = last == std::string::npos ? name : name.substr(last + 1);
    if (components.empty() || tail == ".") return "the name is a directory";
    if (pComponents != nullptr) *pComponents = std::move(components);
    return "";
}

std::string PrintablePkgName(const std::string& name) {
    std::string text;
    text.reserve(name.size());
    for (unsigned char c : name) {
        if (c >= 0x20 && c < 0x7f) {
            text += char(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", unsigned(c));
            text += escaped;
        }
    }
    return text;
}

CPkgFile::CPkgFile(const std::string& path) : m_Path(path) {
    if (int error = platform::ReadWriteAccessError(path); error != 0) {
        if (error == ENOENT) throw CRuntimeError("Pkg file " + path + " doesn't exist!");
        throw CRuntimeError("unable to open " + path + " (" + std::strerror(error) + ")");
    }
    CStdioFilePtr pFile = OpenStdioFile(path, "rb");
    if (!pFile) throw CRuntimeError("unable to open pkg file " + path);

    // A short read would leave fields undefined; the file is refused instead.
    if (std::fseek(pFile.get(), 0, SEEK_END) != 0) throw CRuntimeError("unable to open pkg file " + path);
    long endPosition = std::ftell(pFile.get());
    if (endPosition < 0) throw CRuntimeError("unable to open pkg file " + path);
    const uint64_t uFileSize = uint64_t(endPosition);
    if (uFileSize < cuPkgHeaderSize) ThrowCorrupt("the file is too short for the header");
    // Offsets in the table are 32-bit, so the table itself starts below 4 GiB.
    if (uFileSize - cuPkgHeaderSize > UINT32_MAX) ThrowCorrupt("the file is too large");

    uint8_t headerBytes[cuPkgHeaderSize];
    if (std::fseek(pFile.get(), long(uFileSize - cuPkgHeaderSize), SEEK_SET) != 0 ||
        std::fread(headerBytes, 1, cuPkgHeaderSize, pFile.get()) != cuPkgHeaderSize)
        ThrowCorrupt("the header cannot be read");
    CByteReader header(headerBytes, sizeof headerBytes);
    uint32_t uLevel = 0;
    header.ReadU8(m_Header.m_u8Version);
    header.ReadLE32(uLevel);
    header.ReadLE32(m_Header.m_uNumFiles);
    m_Header.m_iCompressionLevel = int32_t(uLevel);
    if (m_Header.m_iCompressionLevel < 0 || m_Header.m_iCompressionLevel > 9)
        throw CRuntimeError("corrupt pkg file header (invalid compression level %d)", m_Header.m_iCompressionLevel);
    if (m_Header.m_uNumFiles > cuPkgMaxFiles) throw CRuntimeError("corrupt pkg file header (invalid number of files)");
    if (m_Header.m_u8Version != cuPkgFormatVersion) throw CRuntimeError("out of date package file");

    // The whole table lies within the bytes before the header, and within the
    // longest table that many entries can take: read that region at once.
    const uint64_t uBeforeHeader = uFileSize - cuPkgHeaderSize;
    const uint64_t uTailSize = std::min<uint64_t>(uBeforeHeader, m_Header.m_uNumFiles * cuMaxTOCEntrySize);
    std::vector<uint8_t> tail(uTailSize);
    if (uTailSize > 0 && (std::fseek(pFile.get(), long(uBeforeHeader - uTailSize), SEEK_SET) != 0 ||
                          std::fread(tail.data(), 1, tail.size(), pFile.get()) != tail.size()))
        ThrowCorrupt("the table of contents cannot be read");

    // Entries are read backwards: each ends where the one read before starts.
    size_t uEnd = tail.size();
    m_TOC.reserve(m_Header.m_uNumFiles);
    for (uint32_t i = 0; i < m_Header.m_uNumFiles; ++i) {
        if (cuPkgTOCFixedSize > uEnd) ThrowCorrupt("the table of contents runs past the start of the file");
        CByteReader fixed(tail.data() + uEnd - cuPkgTOCFixedSize, cuPkgTOCFixedSize);
        CPkgFileTOCindex entry;
        uint32_t uNameLength = 0;
        fixed.ReadLE32(entry.m_uUncompressedLength);
        fixed.ReadLE32(entry.m_uStoredLength);
        fixed.ReadLE32(entry.m_uOffset);
        fixed.ReadLE32(uNameLength);
        if (uNameLength > cuPkgMaxNameLength) throw CRuntimeError("invalid file name length in table of contents entry");
        if (uNameLength > uEnd - cuPkgTOCFixedSize) ThrowCorrupt("the table of contents runs past the start of the file");
        uEnd -= cuPkgTOCFixedSize + uNameLength;
        const char* pName = reinterpret_cast<const char*>(tail.data() + uEnd);
        entry.m_Name.assign(pName, strnlen(pName, uNameLength));
        if (entry.m_uOffset > uFileSize) throw CRuntimeError("invalid data segment file offset in table of contents entry");
        if (entry.m_uUncompressedLength == 0)
            throw CRuntimeError("invalid data segment uncompressed file length from table of contents entry");
        if (entry.m_uStoredLength == 0)
            throw CRuntimeError("invalid data segment stored file length from table of contents entry");
        m_TOC.push_back(std::move(entry));
    }
    m_uTOCStart = uint32_t(uBeforeHeader - (tail.size() - uEnd));

    // Data segments lie before the table. A header that announces no files
    // after other bytes is what a package cut short inside its table looks like.
    if (m_Header.m_uNumFiles == 0 && m_uTOCStart != 0)
        throw CRuntimeError("corrupt pkg file header (invalid number of files)");
    for (const CPkgFileTOCindex& entry : m_TOC) {
        // At least one 4-byte chunk length precedes the stored bytes.
        if (entry.m_uOffset > m_uTOCStart || uint64_t(entry.m_uStoredLength) + 4 > m_uTOCStart - entry.m_uOffset)
            ThrowCorrupt("the data segment of " + Quoted(entry.m_Name) + " runs into the table of contents");
    }
}

CPkgFile::~CPkgFile() = default;

void CPkgFile::GetFileNames(std::vector<std::string>& names) const {
    for (const CPkgFileTOCindex& entry : m_TOC) names.push_back(entry.m_Name);
}

void CPkgFile::ExtractFile(uint32_t index) const { ExtractFile(index, ""); }

void CPkgFile::ExtractFile(uint32_t index, const std::string& targetDir) const {
    if (index >= m_TOC.size())
        throw CRuntimeError("pkg file %s has no entry %u", PrintablePkgName(m_Path).c_str(), unsigned(index));
    ExtractEntries({index}, targetDir);
}

void CPkgFile::ExtractAll() const { ExtractAll(""); }

void CPkgFile::ExtractAll(const std::string& targetDir) const {
    std::vector<uint32_t> indices(m_TOC.size());
    for (uint32_t i = 0; i < indices.size(); ++i) indices[i] = i;
    ExtractEntries(indices, targetDir);
}

void CPkgFile::ExtractEntries(const std::vector<uint32_t>& indices, const std::string& targetDir) const {
    namespace fs = std::filesystem;
    auto refuse = [](const CPkgFileTOCindex& entry, const std::string& why) {
        throw CRuntimeError("refusing to extract pkg entry " + Quoted(entry.m_Name) + " (" + why + ")");
    };

    // 1. Check every name before anything is written: each must be a relative
    // path, and its directory must resolve (following existing symbolic
    // links) to the target directory or below it.
    std::error_code ec;
    fs::path base = fs::weakly_canonical(fs::absolute(targetDir.empty() ? fs::path(".") : fs::path(targetDir)), ec);
    if (ec) throw CRuntimeError("unable to resolve the directory " + (targetDir.empty() ? "." : targetDir));
    std::vector<CPendingFile> pending(indices.size());
    std::set<std::string> directories;  // every directory an entry needs, relative
    for (size_t i = 0; i < indices.size(); ++i) {
        const CPkgFileTOCindex& entry = m_TOC[indices[i]];
        CPendingFile& file = pending[i];
        file.uIndex = indices[i];
        if (std::string why = CheckPkgEntryName(entry.m_Name, &file.components); !why.empty()) refuse(entry, why);
        file.target = JoinPath(targetDir, file.components, file.components.size());
        fs::path parent = fs::weakly_canonical(base / JoinPath("", file.components, file.components.size() - 1), ec);
        if (ec || !IsWithin(parent, base)) refuse(entry, "the name leads outside the target directory");
        for (size_t n = 1; n < file.components.size(); ++n) directories.insert(JoinPath("", file.components, n));
        if (platform::IsDirectory(file.target))
            throw CRuntimeError("unable to open " + PrintablePkgName(entry.m_Name) + " for writing" + ErrnoSuffix(EISDIR));
    }
    for (const CPendingFile& file : pending) {
        if (directories.count(JoinPath("", file.components, file.components.size())) != 0)
            refuse(m_TOC[file.uIndex], "another entry of the package needs this name as a directory");
    }

    // 2. Decode every entry into a temporary file beside its target. On any
    // failure the temporary files go (CReplaceFile) and so do the directories
    // made for them.
    std::vector<std::string> created;
    CScopeGuard removeCreated([&created, &pending] {
        for (CPendingFile& file : pending) file.file.Discard();
        for (auto it = created.rbegin(); it != created.rend(); ++it) {
            std::error_code ignored;
            fs::remove(*it, ignored);  // only when still empty
        }
    });
    CPkgReader reader(m_Path);
    for (CPendingFile& file : pending) {
        const CPkgFileTOCindex& entry = m_TOC[file.uIndex];
        for (size_t n = 1; n < file.components.size(); ++n) {
            std::string dir = JoinPath(targetDir, file.components, n);
            if (platform::IsDirectory(dir)) continue;
            if (!platform::CreateDirectories(dir))
                throw CRuntimeError("unable to create subdirectory" + PrintablePkgName(NamePrefix(entry.m_Name, n)));
            created.push_back(dir);
        }
        file.file.SetDurable(m_bDurableWrites);
        if (int error = file.file.Open(file.target); error != 0)
            throw CRuntimeError("unable to open " + PrintablePkgName(entry.m_Name) + " for writing" + ErrnoSuffix(error));
        reader.Decode(entry, file.file);
        if (int error = file.file.Finish(); error != 0)
            throw CRuntimeError("error writing " + PrintablePkgName(entry.m_Name) + ErrnoSuffix(error));
    }

    // 3. Once everything has decoded and is on the device, replace the
    // targets in table order. A new file takes over the old one's
    // permissions, so a read-only target stays read-only with the new content.
    for (CPendingFile& file : pending) {
        if (int error = file.file.Flush(); error != 0)
            throw CRuntimeError("error writing " + PrintablePkgName(m_TOC[file.uIndex].m_Name) + ErrnoSuffix(error));
    }
    removeCreated.Dismiss();
    for (CPendingFile& file : pending) {
        const CPkgFileTOCindex& entry = m_TOC[file.uIndex];
        std::optional<uint32_t> attributes = platform::GetFileAttributes(file.target);
        bool bWasReadOnly = attributes && (*attributes & platform::cuFileAttributeReadOnly) != 0;
        if (int error = file.file.Commit(); error != 0)
            throw CRuntimeError("unable to replace " + PrintablePkgName(entry.m_Name) + ErrnoSuffix(error));
        if (bWasReadOnly && !platform::SetFileAttributes(file.target, platform::cuFileAttributeReadOnly))
            throw CRuntimeError("unable to reset " + PrintablePkgName(entry.m_Name) + " to read-only" + ErrnoSuffix(errno));
    }
}

}  // namespace common
