// What both backends share of CInstallDirectory: the walk from the root one
// component at a time (creating missing directories on the way), the handle
// of the root, and the sweep of stale temporary files. The system calls of
// the walk are in InstallDirectoryBackend.h; the operations on a walked
// parent directory are each backend's own.
#include "platform/InstallDirectory.h"

#include <cerrno>
#include <utility>

#include "platform/InstallDirectoryBackend.h"
#include "platform/ReplaceFile.h"
#include "platform/TemporaryNames.h"

namespace platform {

CInstallDirectory::~CInstallDirectory() = default;
CInstallDirectory::CInstallDirectory(CInstallDirectory&& other) noexcept = default;
CInstallDirectory& CInstallDirectory::operator=(CInstallDirectory&& other) noexcept = default;

// The root is opened into a local handle first, so a failed Open leaves the object's previous root
// handle and path as they were.
int CInstallDirectory::Open(const std::string& root) {
    CNativeHandle dir;
    if (int error = detail::OpenInstallRoot(root, dir); error != 0) return error;
    m_Dir = std::move(dir);
    m_Root = root;
    return 0;
}

// The walk starts from a fresh handle reopened from m_Dir, so m_Dir is only read and several
// threads can walk at once. For "a/b" the walk goes root, then a, then b, and dir receives the
// handle of b.
int CInstallDirectory::OpenDirectory(const std::string& directory, CNativeHandle& dir) const {
    if (!m_Dir.Valid()) return EBADF;
    std::vector<std::string> components;
    if (!detail::SplitInstallName(directory, components)) return EINVAL;
    CNativeHandle current;
    if (int error = detail::ReopenDirectory(m_Dir.Get(), current); error != 0) return error;
    for (const std::string& component : components) {
        CNativeHandle next;
        if (int error = detail::OpenDirectoryComponent(current.Get(), component, next); error != 0) return error;
        current = std::move(next);
    }
    dir = std::move(current);
    return 0;
}

// The leaf is the last component, and the parent is the text before the last '/'. For example,
// "a/b/c.txt" gives parent "a/b" and leaf "c.txt", while "c.txt" gives parent "" (the root). An
// empty name has no leaf, so it fails with EINVAL.
int CInstallDirectory::OpenParent(const std::string& name, CNativeHandle& dir, std::string& leaf) const {
    std::vector<std::string> components;
    if (name.empty() || !detail::SplitInstallName(name, components)) return EINVAL;
    size_t slash = name.rfind('/');
    leaf = components.back();
    return OpenDirectory(slash == std::string::npos ? "" : name.substr(0, slash), dir);
}

// The walk creates and opens each component, and the handle it reaches is then dropped.
int CInstallDirectory::CreateDirectories(const std::string& directory, std::vector<std::string>* pCreated) {
    CNativeHandle dir;
    return CreateAndOpen(directory, pCreated, dir);
}

int CInstallDirectory::OpenSubdirectory(const std::string& directory, CInstallDirectory& sub) {
    CNativeHandle dir;
    if (int error = CreateAndOpen(directory, nullptr, dir); error != 0) return error;
    sub.m_Dir = std::move(dir);
    // For example, root "/opt/app" and "lib" give "/opt/app/lib". A directory of "" keeps this
    // root, and an empty root ("" for the current directory) takes the directory alone.
    sub.m_Root = directory.empty() ? m_Root : m_Root.empty() ? directory : m_Root + "/" + directory;
    return 0;
}

int CInstallDirectory::CreateAndOpen(const std::string& directory, std::vector<std::string>* pCreated,
                                     CNativeHandle& dir) {
    if (!m_Dir.Valid()) return EBADF;
    std::vector<std::string> components;
    if (!detail::SplitInstallName(directory, components)) return EINVAL;
    CNativeHandle current;
    if (int error = detail::ReopenDirectory(m_Dir.Get(), current); error != 0) return error;
    std::string path;
    for (const std::string& component : components) {
        // This builds the relative path reached so far, so for "a/b" pCreated may receive "a" and
        // then "a/b".
        path += (path.empty() ? "" : "/") + component;
        CNativeHandle next;
        bool bCreated = false;
        int error = detail::OpenOrCreateDirectoryComponent(current.Get(), component, next, bCreated);
        // This is recorded before the error check because a component can be created even when
        // opening it then fails, and the caller still learns of it.
        if (bCreated && pCreated != nullptr) pCreated->push_back(path);
        if (error != 0) return error;
        current = std::move(next);
    }
    dir = std::move(current);
    return 0;
}

size_t CInstallDirectory::RemoveStaleTemporaries(const std::string& directory) {
    std::vector<CDirectoryEntry> entries;
    // A directory that cannot be listed counts as nothing removed.
    if (List(directory, entries) != 0) return 0;
    const bool bReplacedFiles = detail::LeavesReplacedFilesAside();
    size_t removed = 0;
    for (const CDirectoryEntry& entry : entries) {
        // ".old": a replaced program or library, which goes once unused.
        if (!IsTemporaryOfDeadProcess(entry.name) &&
            !(bReplacedFiles && detail::IsNameOfDeadProcess(entry.name, ".old")))
            continue;
        // RemoveTree also removes a set-aside directory. A failed removal is not counted.
        if (RemoveTree(directory.empty() ? entry.name : directory + "/" + entry.name) == 0) ++removed;
    }
    return removed;
}

}  // namespace platform
