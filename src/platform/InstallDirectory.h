// Files inside one installation directory, named relative to it, handled so
// that neither a symbolic link nor a name can lead an operation outside.
//
// Names are relative, with components separated by "/" and no empty, "." or
// ".." component (common::NormaliseRelativeName gives that form; a name
// outside it fails with EINVAL). Every operation walks the name's
// directories one component at a time from a descriptor of the root and
// never follows a symbolic link on the way:
//   - a link (or any other non-directory) at an intermediate component fails
//     the operation with ELOOP (ENOTDIR for a file) - even a link that points
//     back inside the root, since what it points at can change between the
//     check and the use;
//   - a link at the final component is never written through, read through
//     or changed in mode: a file written there replaces the link itself
//     (CReplaceFile renames over it), a removal removes the link itself, and
//     a recursive removal never descends through one.
// The root's own path is the caller's choice and is followed as given.
//
// On Windows the descriptors are directory handles, opened relative to each
// other (links there are reparse points: symbolic links and junctions); a
// walked directory cannot be renamed or deleted while an operation holds it.
// A name component must also not hold ':' or end in '.' or ' '. Under Wine,
// which shows Unix symbolic links as their targets and would act on the
// target through them, a link at the final component is refused with ELOOP
// where Windows would remove or rename the link itself.
//
// Failures return a C library error number (0 on success); nothing throws.
// Move-only; the object only reads its root descriptor, so several threads
// may use one object at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/InstallFile.h"
#include "platform/NativeHandle.h"

namespace platform {

// What a name is, without following a link at it.
enum class EEntryKind { eMissing, eFile, eDirectory, eLink, eOther };

struct CEntryStatus {
    EEntryKind eKind = EEntryKind::eMissing;
    uint64_t uSize = 0;      // regular files only
    bool bReadOnly = false;  // no write permission bit at all
    // The permission bits in POSIX form (07777): the real ones on POSIX; on
    // Windows 0444 for a read-only entry, else 0666. Compare a regular file's
    // with InstalledFileMode to know whether SetMode would change it.
    uint32_t uMode = 0;
};

struct CDirectoryEntry {
    std::string name;  // a single component
    EEntryKind eKind = EEntryKind::eMissing;
};

class CInstallDirectory {
public:
    CInstallDirectory() = default;
    ~CInstallDirectory();
    CInstallDirectory(CInstallDirectory&& other) noexcept;
    CInstallDirectory& operator=(CInstallDirectory&& other) noexcept;
    CInstallDirectory(const CInstallDirectory&) = delete;
    CInstallDirectory& operator=(const CInstallDirectory&) = delete;

    // Opens the root directory ("" means the current directory).
    int Open(const std::string& root);
    bool IsOpen() const noexcept { return m_Dir.Valid(); }
    const std::string& Root() const noexcept { return m_Root; }

    // What the name is. A missing name gives 0 and eMissing; a missing,
    // linked or non-directory component on the way gives ENOENT, ELOOP or
    // ENOTDIR.
    int Status(const std::string& name, CEntryStatus& status) const;

    // Lists a directory ("" is the root), without "." and "..".
    int List(const std::string& directory, std::vector<CDirectoryEntry>& entries) const;

    // Creates every missing directory of the path; pCreated (when given)
    // receives each directory made, outermost first. A non-directory in the
    // way fails (ENOTDIR, or ELOOP for a link).
    int CreateDirectories(const std::string& directory, std::vector<std::string>* pCreated = nullptr);

    // Makes sub an installation directory of its own rooted at the directory
    // (Root() "<root>/<directory>"; "" opens this root again), creating
    // every missing component on the way as CreateDirectories does: a link
    // or non-directory on the way fails (ELOOP, ENOTDIR) and nothing is
    // created through it. The walk happens once: sub keeps the directory it
    // reached, whatever later takes its name.
    int OpenSubdirectory(const std::string& directory, CInstallDirectory& sub);

    // Opens a regular file for binary reading. The open never blocks (a FIFO
    // has no writer to wait for) and the type is checked on the open file: a
    // link fails with ELOOP, a directory with EISDIR, anything else that is
    // not a regular file with ciNotARegularFile. Returns null with error set
    // on failure; the caller closes the stream.
    std::FILE* OpenRegularFile(const std::string& name, int& error) const;

    // How OpenFile treats a name that does not hold a file yet.
    enum class EOpen { eOpenOrCreate, eCreateNew, eReadExisting };
    // Opens a regular file for reading and writing, keeping its content;
    // creates it (mode 0666 under the umask) when missing. eCreateNew fails
    // with EEXIST when anything is at the name. eReadExisting opens an
    // existing file for reading only (ENOENT when missing; read-only files
    // open too). A link fails with ELOOP, a
    // directory with EISDIR, anything else that is not a regular file with
    // ciNotARegularFile.
    int OpenFile(const std::string& name, EOpen eOpen, CInstallFile& file) const;

    // Gives a regular file exactly the mode InstalledFileMode names (see
    // InstallFile.h); writes nothing when it already has it. Works on a file
    // the process may not even read (the mode of a file of its own), never
    // through a link (a link gives ELOOP, a directory EISDIR, anything else
    // that is not a regular file ciNotARegularFile).
    int SetMode(const std::string& name, bool bReadOnly, bool bExecutable);

    // Removes a file, or a link itself; a directory gives EISDIR.
    int RemoveFile(const std::string& name);
    // Removes an empty directory.
    int RemoveEmptyDirectory(const std::string& name);
    // Removes a file, a link itself, or a directory with everything below
    // it, descending only into real directories.
    int RemoveTree(const std::string& name);

    // Renames within the root; to is replaced when it is a file or a link.
    int Rename(const std::string& from, const std::string& to);

    // Moves whatever is at the name (file, link or directory) aside to a
    // temporary name in the same directory, as CReplaceFile names its
    // temporary files, so that it can be put back (Rename) or removed
    // (RemoveTree). A process killed meanwhile leaves it to
    // RemoveStaleTemporaries.
    int SetAside(const std::string& name, std::string& asideName);

    // Removes the temporary files that CReplaceFile (and SetAside) left in
    // the directory ("" is the root) when their process died: names
    // "<name>.<pid>.<n>.<random>.tmp" whose pid is no running process; on
    // Windows also the "<name>.<pid>.<n>.<random>.old" files of replaced
    // programs and libraries, once nothing uses them. Returns how many were
    // removed; failures are skipped.
    size_t RemoveStaleTemporaries(const std::string& directory);

private:
    friend class CReplaceFile;
    // Opens the directory that holds name (every component walked as above)
    // and gives its last component.
    int OpenParent(const std::string& name, CNativeHandle& dir, std::string& leaf) const;
    // Opens a directory below the root ("" is the root itself).
    int OpenDirectory(const std::string& directory, CNativeHandle& dir) const;
    // The same, creating every missing component (pCreated as for
    // CreateDirectories).
    int CreateAndOpen(const std::string& directory, std::vector<std::string>* pCreated, CNativeHandle& dir);

    CNativeHandle m_Dir;
    std::string m_Root;
};

}  // namespace platform
