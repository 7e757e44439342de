#include "formats/CPkgFile.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "formats/CZlibBlockInflater.h"
#include "formats/PkgStdioFile.h"
#include "core/ByteIO.h"
#include "core/CRuntimeError.h"
#include "core/CScopeGuard.h"
#include "core/RelativeName.h"
#include "platform/FileSystem.h"
#include "platform/InstallDirectory.h"
#include "platform/ReplaceFile.h"

namespace common {

namespace {

// The package is read in large pieces: a data segment is read chunk by chunk.
constexpr size_t cuReadBufferSize = 256 * 1024;

// Longest a table-of-contents entry can be, so that the table of a package
// of n files lies within the last n * cuMaxTOCEntrySize bytes before the header.
constexpr uint64_t cuMaxTOCEntrySize = uint64_t(cuPkgTOCFixedSize) + cuPkgMaxNameLength;

// Opens the package for reading; a directory, a FIFO or a device is refused
// (saying which) instead of read or waited on.
CStdioFilePtr OpenPackage(const std::string& path, const std::string& failure) {
    int error = 0;
    CStdioFilePtr pFile(platform::OpenRegularFileForReading(path, error));
    if (pFile) return pFile;
    if (error == EISDIR || error == platform::ciNotARegularFile)
        throw CRuntimeError(failure + " (" + platform::RegularFileErrorText(error) + ")");
    throw CRuntimeError(failure);
}

[[noreturn]] void ThrowCorrupt(const std::string& detail) { throw CRuntimeError("corrupt pkg file (" + detail + ")"); }

std::string Quoted(const std::string& name) { return "'" + PrintableName(name) + "'"; }

std::string ErrnoSuffix(int error) { return " (errno = " + std::to_string(error) + ")"; }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The first count components joined with "/" (a normalised name's prefix).
std::string JoinPath(const std::vector<std::string>& components, size_t count) {
    std::string path;
    for (size_t i = 0; i < count; ++i) {
        if (!path.empty()) path += '/';
        path += components[i];
    }
    return path;
}

// The name as stored, up to the end of its n-th path component, for
// messages about an entry's directories.
std::string NamePrefix(const std::string& name, size_t n) {
    size_t kept = 0;
    for (size_t i = 0; i < name.size(); ++i)
        if (IsSeparator(name[i]) && ++kept == n) return name.substr(0, i);
    return name;
}

// One entry on its way out: where it goes and the temporary file holding its
// content until every entry of the extraction has decoded.
struct CPendingFile {
    uint32_t uIndex = 0;
    std::vector<std::string> components;
    std::string name;  // normalised
    platform::CReplaceFile file;
};

// A directory standing where a file is to go may be removed when the
// previous installation made it: something it installed lies below it, and
// everything below it (apart from directories) is a file it installed.
// Returns "" when that holds, else the first name below that it did not
// install, or the directory itself when nothing below was installed.
std::string ForeignContent(const platform::CInstallDirectory& root, const std::string& directory,
                           const std::set<std::string>& replaceable, bool bTop = true) {
    if (bTop) {
        auto it = replaceable.lower_bound(directory + "/");
        if (it == replaceable.end() || it->compare(0, directory.size() + 1, directory + "/") != 0) return directory;
    }
    std::vector<platform::CDirectoryEntry> entries;
    if (root.List(directory, entries) != 0) return directory;
    for (const platform::CDirectoryEntry& entry : entries) {
        std::string name = directory + "/" + entry.name;
        if (entry.eKind == platform::EEntryKind::eDirectory) {
            if (std::string foreign = ForeignContent(root, name, replaceable, false); !foreign.empty()) return foreign;
        } else if (replaceable.count(name) == 0) {
            return name;
        }
    }
    return "";
}

class CPkgReader {
public:
    CPkgReader(const std::string& path) : m_Buffer(cuPkgMaxChunkSize), m_Output(cuPkgMaxChunkSize) {
        m_pFile = OpenPackage(path, "unable to open pkg file " + path + " for reading");
        std::setvbuf(m_pFile.get(), nullptr, _IOFBF, cuReadBufferSize);
    }

    // Inflates the entry's data segment into out; checks every chunk length
    // against the limit and against what remains of the stored length, and
    // the total against the uncompressed length.
    void Decode(const CPkgFileTOCindex& entry, platform::CReplaceFile& out) {
        if (platform::SeekStream(m_pFile.get(), entry.m_uOffset) != 0)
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
            size_t outLength = 0;
            int rc = m_Inflater.Inflate(m_Buffer.data(), n, m_Output.data(), m_Output.size(), outLength);
            if (rc != Z_OK) throw CRuntimeError("unable to uncompress data (error = %d)", rc);
            uWritten += outLength;
            if (uWritten > entry.m_uUncompressedLength) break;  // reported below
            if (int error = out.Write(m_Output.data(), outLength); error != 0)
                throw CRuntimeError("error writing " + PrintableName(entry.m_Name) + ErrnoSuffix(error));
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
    Varn::CZlibBlockInflater m_Inflater;
};

}  // namespace

std::string CheckPkgEntryName(const std::string& name, std::vector<std::string>* pComponents) {
    std::string normalised;
    return NormaliseRelativeName(name, normalised, pComponents);
}

CPkgFile::CPkgFile(const std::string& path) : m_Path(path) {
    if (int error = platform::ReadWriteAccessError(path); error != 0) {
        if (error == ENOENT) throw CRuntimeError("Pkg file " + path + " doesn't exist!");
        throw CRuntimeError("unable to open " + path + " (" + std::strerror(error) + ")");
    }
    CStdioFilePtr pFile = OpenPackage(path, "unable to open pkg file " + path);

    // A short read would leave fields undefined; the file is refused instead.
    uint64_t uFileSize = 0;
    if (platform::StreamFileSize(pFile.get(), uFileSize) != 0) throw CRuntimeError("unable to open pkg file " + path);
    if (uFileSize < cuPkgHeaderSize) ThrowCorrupt("the file is too short for the header");
    // Offsets in the table are 32-bit, so the table itself starts below 4 GiB.
    if (uFileSize - cuPkgHeaderSize > UINT32_MAX) ThrowCorrupt("the file is too large");

    uint8_t headerBytes[cuPkgHeaderSize];
    if (platform::SeekStream(pFile.get(), uFileSize - cuPkgHeaderSize) != 0 ||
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
    if (uTailSize > 0 && (platform::SeekStream(pFile.get(), uBeforeHeader - uTailSize) != 0 ||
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
        throw CRuntimeError("pkg file %s has no entry %u", PrintableName(m_Path).c_str(), unsigned(index));
    ExtractEntries({index}, targetDir, {});
}

void CPkgFile::ExtractAll() const { ExtractAll(""); }

void CPkgFile::ExtractAll(const std::string& targetDir) const { ExtractAll(targetDir, {}); }

void CPkgFile::ExtractAll(const std::string& targetDir, const std::set<std::string>& replaceable) const {
    std::vector<uint32_t> indices(m_TOC.size());
    for (uint32_t i = 0; i < indices.size(); ++i) indices[i] = i;
    ExtractEntries(indices, targetDir, replaceable);
}

void CPkgFile::ExtractEntries(const std::vector<uint32_t>& indices, const std::string& targetDir,
                              const std::set<std::string>& replaceable) const {
    auto refuse = [](const CPkgFileTOCindex& entry, const std::string& why) {
        throw CRuntimeError("refusing to extract pkg entry " + Quoted(entry.m_Name) + " (" + why + ")");
    };
    platform::CInstallDirectory root;
    if (root.Open(targetDir) != 0)
        throw CRuntimeError("unable to resolve the directory " + (targetDir.empty() ? "." : targetDir));

    // 1. Check every name before anything is written: each must be a
    // relative name in the one accepted form, no two may name the same file,
    // and no directory on the way may be a link (see platform/InstallDirectory.h).
    std::vector<CPendingFile> pending(indices.size());
    std::set<std::string> names;
    std::set<std::string> directories;  // every directory an entry needs
    for (size_t i = 0; i < indices.size(); ++i) {
        const CPkgFileTOCindex& entry = m_TOC[indices[i]];
        CPendingFile& file = pending[i];
        file.uIndex = indices[i];
        if (std::string why = NormaliseRelativeName(entry.m_Name, file.name, &file.components); !why.empty())
            refuse(entry, why);
        if (!names.insert(file.name).second) refuse(entry, "another entry of the package has the same name");
        for (size_t n = 1; n < file.components.size(); ++n) directories.insert(JoinPath(file.components, n));
    }
    for (const CPendingFile& file : pending) {
        if (directories.count(file.name) != 0)
            refuse(m_TOC[file.uIndex], "another entry of the package needs this name as a directory");
    }

    // What stands in the way and goes: files and links of the previous
    // installation where a directory is needed, and its directories where a
    // file is to go. Anything else in the way stops the extraction here.
    std::set<std::string> inTheWay;
    for (const CPendingFile& file : pending) {
        const CPkgFileTOCindex& entry = m_TOC[file.uIndex];
        bool bAllExist = true;
        for (size_t n = 1; n < file.components.size() && bAllExist; ++n) {
            std::string dir = JoinPath(file.components, n);
            platform::CEntryStatus status;
            int error = root.Status(dir, status);
            if (error != 0)
                throw CRuntimeError("unable to create subdirectory " + PrintableName(NamePrefix(entry.m_Name, n)) +
                                    ErrnoSuffix(error));
            if (status.eKind == platform::EEntryKind::eDirectory) continue;
            bAllExist = false;
            if (status.eKind == platform::EEntryKind::eMissing) break;
            if (replaceable.count(dir) != 0) {
                inTheWay.insert(dir);
            } else if (status.eKind == platform::EEntryKind::eLink) {
                refuse(entry, "the name leads through a symbolic link");
            } else {
                throw CRuntimeError("unable to create subdirectory " + PrintableName(NamePrefix(entry.m_Name, n)));
            }
        }
        platform::CEntryStatus status;
        if (!bAllExist || root.Status(file.name, status) != 0 || status.eKind != platform::EEntryKind::eDirectory)
            continue;
        std::string foreign = ForeignContent(root, file.name, replaceable);
        if (foreign == file.name)
            throw CRuntimeError("unable to open " + PrintableName(entry.m_Name) + " for writing" + ErrnoSuffix(EISDIR));
        if (!foreign.empty())
            throw CRuntimeError("unable to replace the directory " + PrintableName(entry.m_Name) + " with a file (" +
                                PrintableName(foreign) + " was not installed by the package)");
        inTheWay.insert(file.name);
    }

    // Leftovers of a process killed while writing here go first.
    std::set<std::string> parents{""};
    for (const CPendingFile& file : pending) parents.insert(JoinPath(file.components, file.components.size() - 1));
    for (const std::string& dir : parents) root.RemoveStaleTemporaries(dir);

    // 2. Move what is in the way aside and decode every entry into a
    // temporary file beside its target. On any failure the temporary files
    // go (CReplaceFile), so do the directories made for them, and what was
    // moved aside comes back.
    std::vector<std::string> created;
    std::vector<std::pair<std::string, std::string>> movedAside;  // name, temporary name
    CScopeGuard undo([&] {
        for (CPendingFile& file : pending) file.file.Discard();
        for (auto it = created.rbegin(); it != created.rend(); ++it) root.RemoveEmptyDirectory(*it);
        for (auto it = movedAside.rbegin(); it != movedAside.rend(); ++it) root.Rename(it->second, it->first);
    });
    for (const std::string& name : inTheWay) {
        std::string aside;
        if (int error = root.SetAside(name, aside); error != 0)
            throw CRuntimeError("unable to remove " + PrintableName(name) + ErrnoSuffix(error));
        movedAside.emplace_back(name, aside);
    }
    CPkgReader reader(m_Path);
    for (CPendingFile& file : pending) {
        const CPkgFileTOCindex& entry = m_TOC[file.uIndex];
        if (file.components.size() > 1) {
            if (int error = root.CreateDirectories(JoinPath(file.components, file.components.size() - 1), &created);
                error != 0)
                throw CRuntimeError("unable to create subdirectory " +
                                    PrintableName(NamePrefix(entry.m_Name, file.components.size() - 1)) +
                                    ErrnoSuffix(error));
        }
        file.file.SetDurable(m_bDurableWrites);
        if (int error = file.file.Open(root, file.name); error != 0)
            throw CRuntimeError("unable to open " + PrintableName(entry.m_Name) + " for writing" + ErrnoSuffix(error));
        reader.Decode(entry, file.file);
        if (int error = file.file.Finish(); error != 0)
            throw CRuntimeError("error writing " + PrintableName(entry.m_Name) + ErrnoSuffix(error));
    }

    // 3. Once everything has decoded and is on the device, replace the
    // targets in table order. A new file takes over the old one's
    // permissions, so a read-only target stays read-only with the new
    // content; a link at the target is replaced, never written through.
    for (CPendingFile& file : pending) {
        if (int error = file.file.Flush(); error != 0)
            throw CRuntimeError("error writing " + PrintableName(m_TOC[file.uIndex].m_Name) + ErrnoSuffix(error));
    }
    undo.Dismiss();
    for (CPendingFile& file : pending) {
        if (int error = file.file.Commit(); error != 0)
            throw CRuntimeError("unable to replace " + PrintableName(m_TOC[file.uIndex].m_Name) + ErrnoSuffix(error));
    }
    // Failures leave a temporary name, which the next extraction removes.
    for (const auto& moved : movedAside) root.RemoveTree(moved.second);
}

}  // namespace common
