// Private to the Windows backend: files named relative to an open directory
// handle (NtCreateFile with a root directory), so that a walk from an
// installation root never resolves a path again, and the operations that
// CInstallDirectory and CReplaceFile build on them. Functions returning int
// give 0 or a C library error number.
//
// Links are the reparse points that stand for another name (symbolic links,
// junctions: name surrogates). Every open uses FILE_OPEN_REPARSE_POINT, so a
// link at the name is opened itself, never followed; a reparse point of
// another kind (a cloud-file placeholder, a deduplicated file) is opened
// again through its filter, so that its data reads and writes as usual.
// Wine shows Unix symbolic links as
// the files they point at and acts on the target through such a handle
// (a delete or rename reaches the target); LinkOf finds those too, and the
// callers refuse to change them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/Errors.h"
#include "platform/win32/Handles.h"

namespace platform::win32 {

// Access for walking through a directory and listing it.
inline constexpr ACCESS_MASK cuDirectoryAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
// Sharing that lets others read and write but not rename or delete.
inline constexpr ULONG cuShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
inline constexpr ULONG cuShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether this process runs under Wine.
bool IsWine() noexcept;

// Whether attributes and a reparse tag make a link. A reparse point without
// a tag (Wine lists directory links so) counts as one.
bool IsLink(DWORD uAttributes, DWORD uReparseTag) noexcept;

// Opens name (one component; "" reopens dir itself) below dir for
// synchronous I/O, without following a link at the name.
// disposition is FILE_OPEN, FILE_CREATE, ...; options FILE_DIRECTORY_FILE,
// FILE_NON_DIRECTORY_FILE, ... *pbCreated tells whether the file was made.
int OpenRelative(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                 ULONG options, CHandle& out, bool* pbCreated = nullptr);

// What an open entry is, as far as links go: a reparse point opened itself,
// or a link that Wine followed on the open (see above).
enum class ELink { eNone, eReparsePoint, eFollowed };
ELink LinkOf(HANDLE dir, const std::wstring& name, HANDLE entry);

struct CEntryInfo {
    DWORD uAttributes = 0;
    uint64_t uSize = 0;
    bool bDirectory = false;
    bool bDisk = true;  // a file on a disk, not a device or pipe
};
int QueryEntry(HANDLE entry, CEntryInfo& info);

// Sets or clears FILE_ATTRIBUTE_READONLY (needs FILE_WRITE_ATTRIBUTES);
// nothing happens when it already agrees.
int SetReadOnlyAttribute(HANDLE entry, bool bReadOnly);

// Opens name below dir for removal or renaming, with write access to its
// attributes (to clear read-only) where allowed.
int OpenForDelete(HANDLE dir, const std::wstring& name, CHandle& out);

// Renames the open entry (DELETE access) to name in dir.
int RenameRelative(HANDLE entry, HANDLE dir, const std::wstring& name, bool bReplace);
// Renames the open entry to "<name><suffix>" in dir, with a new unique suffix
// (see TemporaryNames.h) until the name is free; newName receives the name.
int RenameAside(HANDLE entry, HANDLE dir, const std::wstring& name, const char* tail, std::wstring& newName);
// Deletes the open entry (DELETE and FILE_READ_ATTRIBUTES access; with
// FILE_WRITE_ATTRIBUTES a read-only file goes too). A link goes itself.
int DeleteOpened(HANDLE entry);

// Moves the open entry over name in dir, replacing a file or link there.
// When Windows refuses because the file there is a running program or a
// loaded library (they may be renamed but not replaced or deleted), that file
// is moved aside first to "<name>.<pid>.<n>.<random>.old" in dir, deleted if
// nothing uses it any more, and put back if the move fails; a file still in
// use stays under the ".old" name until RemoveStaleTemporaries finds it free.
int ReplaceWith(HANDLE entry, HANDLE dir, const std::wstring& name);

struct CListedEntry {
    std::wstring name;
    DWORD uAttributes = 0;
    DWORD uReparseTag = 0;
};
// The entries of a directory (opened with FILE_LIST_DIRECTORY), without "."
// and "..".
int ListDirectory(HANDLE dir, std::vector<CListedEntry>& entries);

}  // namespace platform::win32
