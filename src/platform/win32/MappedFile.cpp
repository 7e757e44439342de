#include "platform/MappedFile.h"

#include <cerrno>
#include <limits>
#include <utility>

#include "core/Win32Error.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/ReplaceFile.h"
#include "platform/win32/Errors.h"
#include "platform/win32/RelativeFiles.h"
#include "platform/win32/Utf.h"

namespace platform {

using namespace win32;

namespace {
bool Fail(uint32_t code) noexcept {
    common::SetLastWin32Error(code);
    return false;
}

// The directory part of a path ("." for none) and the last component.
void SplitPath(const std::string& path, std::string& directory, std::string& leaf) {
    size_t slash = path.find_last_of("/\\");
    directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    leaf = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes the temporary files that creations of this name left when their
// process died; those of live processes stay.
void RemoveStaleTemporaryFiles(HANDLE dir, const std::string& leaf) noexcept {
    std::vector<CListedEntry> entries;
    CHandle listing;
    if (OpenRelative(dir, L"", cuDirectoryAccess, cuShareAll, FILE_OPEN, FILE_DIRECTORY_FILE, listing) != 0 ||
        ListDirectory(listing.Get(), entries) != 0)
        return;
    const std::string prefix = leaf + ".";
    for (const CListedEntry& entry : entries) {
        const std::string name = Narrow(entry.name);
        if (name.compare(0, prefix.size(), prefix) != 0 || !IsTemporaryOfDeadProcess(name)) continue;
        CHandle file;
        if (OpenForDelete(dir, entry.name, file) == 0 && LinkOf(dir, entry.name, file.Get()) == ELink::eNone)
            DeleteOpened(file.Get());
    }
}

bool SetLength(HANDLE file, uint64_t uLength) {
    LARGE_INTEGER position{};
    position.QuadPart = LONGLONG(uLength);
    return ::SetFilePointerEx(file, position, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
}
}  // namespace

bool CMappedFile::OpenExisting(const std::string& path, EAccess access) {
    Close();
    m_iTypeError = 0;
    const std::wstring wide = Widen(path);
    const DWORD uAccess = access == eReadWrite ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    // Share mode 0: a second open of the file, from any process, fails with
    // ERROR_SHARING_VIOLATION while this handle is open. For writing, the
    // name itself is opened, not what a link there points to.
    auto open = [&](DWORD uFlags) {
        return CHandle(::CreateFileW(wide.c_str(), uAccess, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | uFlags,
                                     nullptr));
    };
    // A read-only open, which writes nothing, may go through a link.
    CHandle file = open(access == eReadWrite ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    if (!file.Valid()) {
        // A missing directory on the way means the file does not exist.
        const DWORD error = ::GetLastError();
        const DWORD uAttributes = ::GetFileAttributesW(wide.c_str());
        if (error == ERROR_ACCESS_DENIED && uAttributes != INVALID_FILE_ATTRIBUTES &&
            (uAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            m_iTypeError = EISDIR;
        return Fail(error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error);
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(file.Get(), FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (IsLink(tag.FileAttributes, tag.ReparseTag)) {
            m_iTypeError = ELOOP;
            return Fail(ERROR_ACCESS_DENIED);
        }
        // A reparse point that is no link (a cloud placeholder, a
        // deduplicated file) is opened through its filter.
        file.Reset();
        file = open(0);
        if (!file.Valid()) return Fail(::GetLastError());
    }
    if (::GetFileType(file.Get()) != FILE_TYPE_DISK) {
        m_iTypeError = ciNotARegularFile;
        return Fail(ERROR_ACCESS_DENIED);
    }
    m_File.Reset(FromHandle(file.Release()));
    m_Access = access;
    return true;
}

bool CMappedFile::CreateNew(const std::string& path, const void* pInitial, size_t uInitialSize) {
    Close();
    m_iTypeError = 0;
    // The file appears whole or not at all: the first bytes go to a temporary
    // file beside it, reach the device, and the open temporary file is then
    // renamed to the real name (which fails when the name exists). The
    // handle stays open throughout, so the file is held exclusively from the
    // moment it has its name.
    std::string directory, leaf;
    SplitPath(path, directory, leaf);
    CHandle dir(::CreateFileW(Widen(directory).c_str(), cuDirectoryAccess | SYNCHRONIZE, cuShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir.Valid()) return FailWithLastError();
    RemoveStaleTemporaryFiles(dir.Get(), leaf);
    CHandle file;
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt)
        error = OpenRelative(dir.Get(), Widen(leaf + TemporarySuffix()), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                             FILE_CREATE, FILE_NON_DIRECTORY_FILE, file);
    if (error != 0) return Fail(Win32ErrorFromErrno(error));
    const auto* p = static_cast<const uint8_t*>(pInitial);
    bool bOk = true;
    for (size_t done = 0; done < uInitialSize && bOk;) {
        DWORD put = 0;
        const size_t uPiece = uInitialSize - done < (size_t(1) << 30) ? uInitialSize - done : size_t(1) << 30;
        bOk = ::WriteFile(file.Get(), p + done, DWORD(uPiece), &put, nullptr) && put != 0;
        if (bOk) done += put;
        else if (::GetLastError() == ERROR_SUCCESS) ::SetLastError(ERROR_DISK_FULL);
    }
    bOk = bOk && ::FlushFileBuffers(file.Get());
    DWORD uError = bOk ? ERROR_SUCCESS : ::GetLastError();
    if (bOk) {
        // A taken name: STATUS_OBJECT_NAME_COLLISION, reported as 183.
        error = RenameRelative(file.Get(), dir.Get(), Widen(leaf), false);
        if (error != 0) uError = error == EEXIST ? ERROR_ALREADY_EXISTS : Win32ErrorFromErrno(error);
    }
    if (uError != ERROR_SUCCESS) {
        DeleteOpened(file.Get());
        return Fail(uError);
    }
    m_File.Reset(FromHandle(file.Release()));
    m_Access = eReadWrite;
    return true;
}

bool CMappedFile::GetSize(uint64_t* puSize) {
    if (!m_File.Valid()) return Fail(common::cuErrorInvalidHandle);
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(ToHandle(m_File.Get()), &size)) return FailWithLastError();
    *puSize = uint64_t(size.QuadPart);
    return true;
}

bool CMappedFile::ReadAt(uint64_t uOffset, void* pBuffer, uint32_t uLength, uint32_t* puRead) {
    *puRead = 0;
    if (!m_File.Valid()) return Fail(common::cuErrorInvalidHandle);
    auto* p = static_cast<uint8_t*>(pBuffer);
    while (*puRead < uLength) {
        OVERLAPPED overlapped{};
        overlapped.Offset = DWORD(uOffset + *puRead);
        overlapped.OffsetHigh = DWORD((uOffset + *puRead) >> 32);
        DWORD got = 0;
        if (!::ReadFile(ToHandle(m_File.Get()), p + *puRead, uLength - *puRead, &got, &overlapped)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            return FailWithLastError();
        }
        if (got == 0) break;
        *puRead += got;
    }
    return true;
}

bool CMappedFile::Map(uint64_t uLength) {
    Unmap();
    if (!m_File.Valid()) return Fail(common::cuErrorInvalidHandle);
    if (uLength == 0 || uLength > uint64_t(std::numeric_limits<size_t>::max()))
        return Fail(common::cuErrorInvalidParameter);
    uint64_t uFileSize = 0;
    if (!GetSize(&uFileSize)) return false;
    DWORD uProtect = PAGE_READWRITE, uViewAccess = FILE_MAP_WRITE;
    if (m_Access == eReadWrite) {
        // A view cannot reach past the end of the file, so the file takes
        // the view's length (Truncate cuts it back).
        if (uFileSize < uLength && !Truncate(uLength)) return false;
    } else {
        if (uLength > uFileSize) return Fail(common::cuErrorInvalidParameter);
        // Copy-on-write: the file is never written.
        uProtect = PAGE_WRITECOPY;
        uViewAccess = FILE_MAP_COPY;
    }
    // The view keeps the mapping object alive; its handle is not needed.
    CHandle mapping(::CreateFileMappingW(ToHandle(m_File.Get()), nullptr, uProtect, DWORD(uLength >> 32), DWORD(uLength),
                                         nullptr));
    if (!mapping.Valid()) return FailWithLastError();
    void* pView = ::MapViewOfFile(mapping.Get(), uViewAccess, 0, 0, size_t(uLength));
    if (pView == nullptr) return FailWithLastError();
    m_pView = static_cast<uint8_t*>(pView);
    m_uViewLength = uLength;
    return true;
}

bool CMappedFile::Flush() {
    if (m_pView == nullptr || m_Access != eReadWrite) return true;
    // Starts writing the changed pages without waiting for the disk; other
    // processes see the changes already through the shared cache.
    if (!::FlushViewOfFile(m_pView, size_t(m_uViewLength))) return FailWithLastError();
    return true;
}

void CMappedFile::Unmap() noexcept {
    if (m_pView != nullptr) ::UnmapViewOfFile(m_pView);
    m_pView = nullptr;
    m_uViewLength = 0;
}

bool CMappedFile::Truncate(uint64_t uLength) {
    if (!m_File.Valid()) return Fail(common::cuErrorInvalidHandle);
    if (m_Access != eReadWrite) return Fail(common::cuErrorAccessDenied);
    if (uLength > uint64_t(std::numeric_limits<LONGLONG>::max())) return Fail(common::cuErrorInvalidParameter);
    // Growing allocates the clusters at once: a full disk fails here with
    // ERROR_DISK_FULL, not at a later write through a view.
    if (!SetLength(ToHandle(m_File.Get()), uLength)) return FailWithLastError();
    return true;
}

}  // namespace platform
