// The system calls of CReplaceFile on Windows (see ReplaceFileBackend.h).
#include "platform/ReplaceFileBackend.h"

#include <cerrno>

#include "platform/win32/RelativeFiles.h"
#include "platform/win32/Utf.h"

namespace platform::detail {

using namespace win32;

const char* PathSeparators() noexcept { return "/\\"; }

// Splits at the last slash or backslash and keeps it in the directory part, so "/a" opens "/"
// rather than an empty path; with no separator "." is opened and the whole target is the leaf;
// FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a directory.
int OpenTargetDirectory(const std::string& target, CNativeHandle& dir, std::string& leaf) {
    size_t slash = target.find_last_of("/\\");
    std::string directory = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    CHandle opened(::CreateFileW(Widen(directory).c_str(), cuDirectoryAccess | SYNCHRONIZE, cuShareAll, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!opened.Valid()) return LastErrno();
    // dir is changed only on success.
    dir.Reset(FromHandle(opened.Release()));
    leaf = slash == std::string::npos ? target : target.substr(slash + 1);
    return 0;
}

// A colon in a Windows name selects a drive or a named data stream, not a plain file, so such a
// leaf is refused.
bool IsRefusedLeaf(const std::string& leaf) noexcept { return leaf.find(':') != std::string::npos; }

int CreateTemporaryFile(NativeHandle dir, const std::string& name, CNativeHandle& file) {
    CHandle created;
    // FILE_CREATE fails when the name exists, so an existing file is never reused; without
    // FILE_SHARE_WRITE no other writer can open it meanwhile.
    int error = OpenRelative(ToHandle(dir), Widen(name), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, created);
    if (error == 0) file.Reset(FromHandle(created.Release()));
    return error;
}

int WriteSome(NativeHandle file, const char* p, size_t size, size_t& written) {
    DWORD put = 0;
    // At most 1 GiB per call so the length fits a DWORD; a 3 GiB request writes 1 GiB and the
    // caller goes on from written.
    if (!::WriteFile(ToHandle(file), p, DWORD(size < (1u << 30) ? size : (1u << 30)), &put, nullptr))
        return LastErrno();
    // Zero bytes is an error, so a caller looping on written cannot spin forever.
    if (put == 0) return EIO;
    written = put;
    return 0;
}

// The target's read-only attribute is taken over in RenameOverTarget: a
// read-only file could not be opened again for the flush.
int PrepareTemporaryFile(NativeHandle, const std::string&, NativeHandle, bool) { return 0; }

int FlushTemporaryFile(NativeHandle dir, const std::string& tempLeaf) {
    CHandle file;
    if (int error = OpenRelative(ToHandle(dir), Widen(tempLeaf), GENERIC_WRITE, cuShareAll, FILE_OPEN,
                                 FILE_NON_DIRECTORY_FILE, file);
        error != 0)
        return error;
    return ::FlushFileBuffers(file.Get()) ? 0 : LastErrno();
}

int RenameOverTarget(NativeHandle dirHandle, const std::string& tempLeaf, const std::string& targetLeaf) {
    const HANDLE dir = ToHandle(dirHandle);
    const std::wstring leaf = Widen(targetLeaf);
    CHandle temp;
    // DELETE for the rename, FILE_WRITE_ATTRIBUTES to take over read-only.
    if (int error = OpenRelative(dir, Widen(tempLeaf), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                 cuShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE, temp);
        error != 0)
        return error;
    // An existing target file keeps its read-only state; a link at the target
    // is looked at, not followed.
    CHandle target;
    CEntryInfo info;
    // Options 0 open a file or directory alike; a missing target or any failed step only skips
    // copying read-only.
    if (OpenRelative(dir, leaf, FILE_READ_ATTRIBUTES, cuShareAll, FILE_OPEN, 0, target) == 0 &&
        LinkOf(dir, leaf, target.Get()) == ELink::eNone && QueryEntry(target.Get(), info) == 0 && !info.bDirectory &&
        (info.uAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        if (int error = SetReadOnlyAttribute(temp.Get(), true); error != 0) return error;
    }
    // Closed before the replace, so this process holds no handle on the name being replaced.
    target.Reset();
    return ReplaceWith(temp.Get(), dir, leaf);
}

void DeleteTemporaryFile(NativeHandle dir, const std::string& tempLeaf) noexcept {
    CHandle temp;
    // Failures are ignored: this only cleans up.
    if (OpenForDelete(ToHandle(dir), Widen(tempLeaf), temp) == 0) DeleteOpened(temp.Get());
}

}  // namespace platform::detail
