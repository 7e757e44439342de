/*
 * Wraps an open descriptor of an installed file with positional reads and writes, size,
 * truncation, sync and mode changes. pread and pwrite leave the descriptor's file offset alone, so
 * the calls need no order among themselves. Each method returns 0 or an errno value.
 * InstalledFileMode supplies the bits that both CInstallFile::SetMode and
 * CInstallDirectory::SetMode apply.
 */
#include "platform/InstallFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/posix/Descriptor.h"

namespace platform {

using posix::Fd;

int CInstallFile::Size(uint64_t& uSize) const {
    struct stat st {};
    if (::fstat(Fd(m_File.Get()), &st) != 0) return errno;
    uSize = uint64_t(st.st_size);
    return 0;
}

int CInstallFile::ReadAt(uint64_t uOffset, void* p, size_t n, size_t& uRead) const {
    uRead = 0;
    while (uRead < n) {
        // Interrupted reads are retried. Reaching the end of file stops early, so uRead can be
        // less than n while the result is 0.
        const ssize_t got = ::pread(Fd(m_File.Get()), static_cast<char*>(p) + uRead, n - uRead, off_t(uOffset + uRead));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) break;
        uRead += size_t(got);
    }
    return 0;
}

int CInstallFile::WriteAt(uint64_t uOffset, const void* p, size_t n) {
    size_t uDone = 0;
    while (uDone < n) {
        const ssize_t put = ::pwrite(Fd(m_File.Get()), static_cast<const char*>(p) + uDone, n - uDone, off_t(uOffset + uDone));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        // A write that stores nothing is reported as EIO instead of looping forever.
        if (put == 0) return EIO;
        uDone += size_t(put);
    }
    return 0;
}

int CInstallFile::Truncate(uint64_t uSize) { return ::ftruncate(Fd(m_File.Get()), off_t(uSize)) == 0 ? 0 : errno; }

int CInstallFile::Sync() { return ::fsync(Fd(m_File.Get())) == 0 ? 0 : errno; }

uint32_t InstalledFileMode(bool bReadOnly, bool bExecutable) noexcept {
    const uint32_t uMode = bExecutable ? 0755 : 0644;
    // Read-only drops every write bit: (true, true) gives 0555 and (true, false) gives 0444.
    return bReadOnly ? uMode & ~uint32_t(0222) : uMode;
}

int CInstallFile::SetMode(bool bReadOnly, bool bExecutable) {
    struct stat st {};
    if (::fstat(Fd(m_File.Get()), &st) != 0) return errno;
    const mode_t wanted = mode_t(InstalledFileMode(bReadOnly, bExecutable));
    // fchmod runs only when the bits differ.
    if ((st.st_mode & 07777) != wanted && ::fchmod(Fd(m_File.Get()), wanted) != 0) return errno;
    return 0;
}

void CInstallFile::StartWriteBack() noexcept {
    // Offset 0 with length 0 covers the whole file. The write-out only starts and is not waited
    // for, the result is ignored, and nothing happens without a valid descriptor.
    if (m_File.Valid()) ::sync_file_range(Fd(m_File.Get()), 0, 0, SYNC_FILE_RANGE_WRITE);
}

}  // namespace platform
