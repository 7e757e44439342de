// A regular file inside an installation directory, open for reading and
// writing at explicit offsets (a download that is written piece by piece and
// resumed later). CInstallDirectory::OpenFile makes one; the name is walked
// without following links, so the file is always a real file inside the root.
//
// Failures return a C library error number (0 on success); nothing throws.
// Move-only; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/NativeHandle.h"

namespace platform {

// The permission bits (POSIX form) an installed file gets from its two
// published properties. POSIX: exactly 0755 for a program and 0644 for
// anything else, without the write bits (0555, 0444) when read-only; never
// set-id, set-group-id or sticky. Windows has only the read-only attribute:
// 0444 when read-only, else 0666, whatever bExecutable says.
uint32_t InstalledFileMode(bool bReadOnly, bool bExecutable) noexcept;

class CInstallFile {
public:
    CInstallFile() = default;
    ~CInstallFile();
    CInstallFile(CInstallFile&& other) noexcept;
    CInstallFile& operator=(CInstallFile&& other) noexcept;
    CInstallFile(const CInstallFile&) = delete;
    CInstallFile& operator=(const CInstallFile&) = delete;

    bool IsOpen() const noexcept { return m_File.Valid(); }
    // The current size in bytes.
    int Size(uint64_t& uSize) const;
    // Reads up to n bytes at the offset; uRead < n only at the end of the file.
    int ReadAt(uint64_t uOffset, void* p, size_t n, size_t& uRead) const;
    // Writes all n bytes at the offset.
    int WriteAt(uint64_t uOffset, const void* p, size_t n);
    // Cuts or extends the file to the size.
    int Truncate(uint64_t uSize);
    // Waits until the data is on the device.
    int Sync();
    // Gives the file exactly InstalledFileMode(bReadOnly, bExecutable) (on
    // Windows: sets or clears the read-only attribute). Changes nothing when
    // the file already has it.
    int SetMode(bool bReadOnly, bool bExecutable);
    // Starts writing the data to the device without waiting, so that a later
    // sync of many files finds most of it written. Nothing fails. Windows has
    // no such call and its volume flush needs administrator rights, so there
    // the file is flushed here and waited for.
    void StartWriteBack() noexcept;
    int Close();

private:
    friend class CInstallDirectory;
    explicit CInstallFile(CNativeHandle file) noexcept : m_File(std::move(file)) {}

    CNativeHandle m_File;
};

}  // namespace platform
