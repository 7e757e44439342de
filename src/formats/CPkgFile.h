// Package archives (".pkg"): reading, listing and extraction.
//
// A package is a simple archive of zlib-compressed files with its directory
// at the end. All integers are little-endian. From the start of the file:
//
//   data segments   one per entry, at the offset its entry names; each is a
//                   sequence of chunks:
//                     u32  chunk length n (1 .. cuPkgMaxChunkSize)
//                     n    bytes of one zlib stream that inflates to at most
//                          cuPkgMaxChunkSize bytes
//                   The entry's stored length is the sum of the n, without the
//                   4-byte length fields.
//   table of contents  one entry per file, fixed fields after the name:
//                     name-length bytes  relative path, zero-terminated
//                     u32  uncompressed length (non-zero)
//                     u32  stored length (non-zero)
//                     u32  offset of the data segment from the file start
//                     u32  name length (at most cuPkgMaxNameLength)
//   header          the last cuPkgHeaderSize bytes:
//                     u8   format version (only 0)
//                     i32  compression level (0 .. 9)
//                     u32  number of files (at most cuPkgMaxFiles)
//
// Because the name length comes last, the table is read backwards from the
// header: index 0 of the table is the last entry in file order. Names use "\"
// or "/" as separators.
//
// Extraction treats names as untrusted. Every name must pass
// common::NormaliseRelativeName (no empty, absolute or drive-prefixed name, no
// empty, "." or ".." component, no control character); names equal after
// normalisation ("a\b" and "a/b") are the same file, so a package listing one
// twice is refused, as is one that needs a name both as a file and as a
// directory. Files are written through platform::CInstallDirectory: no
// symbolic link is followed on the way (a link at a directory of an entry
// refuses the package), and a link at a target name is replaced, never
// written through. All of this is checked before anything is written.
//
// Files are decoded into temporary files beside their targets and renamed
// over them only when complete; ExtractAll renames nothing until every entry
// has decoded, so a corrupt or truncated package leaves previously installed
// files untouched. A process killed during extraction can leave
// "<target>.<pid>.<n>.<random>.tmp" files behind, never a partly written
// target; the next extraction into those directories removes the ones whose
// process is gone.
//
// A replaced file keeps the old one's permission bits, so a target need not
// be writable itself (its directory must be).
//
// An installation that replaces an earlier one passes the names that the
// earlier one installed and the new one lacks ("replaceable"): such a file
// (or link) standing where the package needs a directory is removed, and so
// is a directory standing where the package has a file, when everything in
// it is replaceable. A directory that also holds anything else (user data)
// stops the extraction before anything is written.
//
// Thread-safety: a CPkgFile is immutable after construction apart from
// SetDurableWrites; concurrent extractions into different directories are
// safe. Every failure throws
// common::CRuntimeError.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace common {

// On disk: size of the trailing header.
inline constexpr uint32_t cuPkgHeaderSize = 9;
// On disk: the only format version there is.
inline constexpr uint8_t cuPkgFormatVersion = 0;
// On disk: most files a package may hold.
inline constexpr uint32_t cuPkgMaxFiles = 100000;
// On disk: longest name field of a table-of-contents entry, terminator included.
inline constexpr uint32_t cuPkgMaxNameLength = 260;
// On disk: most bytes of one chunk, compressed or inflated.
inline constexpr uint32_t cuPkgMaxChunkSize = 36057;
// Uncompressed bytes per chunk that the writer compresses at a time; even
// incompressible data then stays below cuPkgMaxChunkSize.
inline constexpr uint32_t cuCompressionBlkSize = 32768;
// Size of the fixed fields of a table-of-contents entry.
inline constexpr uint32_t cuPkgTOCFixedSize = 16;

// Checks an entry name with common::NormaliseRelativeName. On success
// returns "" and, when pComponents is given, fills it with the name's path
// components ("\" and "/" separate). Otherwise returns why the name is
// refused.
std::string CheckPkgEntryName(const std::string& name, std::vector<std::string>* pComponents = nullptr);

class CPkgFileHdr {
public:
    virtual ~CPkgFileHdr() = default;

    uint32_t m_uNumFiles = 0;
    int32_t m_iCompressionLevel = 0;
    uint8_t m_u8Version = 0;
};

class CPkgFileTOCindex {
public:
    virtual ~CPkgFileTOCindex() = default;

    std::string m_Name;  // as stored, up to the first zero byte
    uint32_t m_uOffset = 0;
    uint32_t m_uUncompressedLength = 0;
    uint32_t m_uStoredLength = 0;
};

class CPkgFile {
public:
    // Opens and checks the package: header and table of contents. Throws
    // common::CRuntimeError with, among others:
    //   "Pkg file <path> doesn't exist!"
    //   "unable to open <path> (<system error text>)"   (not readable and writable)
    //   "unable to open pkg file <path>"
    //   "unable to open pkg file <path> (it is a directory)", "(not a regular file)"
    //   "corrupt pkg file header (invalid compression level <n>)"
    //   "corrupt pkg file header (invalid number of files)"
    //   "out of date package file"
    //   "invalid file name length in table of contents entry"
    //   "invalid data segment file offset in table of contents entry"
    //   "invalid data segment uncompressed file length from table of contents entry"
    //   "invalid data segment stored file length from table of contents entry"
    //   "corrupt pkg file (...)"   for a file too short for what it announces,
    //                              or a data segment that runs into the table
    explicit CPkgFile(const std::string& path);
    virtual ~CPkgFile();

    // Appends every entry name, in table order, to names.
    void GetFileNames(std::vector<std::string>& names) const;

    // Extracts entry i (table order) relative to the current directory, or to
    // targetDir. Creates missing directories; a read-only target keeps its
    // read-only attribute and gets the new content. Throws, among others:
    //   "unable to open pkg file <path> for reading"
    //   "unable to open pkg file <path> (not a regular file)"  (also "(it is a
    //       directory)"; nothing is read from a FIFO or device)
    //   "unable to create subdirectory <dir>"
    //   "unable to replace the directory <name> with a file (<name> was not
    //       installed by the package)"
    //   "unable to remove <name> (errno = <n>)"  (in the way, replaceable)
    //   "unable to open <name> for writing (errno = <n>)"  (the temporary
    //       file beside the target, or the target is a directory)
    //   "error reading data segment file"
    //   "unable to uncompress data (error = <zlib code>)"
    //   "error writing <name> (errno = <n>)"
    //   "unable to replace <name> (errno = <n>)"
    //   "corrupt pkg file (...)"  for a bad chunk length or a length mismatch
    //   "refusing to extract pkg entry '<name>' (...)"  for an unsafe name
    void ExtractFile(uint32_t index) const;
    void ExtractFile(uint32_t index, const std::string& targetDir) const;

    // Extracts every entry in table order (0, 1, 2 ...), all or nothing: every
    // name is checked first and no target is replaced until every entry has
    // decoded. Throws as ExtractFile.
    void ExtractAll() const;
    void ExtractAll(const std::string& targetDir) const;
    // The same, replacing what stands in the way where it is one of the
    // replaceable names (normalised; see above).
    void ExtractAll(const std::string& targetDir, const std::set<std::string>& replaceable) const;

    // Whether each extracted file is flushed to the device before it replaces
    // its target (default true), so that a power loss cannot leave an empty
    // file in place of a good one. Off only where that does not matter
    // (scratch directories, measurements).
    void SetDurableWrites(bool durable) noexcept { m_bDurableWrites = durable; }

    uint32_t GetNumFiles() const noexcept { return m_Header.m_uNumFiles; }
    const CPkgFileHdr& GetHeader() const noexcept { return m_Header; }
    // Entries in table order (reading order: last in file order first).
    const std::vector<CPkgFileTOCindex>& GetTOC() const noexcept { return m_TOC; }
    const std::string& GetPath() const noexcept { return m_Path; }
    // Offset at which the table of contents starts.
    uint32_t GetTOCStart() const noexcept { return m_uTOCStart; }

private:
    void ExtractEntries(const std::vector<uint32_t>& indices, const std::string& targetDir,
                        const std::set<std::string>& replaceable) const;

    std::string m_Path;
    uint32_t m_uTOCStart = 0;
    CPkgFileHdr m_Header;
    std::vector<CPkgFileTOCindex> m_TOC;
    bool m_bDurableWrites = true;
};

}  // namespace common
