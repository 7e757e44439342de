#include "platform/InstallDirectory.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <utility>

#include "core/RelativeName.h"
#include "core/Win32Error.h"
#include "platform/FileSystem.h"
#include "platform/InstallDirectoryBackend.h"
#include "platform/LastError.h"
#include "platform/win32/RelativeFiles.h"
#include "platform/win32/Utf.h"

namespace platform {

using namespace win32;

namespace {

// Splits a name in the normal form (see the header) into its components;
// false for anything else. A component must also hold no ':' (which names a
// stream of a file) and not end in '.' or ' ' (which Windows paths drop, so
// that two names would reach one file). An empty name is allowed only where
// it means the root.
bool SplitName(const std::string& name, std::vector<std::string>& components) {
    components.clear();
    if (name.empty()) return true;
    std::string normalised;
    std::vector<std::string> parts;
    if (!common::NormaliseRelativeName(name, normalised, &parts).empty() || normalised != name) return false;
    for (const std::string& part : parts) {
        if (part.find(':') != std::string::npos || part.back() == '.' || part.back() == ' ') return false;
        components.push_back(part);
    }
    return true;
}

// The directory that holds a name, as CInstallDirectory::OpenParent walks
// to it (Take adopts what that gave), and the name's last component.
struct CParent {
    CNativeHandle handle;
    std::string narrowLeaf;
    std::wstring leaf;
    HANDLE Dir() const noexcept { return ToHandle(handle.Get()); }
    int Take(int error) {
        if (error != 0) return error;
        leaf = Widen(narrowLeaf);
        return 0;
    }
};

EEntryKind KindOf(const CListedEntry& entry) {
    const DWORD uAttributes = entry.uAttributes;
    if (IsLink(uAttributes, entry.uReparseTag)) return EEntryKind::eLink;
    if (uAttributes & FILE_ATTRIBUTE_DIRECTORY) return EEntryKind::eDirectory;
    if (uAttributes & FILE_ATTRIBUTE_DEVICE) return EEntryKind::eOther;
    return EEntryKind::eFile;
}

// An open that failed because of what is at the name (a directory where a
// file was wanted, a file where a directory was): ELOOP when that is a link.
int OpenError(HANDLE dir, const std::wstring& name, int error) {
    if (error != EISDIR && error != ENOTDIR) return error;
    CHandle entry;
    if (OpenRelative(dir, name, FILE_READ_ATTRIBUTES, cuShareAll, FILE_OPEN, 0, entry) == 0 &&
        LinkOf(dir, name, entry.Get()) != ELink::eNone)
        return ELOOP;
    return error;
}

// Opens component as a directory below dir, never through a link. The
// directory cannot be renamed or deleted while the handle is open.
int OpenComponent(HANDLE dir, const std::wstring& component, CHandle& out) {
    int error = OpenRelative(dir, component, cuDirectoryAccess, cuShareNoDelete, FILE_OPEN, FILE_DIRECTORY_FILE, out);
    if (error != 0) return OpenError(dir, component, error);
    if (LinkOf(dir, component, out.Get()) != ELink::eNone) {
        out.Reset();
        return ELOOP;
    }
    return 0;
}

// Opens the entry to rename it; a link that Wine followed is refused (Wine
// would move what it points at).
int OpenToMove(const CParent& parent, CHandle& entry) {
    if (int error = OpenRelative(parent.Dir(), parent.leaf, DELETE | FILE_READ_ATTRIBUTES, cuShareAll, FILE_OPEN, 0,
                                 entry);
        error != 0)
        return error;
    return LinkOf(parent.Dir(), parent.leaf, entry.Get()) == ELink::eFollowed ? ELOOP : 0;
}

// Why an open entry is no regular file: ciNotARegularFile for a device or a
// pipe, EISDIR for a directory; 0 for a file.
int TypeError(HANDLE entry) {
    if (::GetFileType(entry) != FILE_TYPE_DISK) return ciNotARegularFile;
    CEntryInfo info;
    if (int error = QueryEntry(entry, info); error != 0) return error;
    return info.bDirectory ? EISDIR : 0;
}

// The same for an entry of an installation directory, where a link (opened
// itself, or followed by Wine) fails with ELOOP first.
int EntryTypeError(HANDLE dir, const std::wstring& name, HANDLE entry) {
    if (LinkOf(dir, name, entry) != ELink::eNone) return ELOOP;
    return TypeError(entry);
}

// The open file as a binary stream for reading; the stream owns the handle.
std::FILE* ReadStream(CHandle& file, int& error) {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.Get()), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        error = EMFILE;
        return nullptr;
    }
    file.Release();
    std::FILE* pFile = ::_fdopen(fd, "rb");
    if (pFile == nullptr) {
        error = errno;
        ::_close(fd);
        return nullptr;
    }
    error = 0;
    return pFile;
}

// Removes the name below dir: a file or link itself, a directory with
// everything in it (only real directories are entered).
int RemoveTreeAt(HANDLE dir, const std::wstring& name) {
    CHandle entry;
    if (int error = OpenForDelete(dir, name, entry); error != 0) return error;
    const ELink link = LinkOf(dir, name, entry.Get());
    if (link == ELink::eFollowed) return ELOOP;
    CEntryInfo info;
    if (link == ELink::eNone) {
        if (int error = QueryEntry(entry.Get(), info); error != 0) return error;
    }
    if (link == ELink::eNone && info.bDirectory) {
        CHandle listing;
        if (int error = OpenRelative(entry.Get(), L"", cuDirectoryAccess, cuShareAll, FILE_OPEN, FILE_DIRECTORY_FILE,
                                     listing);
            error != 0)
            return error;
        std::vector<CListedEntry> entries;
        if (int error = ListDirectory(listing.Get(), entries); error != 0) return error;
        for (const CListedEntry& child : entries)
            if (int error = RemoveTreeAt(listing.Get(), child.name); error != 0) return error;
    }
    return DeleteOpened(entry.Get());
}

}  // namespace

// Declared in FileSystem.h; a link in the path is followed.
std::FILE* OpenRegularFileForReading(const std::string& path, int& error) {
    CHandle file(::CreateFileW(Widen(path).c_str(), GENERIC_READ, cuShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.Valid()) {
        error = LastErrno();
        return nullptr;
    }
    if ((error = TypeError(file.Get())) != 0) return nullptr;
    return ReadStream(file, error);
}

// Declared in FileSystem.h. The path's last component goes as
// CInstallDirectory::RemoveTree removes a name: a link itself, a directory
// with everything in it, never entering a link. A missing path is no error.
bool RemoveDirectoryTree(const std::string& path) {
    std::wstring wide = Widen(path);
    while (wide.size() > 1 && (wide.back() == L'\\' || wide.back() == L'/') && wide[wide.size() - 2] != L':')
        wide.pop_back();
    const size_t slash = wide.find_last_of(L"\\/");
    const std::wstring leaf = slash == std::wstring::npos ? wide : wide.substr(slash + 1);
    if (leaf.empty() || leaf == L"." || leaf == L".." || leaf.find(L':') != std::wstring::npos) {
        common::SetLastWin32Error(ERROR_INVALID_PARAMETER);
        return false;
    }
    CHandle parent(::CreateFileW(slash == std::wstring::npos ? L"." : wide.substr(0, slash + 1).c_str(),
                                 cuDirectoryAccess | SYNCHRONIZE, cuShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!parent.Valid()) {
        const DWORD uError = ::GetLastError();
        if (uError == ERROR_FILE_NOT_FOUND || uError == ERROR_PATH_NOT_FOUND) return true;
        common::SetLastWin32Error(uError);
        return false;
    }
    const int error = RemoveTreeAt(parent.Get(), leaf);
    if (error == 0 || error == ENOENT) return true;
    common::SetLastWin32Error(Win32ErrorFromErrno(error));
    return false;
}

bool detail::SplitInstallName(const std::string& name, std::vector<std::string>& components) {
    return SplitName(name, components);
}

int detail::OpenInstallRoot(const std::string& root, CNativeHandle& dir) {
    CHandle opened(::CreateFileW(root.empty() ? L"." : Widen(root).c_str(), cuDirectoryAccess | SYNCHRONIZE,
                                 cuShareNoDelete, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!opened.Valid()) return LastErrno();
    CEntryInfo info;
    if (int error = QueryEntry(opened.Get(), info); error != 0) return error;
    if (!info.bDirectory) return ENOTDIR;
    dir.Reset(FromHandle(opened.Release()));
    return 0;
}

int detail::ReopenDirectory(NativeHandle dir, CNativeHandle& out) {
    CHandle opened;
    if (int error = OpenRelative(ToHandle(dir), L"", cuDirectoryAccess, cuShareNoDelete, FILE_OPEN,
                                 FILE_DIRECTORY_FILE, opened);
        error != 0)
        return error;
    out.Reset(FromHandle(opened.Release()));
    return 0;
}

int detail::OpenDirectoryComponent(NativeHandle dir, const std::string& component, CNativeHandle& out) {
    CHandle opened;
    if (int error = OpenComponent(ToHandle(dir), Widen(component), opened); error != 0) return error;
    out.Reset(FromHandle(opened.Release()));
    return 0;
}

int detail::OpenOrCreateDirectoryComponent(NativeHandle dirHandle, const std::string& narrowComponent,
                                           CNativeHandle& out, bool& bCreated) {
    const HANDLE dir = ToHandle(dirHandle);
    const std::wstring component = Widen(narrowComponent);
    CHandle next;
    int error = OpenComponent(dir, component, next);
    for (int attempt = 0; error == ENOENT && attempt < 2; ++attempt) {
        error = OpenRelative(dir, component, cuDirectoryAccess, cuShareNoDelete, FILE_CREATE, FILE_DIRECTORY_FILE,
                             next);
        if (error == 0) {
            bCreated = true;
            break;
        }
        if (error == EEXIST) error = OpenComponent(dir, component, next);
    }
    // Taken yet not there: a link to nothing, which Wine does not show.
    if (error == ENOENT) error = ELOOP;
    if (error != 0) return error;
    out.Reset(FromHandle(next.Release()));
    return 0;
}

int CInstallDirectory::Status(const std::string& name, CEntryStatus& status) const {
    status = CEntryStatus();
    CParent parent;
    if (int error = parent.Take(OpenParent(name, parent.handle, parent.narrowLeaf)); error != 0) return error;
    CHandle entry;
    int error = OpenRelative(parent.Dir(), parent.leaf, FILE_READ_ATTRIBUTES, cuShareAll, FILE_OPEN, 0, entry);
    if (error == ENOENT) return 0;
    if (error != 0) return error;
    CEntryInfo info;
    if ((error = QueryEntry(entry.Get(), info)) != 0) return error;
    if (LinkOf(parent.Dir(), parent.leaf, entry.Get()) != ELink::eNone) status.eKind = EEntryKind::eLink;
    else if (info.bDirectory) status.eKind = EEntryKind::eDirectory;
    else status.eKind = info.bDisk ? EEntryKind::eFile : EEntryKind::eOther;
    if (status.eKind == EEntryKind::eFile) status.uSize = info.uSize;
    status.bReadOnly = (info.uAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    status.uMode = status.bReadOnly ? 0444 : 0666;
    return 0;
}

int CInstallDirectory::List(const std::string& directory, std::vector<CDirectoryEntry>& entries) const {
    entries.clear();
    CNativeHandle dir;
    if (int error = OpenDirectory(directory, dir); error != 0) return error;
    std::vector<CListedEntry> listed;
    if (int error = ListDirectory(ToHandle(dir.Get()), listed); error != 0) return error;
    for (const CListedEntry& entry : listed) entries.push_back({Narrow(entry.name), KindOf(entry)});
    return 0;
}

std::FILE* CInstallDirectory::OpenRegularFile(const std::string& name, int& error) const {
    CParent parent;
    if ((error = parent.Take(OpenParent(name, parent.handle, parent.narrowLeaf))) != 0) return nullptr;
    CHandle file;
    error = OpenRelative(parent.Dir(), parent.leaf, GENERIC_READ, cuShareAll, FILE_OPEN, 0, file);
    if (error == 0) error = EntryTypeError(parent.Dir(), parent.leaf, file.Get());
    if (error != 0) return nullptr;
    return ReadStream(file, error);
}

int CInstallDirectory::OpenFile(const std::string& name, EOpen eOpen, CInstallFile& file) const {
    CParent parent;
    if (int error = parent.Take(OpenParent(name, parent.handle, parent.narrowLeaf)); error != 0) return error;
    CHandle entry;
    int error = 0;
    if (eOpen == EOpen::eReadExisting) {
        // Attribute access too, for CInstallFile::SetMode.
        error = OpenRelative(parent.Dir(), parent.leaf, GENERIC_READ | FILE_WRITE_ATTRIBUTES, cuShareAll, FILE_OPEN,
                             0, entry);
        if (error == EACCES)
            error = OpenRelative(parent.Dir(), parent.leaf, GENERIC_READ, cuShareAll, FILE_OPEN, 0, entry);
    } else {
        const ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE;
        error = eOpen == EOpen::eCreateNew ? EEXIST : ENOENT;
        if (eOpen == EOpen::eCreateNew)
            error = OpenRelative(parent.Dir(), parent.leaf, access, cuShareAll, FILE_CREATE,
                                 FILE_NON_DIRECTORY_FILE, entry);
        for (int attempt = 0; eOpen == EOpen::eOpenOrCreate && attempt < 2 && (error == ENOENT || error == EEXIST);
             ++attempt) {
            error = OpenRelative(parent.Dir(), parent.leaf, access, cuShareAll, FILE_OPEN, 0, entry);
            if (error == ENOENT)
                error = OpenRelative(parent.Dir(), parent.leaf, access, cuShareAll, FILE_CREATE,
                                     FILE_NON_DIRECTORY_FILE, entry);
        }
        // Taken yet not there: a link to nothing, which Wine does not show.
        if (eOpen == EOpen::eOpenOrCreate && error == EEXIST) error = ELOOP;
    }
    if (error != 0) return OpenError(parent.Dir(), parent.leaf, error);
    if ((error = EntryTypeError(parent.Dir(), parent.leaf, entry.Get())) != 0) return error;
    file = CInstallFile(CNativeHandle(FromHandle(entry.Release())));
    return 0;
}

int CInstallDirectory::SetMode(const std::string& name, bool bReadOnly, bool) {
    CParent parent;
    if (int error = parent.Take(OpenParent(name, parent.handle, parent.narrowLeaf)); error != 0) return error;
    CHandle entry;
    int error = OpenRelative(parent.Dir(), parent.leaf, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, cuShareAll,
                             FILE_OPEN, 0, entry);
    if (error != 0) return error;
    if ((error = EntryTypeError(parent.Dir(), parent.leaf, entry.Get())) != 0) return error;
    return SetReadOnlyAttribute(entry.Get(), bReadOnly);
}

int CInstallDirectory::RemoveFile(const std::string& name) {
    CParent parent;
    if (int error = parent.Take(OpenParent(name, parent.handle, parent.narrowLeaf)); error != 0) return error;
    CHandle entry;
    if (int error = OpenForDelete(parent.Dir(), parent.leaf, entry); error != 0) return error;
    const ELink link = LinkOf(parent.Dir(), parent.leaf, entry.Get());
    // Wine would delete what the link points at.
    if (link == ELink::eFollowed) return ELOOP;
    if (link == ELink::eNone) {
        CEntryInfo info;
        if (int error = QueryEntry(entry.Get(), info); error != 0) return error;
        if (info.bDirectory) return EISDIR;
    }
    return DeleteOpened(entry.Get());
}

int CInstallDirectory::RemoveEmptyDirectory(const std::string& name) {
    CParent parent;
    if (int error = parent.Take(OpenParent(name, parent.handle, parent.narrowLeaf)); error != 0) return error;
    CHandle entry;
    if (int error = OpenForDelete(parent.Dir(), parent.leaf, entry); error != 0) return error;
    if (LinkOf(parent.Dir(), parent.leaf, entry.Get()) != ELink::eNone) return ENOTDIR;
    CEntryInfo info;
    if (int error = QueryEntry(entry.Get(), info); error != 0) return error;
    if (!info.bDirectory) return ENOTDIR;
    return DeleteOpened(entry.Get());
}

int CInstallDirectory::RemoveTree(const std::string& name) {
    CParent parent;
    if (int error = parent.Take(OpenParent(name, parent.handle, parent.narrowLeaf)); error != 0) return error;
    return RemoveTreeAt(parent.Dir(), parent.leaf);
}

int CInstallDirectory::Rename(const std::string& from, const std::string& to) {
    CParent source;
    if (int error = source.Take(OpenParent(from, source.handle, source.narrowLeaf)); error != 0) return error;
    CParent target;
    if (int error = target.Take(OpenParent(to, target.handle, target.narrowLeaf)); error != 0) return error;
    CHandle entry;
    if (int error = OpenToMove(source, entry); error != 0) return error;
    return ReplaceWith(entry.Get(), target.Dir(), target.leaf);
}

int CInstallDirectory::SetAside(const std::string& name, std::string& asideName) {
    CParent parent;
    if (int error = parent.Take(OpenParent(name, parent.handle, parent.narrowLeaf)); error != 0) return error;
    CHandle entry;
    if (int error = OpenToMove(parent, entry); error != 0) return error;
    std::wstring aside;
    if (int error = RenameAside(entry.Get(), parent.Dir(), parent.leaf, ".tmp", aside); error != 0) return error;
    size_t slash = name.rfind('/');
    asideName = (slash == std::string::npos ? "" : name.substr(0, slash + 1)) + Narrow(aside);
    return 0;
}

}  // namespace platform
