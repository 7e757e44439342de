/*
 * Gives access to the entries below an install root through directory descriptors. The detail
 * functions split a name into components and open the root and then each directory in turn,
 * opening every component with O_NOFOLLOW. The CInstallDirectory methods get a parent descriptor
 * and the final name from OpenParent, then act with *at calls relative to that descriptor, mostly
 * without following a link at the final name. File opens follow one pattern: open without
 * blocking, check the type on the open descriptor, then clear O_NONBLOCK. Results are 0 or an
 * errno value, with ciNotARegularFile for entries that are neither files nor directories.
 */
#include "platform/InstallDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/FileSystem.h"
#include "platform/InstallDirectoryBackend.h"
#include "platform/LocalName.h"
#include "platform/ReplaceFile.h"
#include "platform/posix/Descriptor.h"

namespace platform {

using posix::Fd;

namespace {

// O_NOFOLLOW makes a symbolic link at the component fail instead of being entered. Depending on
// the system, that failure is ELOOP or ENOTDIR, which DirectoryOpenError sorts out.
constexpr int ciDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Classifies a mode that was read without following links; sockets, FIFOs and devices come out as
// eOther.
EEntryKind KindOf(mode_t mode) {
    if (S_ISREG(mode)) return EEntryKind::eFile;
    if (S_ISDIR(mode)) return EEntryKind::eDirectory;
    if (S_ISLNK(mode)) return EEntryKind::eLink;
    return EEntryKind::eOther;
}

// Why a component could not be opened as a directory: ELOOP for a link,
// ENOTDIR for any other non-directory, else the open's own error.
int DirectoryOpenError(int dirFd, const std::string& component, int error) {
    // Only an ELOOP or ENOTDIR failure is checked again with an lstat-like fstatat, so a link
    // reports ELOOP whichever of the two codes the open gave.
    if (error != ELOOP && error != ENOTDIR) return error;
    struct stat st {};
    if (::fstatat(dirFd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
    return ENOTDIR;
}

// Opens component as a directory below dirFd, never through a link.
int OpenComponent(int dirFd, const std::string& component, CNativeHandle& out) {
    int fd;
    // The open is retried when a signal interrupts it.
    do {
        fd = ::openat(dirFd, component.c_str(), ciDirectoryFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return DirectoryOpenError(dirFd, component, errno);
    out.Reset(fd);
    return 0;
}

int ListAt(int dirFd, std::vector<CDirectoryEntry>& entries) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so a fresh
    // descriptor of the same directory is opened and the caller's dirFd stays open.
    int fd = ::openat(dirFd, ".", ciDirectoryFlags);
    if (fd < 0) return errno;
    DIR* pDir = ::fdopendir(fd);
    if (pDir == nullptr) {
        int error = errno;
        ::close(fd);
        return error;
    }
    // The vector is cleared only after the directory is open, so it is left untouched when opening
    // fails.
    entries.clear();
    // readdir returns null both at the end and on failure; only errno, reset before each call,
    // tells them apart, so the loop ends with 0 at a normal end.
    errno = 0;
    while (dirent* pEntry = ::readdir(pDir)) {
        std::string name = pEntry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        EEntryKind kind = EEntryKind::eMissing;
        // An entry removed between readdir and fstatat is still listed, as eMissing.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) kind = KindOf(st.st_mode);
        entries.push_back({std::move(name), kind});
        errno = 0;
    }
    int error = errno;
    ::closedir(pDir);
    return error;
}

// Removes the name below dirFd: a file or link itself, a directory with
// everything in it (only real directories are entered).
int RemoveTreeAt(int dirFd, const std::string& name) {
    struct stat st {};
    // A name that is already gone returns ENOENT instead of success.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    // A link to a directory is unlinked itself and never entered.
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirFd, name.c_str(), 0) == 0 ? 0 : errno;
    CNativeHandle sub;
    if (int error = OpenComponent(dirFd, name, sub); error != 0) return error;
    std::vector<CDirectoryEntry> entries;
    // The directory is listed completely before anything in it is removed. The walk is depth-first
    // and stops at the first error, leaving the remaining entries in place.
    if (int error = ListAt(Fd(sub.Get()), entries); error != 0) return error;
    for (const CDirectoryEntry& entry : entries)
        if (int error = RemoveTreeAt(Fd(sub.Get()), entry.name); error != 0) return error;
    return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Opens a regular file for binary reading. Non-blocking, so that opening a
// FIFO does not wait for a writer; the type is checked on the open file.
std::FILE* OpenRegularAt(int dirFd, const std::string& name, int extraFlags, int& error) {
    // extraFlags is O_NOFOLLOW for names inside the install root and 0 for plain paths, where
    // links are followed.
    CNativeHandle file(::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extraFlags));
    if (!file.Valid()) {
        error = errno;
        return nullptr;
    }
    struct stat st {};
    if (::fstat(Fd(file.Get()), &st) != 0) {
        error = errno;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        // A directory gives EISDIR, and any other non-regular file gives ciNotARegularFile.
        error = S_ISDIR(st.st_mode) ? EISDIR : ciNotARegularFile;
        return nullptr;
    }
    int flags = ::fcntl(Fd(file.Get()), F_GETFL);
    // Clearing O_NONBLOCK makes later reads block normally; a failing fcntl is ignored and the
    // file stays non-blocking.
    if (flags >= 0) ::fcntl(Fd(file.Get()), F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* pFile = ::fdopen(Fd(file.Get()), "rb");
    if (pFile == nullptr) {
        error = errno;
        return nullptr;
    }
    // The FILE now owns the descriptor and fclose closes it, so the handle gives it up without
    // closing.
    file.Release();
    error = 0;
    return pFile;
}

}  // namespace

// Splits a name in the normal form (see the header) into its components;
// false for anything else. An empty name is allowed only where it means the
// root.
bool detail::SplitInstallName(const std::string& name, std::vector<std::string>& components) {
    components.clear();
    if (name.empty()) return true;
    size_t start = 0;
    // The loop also runs at start == size, so a trailing slash produces an empty last component
    // and the name is refused. "a/b" gives {"a", "b"}; "/a", "a//b", "a/./b" and "a/" give false,
    // and components may then be partly filled.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string component = name.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return false;
        components.push_back(std::move(component));
        start = end + 1;
    }
    return true;
}

int detail::OpenInstallRoot(const std::string& root, CNativeHandle& dir) {
    // An empty root means the current directory. Links in the root path are followed; only the
    // components below it are opened with O_NOFOLLOW.
    int fd = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    dir.Reset(fd);
    return 0;
}

int detail::ReopenDirectory(NativeHandle dir, CNativeHandle& out) {
    // Opening "." through the descriptor gives a second, independent descriptor of the same
    // directory.
    int fd = ::openat(Fd(dir), ".", ciDirectoryFlags);
    if (fd < 0) return errno;
    out.Reset(fd);
    return 0;
}

int detail::OpenDirectoryComponent(NativeHandle dir, const std::string& component, CNativeHandle& out) {
    CNativeHandle opened;
    // Opening goes through a temporary handle, so out changes only on success.
    if (int error = OpenComponent(Fd(dir), component, opened); error != 0) return error;
    out.Reset(opened.Release());
    return 0;
}

int detail::OpenOrCreateDirectoryComponent(NativeHandle dir, const std::string& component, CNativeHandle& out,
                                           bool& bCreated) {
    int error = OpenDirectoryComponent(dir, component, out);
    // Only a missing component is created; any other failure, such as ELOOP for a link, is
    // returned as is.
    if (error != ENOENT) return error;
    // bCreated is set only when this call made the directory and is never cleared here. EEXIST
    // from a concurrent creation is accepted, and the reopen below still refuses a link put there
    // meanwhile. The mode 0777 is reduced by the umask.
    if (::mkdirat(Fd(dir), component.c_str(), 0777) == 0) bCreated = true;
    else if (errno != EEXIST) return errno;
    return OpenDirectoryComponent(dir, component, out);
}

// Declared in FileSystem.h; shares the open-then-check code above.
std::FILE* OpenRegularFileForReading(const std::string& path, int& error) {
    // Relative paths resolve against the current directory, and links are followed.
    return OpenRegularAt(AT_FDCWD, path, 0, error);
}

int CInstallDirectory::Status(const std::string& name, CEntryStatus& status) const {
    status = CEntryStatus();
    CNativeHandle parent;
    std::string leaf;
    if (int error = OpenParent(name, parent, leaf); error != 0) return error;
    struct stat st {};
    // A missing entry is not an error: the result is 0 with the status left default-constructed.
    if (::fstatat(Fd(parent.Get()), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    status.eKind = KindOf(st.st_mode);
    // The size is filled in only for regular files.
    if (status.eKind == EEntryKind::eFile) status.uSize = uint64_t(st.st_size);
    status.bReadOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    status.uMode = uint32_t(st.st_mode & 07777);
    return 0;
}

int CInstallDirectory::List(const std::string& directory, std::vector<CDirectoryEntry>& entries) const {
    CNativeHandle dir;
    if (int error = OpenDirectory(directory, dir); error != 0) return error;
    return ListAt(Fd(dir.Get()), entries);
}

std::FILE* CInstallDirectory::OpenRegularFile(const std::string& name, int& error) const {
    CNativeHandle parent;
    std::string leaf;
    if ((error = OpenParent(name, parent, leaf)) != 0) return nullptr;
    // O_NOFOLLOW refuses a link at the final name with ELOOP.
    return OpenRegularAt(Fd(parent.Get()), leaf, O_NOFOLLOW, error);
}

int CInstallDirectory::OpenFile(const std::string& name, EOpen eOpen, CInstallFile& file) const {
    CNativeHandle parent;
    std::string leaf;
    if (int error = OpenParent(name, parent, leaf); error != 0) return error;
    int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // eCreateNew fails with EEXIST when the name exists, and the other writing modes open or
    // create it. New files get 0666 reduced by the umask.
    if (eOpen == EOpen::eCreateNew) flags |= O_EXCL;
    // A read-only open of a directory succeeds: the type check below tells.
    if (eOpen == EOpen::eReadExisting) flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    CNativeHandle fd(::openat(Fd(parent.Get()), leaf.c_str(), flags, 0666));
    if (!fd.Valid()) {
        // O_RDWR on a directory gives EISDIR; O_NOFOLLOW on a link ELOOP.
        return errno;
    }
    struct stat st {};
    if (::fstat(Fd(fd.Get()), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : ciNotARegularFile;
    int fileFlags = ::fcntl(Fd(fd.Get()), F_GETFL);
    // Back to blocking mode for later I/O; a failing fcntl is ignored.
    if (fileFlags >= 0) ::fcntl(Fd(fd.Get()), F_SETFL, fileFlags & ~O_NONBLOCK);
    // The descriptor's ownership moves into the CInstallFile.
    file = CInstallFile(CNativeHandle(fd.Release()));
    return 0;
}

int CInstallDirectory::SetMode(const std::string& name, bool bReadOnly, bool bExecutable) {
    CNativeHandle parent;
    std::string leaf;
    if (int error = OpenParent(name, parent, leaf); error != 0) return error;
    // A path descriptor needs no read permission, so a file whose owner
    // took every permission away still gets its mode back; O_NOFOLLOW opens
    // a link itself, which is refused below.
    CNativeHandle fd(::openat(Fd(parent.Get()), leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) return errno;
    struct stat st {};
    if (::fstat(Fd(fd.Get()), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : ciNotARegularFile;
    const mode_t wanted = mode_t(InstalledFileMode(bReadOnly, bExecutable));
    // When the mode already matches, nothing is changed and no permission is needed.
    if ((st.st_mode & 07777) == wanted) return 0;
    // fchmod refuses a path descriptor; its /proc name reaches the inode
    // that was opened and checked, whatever happens to the name meanwhile.
    const std::string self = "/proc/self/fd/" + std::to_string(Fd(fd.Get()));
    if (::chmod(self.c_str(), wanted) == 0) return 0;
    if (errno != ENOENT) return errno;
    // No /proc: a descriptor of the same file (checked by its identity),
    // which needs read permission.
    CNativeHandle file(::openat(Fd(parent.Get()), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.Valid()) return errno;
    struct stat opened {};
    if (::fstat(Fd(file.Get()), &opened) != 0) return errno;
    // The name now refers to a different file than the one checked, so EAGAIN is returned and no
    // mode is changed.
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return EAGAIN;
    return ::fchmod(Fd(file.Get()), wanted) == 0 ? 0 : errno;
}

int CInstallDirectory::RemoveFile(const std::string& name) {
    CNativeHandle parent;
    std::string leaf;
    if (int error = OpenParent(name, parent, leaf); error != 0) return error;
    struct stat st {};
    // fstatat does not follow links, so a link is unlinked itself; only a real directory is
    // refused, with EISDIR.
    if (::fstatat(Fd(parent.Get()), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return ::unlinkat(Fd(parent.Get()), leaf.c_str(), 0) == 0 ? 0 : errno;
}

int CInstallDirectory::RemoveEmptyDirectory(const std::string& name) {
    CNativeHandle parent;
    std::string leaf;
    if (int error = OpenParent(name, parent, leaf); error != 0) return error;
    // Only an empty directory can be removed; a non-empty one fails, with ENOTEMPTY or EEXIST.
    return ::unlinkat(Fd(parent.Get()), leaf.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int CInstallDirectory::RemoveTree(const std::string& name) {
    CNativeHandle parent;
    std::string leaf;
    if (int error = OpenParent(name, parent, leaf); error != 0) return error;
    return RemoveTreeAt(Fd(parent.Get()), leaf);
}

int CInstallDirectory::Rename(const std::string& from, const std::string& to) {
    CNativeHandle fromParent, toParent;
    std::string fromLeaf, toLeaf;
    if (int error = OpenParent(from, fromParent, fromLeaf); error != 0) return error;
    if (int error = OpenParent(to, toParent, toLeaf); error != 0) return error;
    // renameat replaces an existing target, unlike SetAside.
    return ::renameat(Fd(fromParent.Get()), fromLeaf.c_str(), Fd(toParent.Get()), toLeaf.c_str()) == 0 ? 0 : errno;
}

int CInstallDirectory::SetAside(const std::string& name, std::string& asideName) {
    CNativeHandle parent;
    std::string leaf;
    if (int error = OpenParent(name, parent, leaf); error != 0) return error;
    // TemporarySuffix is called again on each try. RENAME_NOREPLACE makes a taken name fail with
    // EEXIST instead of being overwritten, and after 100 such failures EEXIST is returned.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string aside = NameWithSuffix(leaf, TemporarySuffix());
        if (::renameat2(Fd(parent.Get()), leaf.c_str(), Fd(parent.Get()), aside.c_str(), RENAME_NOREPLACE) == 0) {
            size_t slash = name.rfind('/');
            // The directory part of name is kept, so "dir/x" set aside under the leaf L becomes
            // "dir/L".
            asideName = slash == std::string::npos ? aside : name.substr(0, slash + 1) + aside;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

}  // namespace platform
