/*
 * Windows backend of the portable file calls. Each call converts the UTF-8 path with Widen and
 * reports failure the way its interface does: through the thread's last Windows error, a C library
 * error number or an empty optional. POSIX modes map only to the read-only attribute. Creating
 * directories walks the path one component at a time, starting where RootLength says the
 * directories to create begin.
 */
#include "platform/FileSystem.h"

#include <io.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "core/Win32Error.h"
#include "platform/ReplaceFile.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handles.h"
#include "platform/win32/Utf.h"

namespace platform {

using namespace win32;

namespace {

// Both slashes count as separators, since Windows accepts either.
bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The length of the part of a path that names a drive or share rather than
// a directory to create: "C:", "C:\", "\", "\\server\share\", "\\?\C:\".
size_t RootLength(const std::wstring& path) {
    // Examples: C:\a gives 3, C:a gives 2, \a gives 1, a\b gives 0, \\?\C:\x gives 7 and
    // \\srv\sh\d gives 9.
    size_t start = 0;
    if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) && (path[2] == L'?' || path[2] == L'.') &&
        IsSeparator(path[3]))
        start = 4;
    else if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        size_t server = path.find_first_of(L"\\/", 2);
        // A server with no share after it counts as all root, so nothing is created.
        if (server == std::wstring::npos) return path.size();
        size_t share = path.find_first_of(L"\\/", server + 1);
        return share == std::wstring::npos ? path.size() : share + 1;
    }
    if (path.size() >= start + 2 && path[start + 1] == L':')
        return path.size() >= start + 3 && IsSeparator(path[start + 2]) ? start + 3 : start + 2;
    // A single leading separator is the root of the current drive; a relative path has no root.
    if (start == 0 && !path.empty() && IsSeparator(path[0])) return 1;
    return start;
}

// The attributes that SetFileAttributesW takes.
constexpr DWORD cuSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                       FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY |
                                       FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

std::optional<uint32_t> GetFileAttributes(const std::string& path) {
    const DWORD uAttributes = ::GetFileAttributesW(Widen(path).c_str());
    if (uAttributes == INVALID_FILE_ATTRIBUTES) {
        FailWithLastError();
        return std::nullopt;
    }
    return uAttributes;
}

bool SetFileAttributes(const std::string& path, uint32_t attributes) {
    // Bits outside the settable set are dropped. An empty result becomes FILE_ATTRIBUTE_NORMAL,
    // the value for a file with none of the others.
    DWORD uAttributes = attributes & cuSettableAttributes;
    if (uAttributes == 0) uAttributes = FILE_ATTRIBUTE_NORMAL;
    return ::SetFileAttributesW(Widen(path).c_str(), uAttributes) ? true : FailWithLastError();
}

bool FileExists(const std::string& path) {
    // Any failure, access denied included, counts as absent, and the last error is not recorded.
    return ::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsDirectory(const std::string& path) {
    const DWORD uAttributes = ::GetFileAttributesW(Widen(path).c_str());
    return uAttributes != INVALID_FILE_ATTRIBUTES && (uAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<uint64_t> FileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
        FailWithLastError();
        return std::nullopt;
    }
    // A directory has no size here and fails as ERROR_ACCESS_DENIED.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        common::SetLastWin32Error(ERROR_ACCESS_DENIED);
        return std::nullopt;
    }
    return (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<CFileStamp> FileStamp(const std::string& path) {
    // A link is opened itself; no access to the content is needed.
    CHandle file(::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.Valid() || !::GetFileInformationByHandle(file.Get(), &info)) {
        FailWithLastError();
        return std::nullopt;
    }
    CFileStamp stamp;
    // The 64-bit file index, put together from its two halves, serves as the identity.
    stamp.uId = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    const uint64_t uTicks = (uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    // FILETIME counts 100-nanosecond ticks since 1601, so 5 ticks become 500 ns; the epoch stays
    // 1601.
    stamp.i64ModifiedNs = int64_t(uTicks) * 100;
    return stamp;
}

bool DeleteFile(const std::string& path) {
    return ::DeleteFileW(Widen(path).c_str()) ? true : FailWithLastError();
}

bool CreateDirectories(const std::string& path) {
    const std::wstring wide = Widen(path);
    // For C:\a\b the root ends at 3, and then C:\a and C:\a\b are made in turn.
    for (size_t end = RootLength(wide); end < wide.size();) {
        end = wide.find_first_of(L"\\/", end + 1);
        if (end == std::wstring::npos) end = wide.size();
        const std::wstring part = wide.substr(0, end);
        if (IsSeparator(part.back())) continue;  // a doubled separator
        if (::CreateDirectoryW(part.c_str(), nullptr)) continue;
        // Exists already (or cannot be made, like a drive's root): fine if
        // it is a directory.
        const DWORD uError = ::GetLastError();
        const DWORD uAttributes = ::GetFileAttributesW(part.c_str());
        if (uAttributes != INVALID_FILE_ATTRIBUTES && (uAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        common::SetLastWin32Error(uError);
        return false;
    }
    return true;
}

// New directories take their permissions from their parent's inheritable
// access control entries; there are no permission bits to give them.
bool CreateDirectories(const std::string& path, uint32_t mode) { return CreateDirectories(path); }

// Only the owner's write bit has a counterpart: a file without it is made
// read-only. Directories are left as they are.
bool SetPermissions(const std::string& path, uint32_t mode) {
    const std::wstring wide = Widen(path);
    const DWORD uAttributes = ::GetFileAttributesW(wide.c_str());
    if (uAttributes == INVALID_FILE_ATTRIBUTES) return FailWithLastError();
    if (uAttributes & FILE_ATTRIBUTE_DIRECTORY) return true;
    // 0200 is the owner's write bit: with it READONLY is cleared, and without it READONLY is set.
    DWORD uWanted = (mode & 0200) != 0 ? (uAttributes & ~DWORD(FILE_ATTRIBUTE_READONLY))
                                       : (uAttributes | FILE_ATTRIBUTE_READONLY);
    uWanted &= cuSettableAttributes;
    // An unchanged result makes no call.
    if (uWanted == (uAttributes & cuSettableAttributes)) return true;
    return ::SetFileAttributesW(wide.c_str(), uWanted != 0 ? uWanted : FILE_ATTRIBUTE_NORMAL) ? true
                                                                                            : FailWithLastError();
}

bool RenameFile(const std::string& from, const std::string& to) {
    // Replaces an existing target and returns only once the move has reached the disk.
    return ::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? true
               : FailWithLastError();
}

// _waccess mode 6 asks for read and write access and mode 4 for read access; the result is 0, or
// else the errno that _waccess set.
int ReadWriteAccessError(const std::string& path) { return ::_waccess(Widen(path).c_str(), 6) == 0 ? 0 : errno; }

int ReadAccessError(const std::string& path) { return ::_waccess(Widen(path).c_str(), 4) == 0 ? 0 : errno; }

// Windows decides by access control lists that only an attempt reads
// correctly: a probe file is made and goes again when its handle closes.
bool CanCreateFilesIn(const std::string& directory) {
    if (!IsDirectory(directory)) return false;
    // The probe is hidden and temporary and is deleted when its handle closes. CREATE_NEW refuses
    // a name that already exists, so no file is overwritten.
    const std::wstring probe = Widen(directory) + L"\\.korvo-probe" + Widen(TemporarySuffix());
    CHandle file(::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    return file.Valid();
}

int SeekStream(std::FILE* pFile, uint64_t uOffset) {
    // An offset beyond the signed 64-bit range would turn negative, so it is refused as EOVERFLOW.
    if (uOffset > uint64_t(std::numeric_limits<int64_t>::max())) return EOVERFLOW;
    return ::_fseeki64(pFile, int64_t(uOffset), SEEK_SET) == 0 ? 0 : errno;
}

int StreamFileSize(std::FILE* pFile, uint64_t& uSize) {
    // Leaves the stream positioned at its end, so a caller that wants another position must seek
    // again.
    if (::_fseeki64(pFile, 0, SEEK_END) != 0) return errno;
    const int64_t end = ::_ftelli64(pFile);
    if (end < 0) return errno;
    uSize = uint64_t(end);
    return 0;
}

}  // namespace platform
