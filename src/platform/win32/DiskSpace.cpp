#include "platform/DiskSpace.h"

#include "core/Win32Error.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handles.h"
#include "platform/win32/Utf.h"

namespace platform {

using namespace win32;

namespace {
// The path itself, opened for its attributes (a directory too), following
// links as the path does.
CHandle OpenForAttributes(const std::string& path) {
    return CHandle(::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}
}  // namespace

std::optional<CFileSystemSpace> GetFileSystemSpace(const std::string& path) {
    CHandle entry = OpenForAttributes(path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!entry.Valid() || !::GetFileInformationByHandle(entry.Get(), &info)) {
        FailWithLastError();
        return std::nullopt;
    }
    // GetDiskFreeSpaceEx wants a directory: a file's own one will do.
    std::wstring directory = Widen(path);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        size_t slash = directory.find_last_of(L"/\\");
        directory = slash == std::wstring::npos ? L"." : directory.substr(0, slash + 1);
    }
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(directory.c_str(), &available, nullptr, nullptr)) {
        FailWithLastError();
        return std::nullopt;
    }
    CFileSystemSpace space;
    // What this user may still use (quotas included).
    space.u64FreeBytes = available.QuadPart;
    // The volume serial number names the file system.
    space.u64FileSystemId = info.dwVolumeSerialNumber;
    return space;
}

bool SyncFileSystem(const std::string& path) {
    CHandle entry = OpenForAttributes(path);
    if (!entry.Valid()) return FailWithLastError();
    // Flushing a whole volume needs administrator rights. Without them there
    // is nothing more to do here: the files that must be durable were
    // flushed one by one when written, and the rest reach the disk through
    // the system's lazy writer.
    wchar_t volumePath[MAX_PATH + 1];
    wchar_t volumeName[64];
    if (!::GetVolumePathNameW(Widen(path).c_str(), volumePath, MAX_PATH + 1) ||
        !::GetVolumeNameForVolumeMountPointW(volumePath, volumeName, 64))
        return true;
    std::wstring device = volumeName;
    if (!device.empty() && device.back() == L'\\') device.pop_back();  // the volume, not its root directory
    CHandle volume(::CreateFileW(device.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
    if (!volume.Valid() || ::FlushFileBuffers(volume.Get())) return true;
    // A volume that cannot be flushed (Wine has no such call) is no failure.
    const DWORD uError = ::GetLastError();
    if (uError == ERROR_INVALID_FUNCTION || uError == ERROR_NOT_SUPPORTED || uError == ERROR_ACCESS_DENIED) return true;
    common::SetLastWin32Error(uError);
    return false;
}

}  // namespace platform
