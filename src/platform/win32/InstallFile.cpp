#include "platform/InstallFile.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/win32/Errors.h"
#include "platform/win32/RelativeFiles.h"

namespace platform {

using namespace win32;

namespace {
// Reads or writes are done in pieces a DWORD can count.
constexpr size_t cuMaxPiece = size_t(1) << 30;

OVERLAPPED At(uint64_t uOffset) {
    OVERLAPPED overlapped{};
    overlapped.Offset = DWORD(uOffset);
    overlapped.OffsetHigh = DWORD(uOffset >> 32);
    return overlapped;
}
}  // namespace

int CInstallFile::Size(uint64_t& uSize) const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(ToHandle(m_File.Get()), &size)) return LastErrno();
    uSize = uint64_t(size.QuadPart);
    return 0;
}

int CInstallFile::ReadAt(uint64_t uOffset, void* p, size_t n, size_t& uRead) const {
    uRead = 0;
    while (uRead < n) {
        OVERLAPPED overlapped = At(uOffset + uRead);
        DWORD got = 0;
        if (!::ReadFile(ToHandle(m_File.Get()), static_cast<char*>(p) + uRead, DWORD(std::min(n - uRead, cuMaxPiece)), &got,
                        &overlapped)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_HANDLE_EOF) break;
            return ErrnoFromWin32(error);
        }
        if (got == 0) break;
        uRead += got;
    }
    return 0;
}

int CInstallFile::WriteAt(uint64_t uOffset, const void* p, size_t n) {
    size_t uDone = 0;
    while (uDone < n) {
        OVERLAPPED overlapped = At(uOffset + uDone);
        DWORD put = 0;
        if (!::WriteFile(ToHandle(m_File.Get()), static_cast<const char*>(p) + uDone, DWORD(std::min(n - uDone, cuMaxPiece)),
                         &put, &overlapped))
            return LastErrno();
        if (put == 0) return EIO;
        uDone += put;
    }
    return 0;
}

int CInstallFile::Truncate(uint64_t uSize) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = LONGLONG(uSize);
    return ::SetFileInformationByHandle(ToHandle(m_File.Get()), FileEndOfFileInfo, &end, sizeof end) ? 0 : LastErrno();
}

int CInstallFile::Sync() { return ::FlushFileBuffers(ToHandle(m_File.Get())) ? 0 : LastErrno(); }

// Windows files have no execute permission: the read-only attribute is the
// whole mode.
uint32_t InstalledFileMode(bool bReadOnly, bool) noexcept { return bReadOnly ? 0444 : 0666; }

int CInstallFile::SetMode(bool bReadOnly, bool) { return SetReadOnlyAttribute(ToHandle(m_File.Get()), bReadOnly); }

// Windows has no call that starts the write-back of one file without
// waiting for it; the system's lazy writer does so within seconds anyway.
// Windows has no call that only starts the write-back, and the later flush of
// the whole volume needs administrator rights: each complete file is flushed
// here instead, so that what was installed is on the device either way.
void CInstallFile::StartWriteBack() noexcept {
    if (m_File.Valid()) ::FlushFileBuffers(ToHandle(m_File.Get()));
}

}  // namespace platform
