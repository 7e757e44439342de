// An exclusively opened file and a shared view of it that may be larger than
// the file (stands in for CreateFile with share mode 0, CreateFileMapping and
// MapViewOfFile).
//
// Only a regular file is opened, and a read-write open never goes through a
// symbolic link at the last component of the path (links on the way to it
// are followed): a write through a link would change a file its caller never
// named. A read-only open, which writes nothing, follows such a link. A FIFO
// or device is refused without waiting on it.
//
// Exclusive: while one CMappedFile holds a file open, a second open of the
// same file, from this process or another, fails with the last error
// "sharing violation" (32). On Windows that is the share mode 0 of the open;
// on POSIX flock(LOCK_EX) on the descriptor, which covers other descriptors
// of the same process. Either goes with the holder's death. Handles are not
// inherited by child processes.
//
// Views: a read-write view is shared with the file; when it is longer than
// the file, the file is first extended with zero bytes to the view's length
// (a view must not reach past the end of the file), and Truncate cuts it
// back. Extending reserves the disk blocks (posix_fallocate; on Windows the
// new end of the file does), so a full disk fails the extension instead of
// a later write through the view. A read-only view is private and
// copy-on-write: the file is never written, and changes made through the
// view stay in this process's memory.
//
// Failures return false and set the thread's Windows-style last error
// (core/Win32Error.h). Move-only; the destructor unmaps and closes.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/NativeHandle.h"

namespace platform {

class CMappedFile {
public:
    enum EAccess { eReadOnly, eReadWrite };

    CMappedFile() noexcept = default;
    ~CMappedFile();
    CMappedFile(CMappedFile&& other) noexcept;
    CMappedFile& operator=(CMappedFile&& other) noexcept;
    CMappedFile(const CMappedFile&) = delete;
    CMappedFile& operator=(const CMappedFile&) = delete;

    // Opens an existing file exclusively (last error 2 when it does not
    // exist, 32 when another holder has it open, 5 when the name is no
    // regular file: see TypeError).
    bool OpenExisting(const std::string& path, EAccess access);
    // After OpenExisting or CreateNew failed because of what is at the name:
    // ELOOP for a symbolic link, EISDIR for a directory, ciNotARegularFile
    // (FileSystem.h) for anything else that is no regular file; 0 after any
    // other failure or success.
    int TypeError() const noexcept { return m_iTypeError; }
    // Creates a new file holding the initial bytes and opens it for reading
    // and writing, exclusively (last error 183 when it already exists). The
    // file appears under its name only once complete and on the device, so a
    // crash or a full disk never leaves a partly made file there.
    bool CreateNew(const std::string& path, const void* pInitial, size_t uInitialSize);

    bool IsOpen() const noexcept { return m_File.Valid(); }
    EAccess Access() const noexcept { return m_Access; }
    // Current length of the file.
    bool GetSize(uint64_t* puSize);
    // Reads up to uLength bytes at uOffset; *puRead receives the count.
    bool ReadAt(uint64_t uOffset, void* pBuffer, uint32_t uLength, uint32_t* puRead);

    // Maps uLength bytes (at least 1) from the start of the file; read-write
    // views extend the file to uLength first. Replaces any current view.
    bool Map(uint64_t uLength);
    uint8_t* Data() const noexcept { return m_pView; }
    uint64_t MappedLength() const noexcept { return m_uViewLength; }
    // Writes the changed pages of a read-write view to the file and waits.
    bool Flush();
    void Unmap() noexcept;
    // Sets the file's length (read-write files only).
    bool Truncate(uint64_t uLength);
    // Unmaps and closes, releasing the exclusion.
    void Close() noexcept;

private:
    CNativeHandle m_File;
    int m_iTypeError = 0;
    EAccess m_Access = eReadOnly;
    uint8_t* m_pView = nullptr;
    uint64_t m_uViewLength = 0;
};

}  // namespace platform
