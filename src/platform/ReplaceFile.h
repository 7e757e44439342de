// Writing a file so that it replaces its target in one step.
//
// The content goes to a new temporary file in the target's directory (named
// after the target with a unique suffix); Finish closes it (on POSIX giving it
// the target's current permission bits, or the default ones for a new file,
// and starting the write-back); Commit waits until it is on the device and
// renames it over the target (on Windows giving it the target's read-only
// attribute first). Until then the target is untouched, and an object
// destroyed without a successful Commit deletes its temporary file. A reader
// never sees a half-written target, and a crash leaves at most a stray
// temporary file beside it.
//
// Windows does not let a running program or a loaded library be replaced or
// deleted, only renamed: Commit then moves the target aside to
// "<target>.<pid>.<n>.<random>.old" and the new file into its place (putting
// the old one back if that fails), and the ".old" file stays until
// RemoveReplacedFiles (or RemoveStaleTemporaries) finds it unused.
//
// The rename replaces whatever file or symbolic link is at the target name:
// a link there is never written through, and its target's permission bits
// are not copied. Inside an installation directory, Open with a
// CInstallDirectory walks to the target's directory without following links.
//
// Failures return a C library error number (0 on success); nothing throws.
// Move-only; one thread at a time.
#pragma once

#include <cstddef>
#include <string>

#include "platform/NativeHandle.h"

namespace platform {

class CInstallDirectory;

// ".<pid>.<n>.<random>.tmp": the suffix of a new temporary name, unique in
// this process and unlikely in another (O_EXCL catches the rest).
std::string TemporarySuffix();
// Whether a file name (one component) carries that suffix and its pid is no
// running process, so the file is a leftover of a process that died.
bool IsTemporaryOfDeadProcess(const std::string& name);
// Whether a file name (one component) carries that suffix, whatever process
// made it: a name that is never one of the files being installed.
bool IsTemporaryName(const std::string& name);
// Removes what replacements left in the directory: temporary files of
// processes that died and, on Windows, the ".old" files of replaced programs
// and libraries that nothing uses any more (those of processes still running
// stay, as do files still in use). Returns how many went; failures are
// skipped. Meant for the start of a program that may have replaced itself,
// with the directory of its executable and libraries.
size_t RemoveReplacedFiles(const std::string& directory);

class CReplaceFile {
public:
    CReplaceFile() = default;
    ~CReplaceFile();
    CReplaceFile(CReplaceFile&& other) noexcept;
    CReplaceFile& operator=(CReplaceFile&& other) noexcept;
    CReplaceFile(const CReplaceFile&) = delete;
    CReplaceFile& operator=(const CReplaceFile&) = delete;

    // Creates the temporary file for target (the directory must exist).
    int Open(const std::string& target);
    // The same for a name inside an installation directory.
    int Open(const CInstallDirectory& directory, const std::string& name);
    // Appends bytes to the temporary file.
    int Write(const void* data, size_t size);
    // Closes the temporary file but does not rename it yet, so that many
    // files can be prepared before any of them replaces its target.
    int Finish();
    // Finishes if needed and, when durable, waits for the data to reach the
    // device.
    int Flush();
    // Flushes if needed, then renames the temporary file over the target.
    int Commit();
    // Deletes the temporary file (also done by the destructor).
    void Discard() noexcept;

    const std::string& Target() const noexcept { return m_Target; }
    // The temporary file's path (empty when there is none).
    std::string TempPath() const;

    // Whether the data is flushed to the device before the rename (default
    // true): a power loss then cannot leave an empty file in place of the
    // target.
    void SetDurable(bool durable) noexcept { m_bDurable = durable; }

private:
    int OpenIn(CNativeHandle dir, const std::string& leaf);

    std::string m_Target;    // as given, for messages
    std::string m_Leaf;      // last component of the target
    std::string m_TempLeaf;  // last component of the temporary file
    CNativeHandle m_Dir;     // the directory holding both
    CNativeHandle m_File;    // the temporary file while it is written
    bool m_bDurable = true;
    bool m_bFlushed = false;
};

}  // namespace platform
