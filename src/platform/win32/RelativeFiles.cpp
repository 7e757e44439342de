#include "platform/win32/RelativeFiles.h"

#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/LocalName.h"
#include "platform/TemporaryNames.h"
#include "platform/win32/Utf.h"

namespace platform::win32 {

namespace {

constexpr NtStatus cNtAccessDenied = NtStatus(0xC0000022);
constexpr NtStatus cNtCannotDelete = NtStatus(0xC0000121);
constexpr NtStatus cNtNameCollision = NtStatus(0xC0000035);
constexpr NtStatus cNtNameInvalid = NtStatus(0xC0000033);

// Information classes newer than the headers of the oldest supported system.
constexpr int ciFileDispositionInformationEx = 64;
constexpr int ciFileRenameInformationEx = 65;
constexpr ULONG cuDispositionDelete = 0x1, cuDispositionPosixSemantics = 0x2, cuDispositionIgnoreReadOnly = 0x10;
constexpr ULONG cuRenameReplace = 0x1, cuRenamePosixSemantics = 0x2, cuRenameIgnoreReadOnly = 0x40;

using NtCreateFileFunction = NtStatus(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                              PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtSetInformationFileFunction = NtStatus(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, int);

NtStatus SetInformation(HANDLE handle, const void* pInfo, size_t size, int infoClass) {
    static const auto pSet = NtdllFunction<NtSetInformationFileFunction>("NtSetInformationFile");
    IO_STATUS_BLOCK io{};
    return pSet(handle, &io, const_cast<void*>(pInfo), ULONG(size), infoClass);
}

// A class that the system (older Windows, another file system, Wine) does
// not offer: the caller takes the older way.
bool IsUnsupported(NtStatus status) {
    switch (static_cast<ULONG>(status)) {
        case 0xC0000002u:  // STATUS_NOT_IMPLEMENTED
        case 0xC0000003u:  // STATUS_INVALID_INFO_CLASS
        case 0xC000000Du:  // STATUS_INVALID_PARAMETER
        case 0xC00000BBu:  // STATUS_NOT_SUPPORTED
            return true;
        default: return false;
    }
}

// FILE_RENAME_INFORMATION and its newer form, which holds flags where the
// older holds a BOOLEAN.
NtStatus Rename(HANDLE entry, HANDLE dir, const std::wstring& name, ULONG uFlags, int infoClass) {
    struct CRenameInformation {
        union {
            BOOLEAN bReplace;
            ULONG uFlags;
        };
        HANDLE hRoot;
        ULONG uNameLength;
        WCHAR name[1];
    };
    const size_t cuSize = offsetof(CRenameInformation, name) + (name.size() + 1) * sizeof(WCHAR);
    std::vector<ULONGLONG> buffer(cuSize / sizeof(ULONGLONG) + 1, 0);
    auto* pInfo = reinterpret_cast<CRenameInformation*>(buffer.data());
    if (infoClass == ciFileRenameInformationEx) pInfo->uFlags = uFlags;
    else pInfo->bReplace = (uFlags & cuRenameReplace) != 0;
    pInfo->hRoot = dir;
    pInfo->uNameLength = ULONG(name.size() * sizeof(WCHAR));
    std::memcpy(pInfo->name, name.data(), name.size() * sizeof(WCHAR));
    return SetInformation(entry, pInfo, std::max(cuSize, sizeof(CRenameInformation)), infoClass);
}

NtStatus RenameStatus(HANDLE entry, HANDLE dir, const std::wstring& name, bool bReplace) {
    return Rename(entry, dir, name, bReplace ? cuRenameReplace : 0, 10 /* FileRenameInformation */);
}

// The file an open handle is, for telling whether two opens reached one file.
bool FileIdOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    return ::GetFileInformationByHandle(handle, &info) != FALSE;
}

std::wstring FinalPath(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD n = ::GetFinalPathNameByHandleW(handle, path.data(), DWORD(path.size()), FILE_NAME_NORMALIZED);
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.assign(n + 1, L'\0');
    }
    return {};
}

// The handle's path below its volume, without the drive ("\dir\name").
std::wstring VolumePath(HANDLE handle) {
    std::vector<DWORD> buffer((sizeof(FILE_NAME_INFO) + 32768 * sizeof(WCHAR)) / sizeof(DWORD) + 1);
    auto* pInfo = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
    if (!::GetFileInformationByHandleEx(handle, FileNameInfo, pInfo, DWORD(buffer.size() * sizeof(DWORD)))) return {};
    return std::wstring(pInfo->FileName, pInfo->FileNameLength / sizeof(WCHAR));
}

}  // namespace

bool IsWine() noexcept {
    static const bool s_bWine = NtdllFunction<FARPROC>("wine_get_version") != nullptr;
    return s_bWine;
}

bool IsLink(DWORD uAttributes, DWORD uReparseTag) noexcept {
    return (uAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (uReparseTag == 0 || IsReparseTagNameSurrogate(uReparseTag));
}

int OpenRelative(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                 ULONG options, CHandle& out, bool* pbCreated) {
    static const auto pCreate = NtdllFunction<NtCreateFileFunction>("NtCreateFile");
    if (name.size() * sizeof(WCHAR) > 0xFFFE) return ErrnoFromNtStatus(cNtNameInvalid);
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.c_str());
    text.Length = text.MaximumLength = USHORT(name.size() * sizeof(WCHAR));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, dir, nullptr);
    auto open = [&](ULONG uDisposition, ULONG uReparse, CHandle& handle, IO_STATUS_BLOCK& io) {
        HANDLE raw = nullptr;
        NtStatus status = pCreate(&raw, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                  uDisposition, options | FILE_SYNCHRONOUS_IO_NONALERT | uReparse, nullptr, 0);
        if (status >= 0) handle.Reset(raw);
        return status;
    };
    IO_STATUS_BLOCK io{};
    CHandle handle;
    if (NtStatus status = open(disposition, FILE_OPEN_REPARSE_POINT, handle, io); status < 0)
        return ErrnoFromNtStatus(status);
    if (pbCreated != nullptr) *pbCreated = io.Information == FILE_CREATED;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    BY_HANDLE_FILE_INFORMATION before{}, after{};
    if (io.Information != FILE_CREATED &&
        ::GetFileInformationByHandleEx(handle.Get(), FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !IsLink(tag.FileAttributes, tag.ReparseTag)) {
        // A reparse point that is no link: open it through its filter, and
        // make sure that reached the same file (not a link put there since).
        if (!FileIdOf(handle.Get(), before)) return LastErrno();
        handle.Reset();
        CHandle through;
        if (NtStatus status = open(FILE_OPEN, 0, through, io); status < 0) return ErrnoFromNtStatus(status);
        if (!FileIdOf(through.Get(), after)) return LastErrno();
        if (before.dwVolumeSerialNumber != after.dwVolumeSerialNumber || before.nFileIndexHigh != after.nFileIndexHigh ||
            before.nFileIndexLow != after.nFileIndexLow)
            return ELOOP;
        handle = std::move(through);
    }
    out = std::move(handle);
    return 0;
}

ELink LinkOf(HANDLE dir, const std::wstring& name, HANDLE entry) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof tag) &&
        IsLink(tag.FileAttributes, tag.ReparseTag))
        return ELink::eReparsePoint;
    if (!IsWine()) return ELink::eNone;
    // Wine opens the target of a Unix link, and the handle's name is then the
    // target's: anything but the directory's name plus the name given is a
    // link (or cannot be told apart from one).
    std::wstring expected = FinalPath(dir);
    std::wstring actual = FinalPath(entry);
    // Wine gives no final path past about 260 characters (a long name
    // deep down): both sides are then taken as paths below the volume,
    // which Wine gives as the target's for a link it followed too.
    if (expected.empty() || actual.empty()) {
        expected = VolumePath(dir);
        actual = VolumePath(entry);
    }
    if (!name.empty() && !expected.empty() && expected.back() != L'\\') expected += L'\\';
    expected += name;
    if (actual.empty() || ::CompareStringOrdinal(expected.data(), int(expected.size()), actual.data(),
                                                 int(actual.size()), TRUE) != CSTR_EQUAL)
        return ELink::eFollowed;
    return ELink::eNone;
}

int QueryEntry(HANDLE entry, CEntryInfo& info) {
    FILE_STANDARD_INFO standard{};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(entry, FileStandardInfo, &standard, sizeof standard) ||
        !::GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof tag))
        return LastErrno();
    info.uAttributes = tag.FileAttributes;
    info.uSize = uint64_t(standard.EndOfFile.QuadPart);
    info.bDirectory = standard.Directory != FALSE;
    info.bDisk = ::GetFileType(entry) == FILE_TYPE_DISK;
    return 0;
}

int SetReadOnlyAttribute(HANDLE entry, bool bReadOnly) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(entry, FileBasicInfo, &basic, sizeof basic)) return LastErrno();
    DWORD uAttributes = bReadOnly ? (basic.FileAttributes | FILE_ATTRIBUTE_READONLY)
                                  : (basic.FileAttributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    if (uAttributes == basic.FileAttributes) return 0;
    // Zero times mean "leave unchanged"; attributes 0 would too.
    FILE_BASIC_INFO change{};
    change.FileAttributes = uAttributes != 0 ? uAttributes : FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(entry, FileBasicInfo, &change, sizeof change)) return LastErrno();
    return 0;
}

int OpenForDelete(HANDLE dir, const std::wstring& name, CHandle& out) {
    int error = OpenRelative(dir, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, cuShareAll, FILE_OPEN,
                             0, out);
    if (error == EACCES) error = OpenRelative(dir, name, DELETE | FILE_READ_ATTRIBUTES, cuShareAll, FILE_OPEN, 0, out);
    return error;
}

int RenameRelative(HANDLE entry, HANDLE dir, const std::wstring& name, bool bReplace) {
    NtStatus status = RenameStatus(entry, dir, name, bReplace);
    return status < 0 ? ErrnoFromNtStatus(status) : 0;
}

int RenameAside(HANDLE entry, HANDLE dir, const std::wstring& name, const char* tail, std::wstring& newName) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Shortened when need be: the name set aside fits wherever the
        // name itself does.
        std::wstring candidate = Widen(NameWithSuffix(Narrow(name), detail::UniqueSuffix(tail)));
        NtStatus status = RenameStatus(entry, dir, candidate, false);
        if (status >= 0) {
            newName = std::move(candidate);
            return 0;
        }
        if (status != cNtNameCollision) return ErrnoFromNtStatus(status);
    }
    return EEXIST;
}

int DeleteOpened(HANDLE entry) {
    // Where the system offers it, the name goes at once even while others
    // hold the file open, and a read-only file goes as well.
    const ULONG uFlags = cuDispositionDelete | cuDispositionPosixSemantics | cuDispositionIgnoreReadOnly;
    if (SetInformation(entry, &uFlags, sizeof uFlags, ciFileDispositionInformationEx) >= 0) return 0;
    CEntryInfo info;
    const bool bCleared = QueryEntry(entry, info) == 0 && (info.uAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
                          SetReadOnlyAttribute(entry, false) == 0;
    const BOOLEAN bDelete = TRUE;
    NtStatus status = SetInformation(entry, &bDelete, sizeof bDelete, 13 /* FileDispositionInformation */);
    if (status >= 0) return 0;
    if (bCleared) SetReadOnlyAttribute(entry, true);
    return ErrnoFromNtStatus(status);
}

int ReplaceWith(HANDLE entry, HANDLE dir, const std::wstring& name) {
    NtStatus status = Rename(entry, dir, name, cuRenameReplace | cuRenamePosixSemantics | cuRenameIgnoreReadOnly,
                             ciFileRenameInformationEx);
    if (IsUnsupported(status)) status = RenameStatus(entry, dir, name, true);
    if (status >= 0) return 0;
    if (status != cNtAccessDenied && status != cNtCannotDelete) return ErrnoFromNtStatus(status);

    // Windows lets a running program or a loaded library (and a read-only
    // file) be renamed, though not replaced: move it aside, then put the
    // entry in its place.
    CHandle old;
    if (OpenForDelete(dir, name, old) != 0) return ErrnoFromNtStatus(status);
    const ELink link = LinkOf(dir, name, old.Get());
    CEntryInfo info;
    if (QueryEntry(old.Get(), info) != 0 || link == ELink::eFollowed) return ErrnoFromNtStatus(status);
    if (info.bDirectory && link == ELink::eNone) return EISDIR;
    std::wstring aside;
    if (RenameAside(old.Get(), dir, name, ".old", aside) != 0) return ErrnoFromNtStatus(status);
    NtStatus moved = RenameStatus(entry, dir, name, false);
    if (moved < 0) {
        RenameStatus(old.Get(), dir, name, false);
        return ErrnoFromNtStatus(moved);
    }
    // Gone now unless something still runs or maps it.
    DeleteOpened(old.Get());
    return 0;
}

int ListDirectory(HANDLE dir, std::vector<CListedEntry>& entries) {
    entries.clear();
    std::vector<ULONGLONG> buffer(64 * 1024 / sizeof(ULONGLONG));
    for (bool bFirst = true;; bFirst = false) {
        if (!::GetFileInformationByHandleEx(dir, bFirst ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                            buffer.data(), DWORD(buffer.size() * sizeof(ULONGLONG)))) {
            DWORD error = ::GetLastError();
            return error == ERROR_NO_MORE_FILES ? 0 : ErrnoFromWin32(error);
        }
        const char* p = reinterpret_cast<const char*>(buffer.data());
        for (;;) {
            const auto* pInfo = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(p);
            std::wstring name(pInfo->FileName, pInfo->FileNameLength / sizeof(WCHAR));
            // For a reparse point, EaSize holds its tag.
            if (name != L"." && name != L"..")
                entries.push_back({std::move(name), pInfo->FileAttributes,
                                   (pInfo->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? DWORD(pInfo->EaSize) : 0});
            if (pInfo->NextEntryOffset == 0) break;
            p += pInfo->NextEntryOffset;
        }
    }
}

}  // namespace platform::win32
