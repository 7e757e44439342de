#include "platform/ReplaceFile.h"

#include <cerrno>
#include <utility>

#include "platform/InstallDirectory.h"
#include "platform/LocalName.h"
#include "platform/TemporaryNames.h"
#include "platform/win32/RelativeFiles.h"
#include "platform/win32/Utf.h"

namespace platform {

using namespace win32;

unsigned long detail::OwnProcessId() noexcept { return ::GetCurrentProcessId(); }

bool detail::IsProcessGone(unsigned long pid) noexcept {
    CHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, DWORD(pid)));
    // An id that names no process is an invalid parameter; one of another
    // user's processes is access denied (running).
    if (!process.Valid()) return ::GetLastError() == ERROR_INVALID_PARAMETER;
    // Still known because a handle keeps it, but finished.
    return ::WaitForSingleObject(process.Get(), 0) == WAIT_OBJECT_0;
}

CReplaceFile::~CReplaceFile() { Discard(); }

CReplaceFile::CReplaceFile(CReplaceFile&& other) noexcept
    : m_Target(std::move(other.m_Target)),
      m_Leaf(std::move(other.m_Leaf)),
      m_TempLeaf(std::exchange(other.m_TempLeaf, std::string())),
      m_DirFd(std::exchange(other.m_DirFd, -1)),
      m_Fd(std::exchange(other.m_Fd, -1)),
      m_bDurable(other.m_bDurable),
      m_bFlushed(other.m_bFlushed) {}

CReplaceFile& CReplaceFile::operator=(CReplaceFile&& other) noexcept {
    if (this != &other) {
        Discard();
        m_Target = std::move(other.m_Target);
        m_Leaf = std::move(other.m_Leaf);
        m_TempLeaf = std::exchange(other.m_TempLeaf, std::string());
        m_DirFd = std::exchange(other.m_DirFd, -1);
        m_Fd = std::exchange(other.m_Fd, -1);
        m_bDurable = other.m_bDurable;
        m_bFlushed = other.m_bFlushed;
    }
    return *this;
}

int CReplaceFile::Open(const std::string& target) {
    Discard();
    m_Target = target;
    size_t slash = target.find_last_of("/\\");
    std::string directory = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    CHandle dir(::CreateFileW(Widen(directory).c_str(), cuDirectoryAccess | SYNCHRONIZE, cuShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir.Valid()) return LastErrno();
    return OpenIn(FromHandle(dir.Release()), slash == std::string::npos ? target : target.substr(slash + 1));
}

int CReplaceFile::Open(const CInstallDirectory& directory, const std::string& name) {
    Discard();
    m_Target = directory.Root().empty() ? name : directory.Root() + "/" + name;
    int dirFd = -1;
    std::string leaf;
    if (int error = directory.OpenParent(name, dirFd, leaf); error != 0) return error;
    return OpenIn(dirFd, leaf);
}

int CReplaceFile::OpenIn(int dirFd, const std::string& leaf) {
    if (m_DirFd >= 0) ::CloseHandle(ToHandle(m_DirFd));
    m_DirFd = dirFd;
    m_Leaf = leaf;
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find(':') != std::string::npos) return EINVAL;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Shortened when need be: the temporary file fits wherever the
        // target does.
        std::string temp = NameWithSuffix(leaf, TemporarySuffix());
        CHandle file;
        int error = OpenRelative(ToHandle(m_DirFd), Widen(temp), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, file);
        if (error == 0) {
            m_Fd = FromHandle(file.Release());
            m_TempLeaf = std::move(temp);
            return 0;
        }
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

std::string CReplaceFile::TempPath() const {
    if (m_TempLeaf.empty()) return "";
    size_t slash = m_Target.find_last_of("/\\");
    return slash == std::string::npos ? m_TempLeaf : m_Target.substr(0, slash + 1) + m_TempLeaf;
}

int CReplaceFile::Write(const void* data, size_t size) {
    if (m_Fd < 0) return EBADF;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD put = 0;
        if (!::WriteFile(ToHandle(m_Fd), p, DWORD(size < (1u << 30) ? size : (1u << 30)), &put, nullptr))
            return LastErrno();
        if (put == 0) return EIO;
        p += put;
        size -= put;
    }
    return 0;
}

int CReplaceFile::Finish() {
    if (m_Fd < 0) return m_TempLeaf.empty() ? EBADF : 0;
    // The target's read-only attribute is taken over in Commit: a read-only
    // file could not be opened again for the flush.
    const int fd = std::exchange(m_Fd, -1);
    return ::CloseHandle(ToHandle(fd)) ? 0 : LastErrno();
}

int CReplaceFile::Flush() {
    if (int error = Finish(); error != 0) return error;
    if (!m_bDurable || m_bFlushed) return 0;
    // The data must be on the device before the name points at it, or a
    // power loss could leave an empty file in place of the old one.
    CHandle file;
    if (int error = OpenRelative(ToHandle(m_DirFd), Widen(m_TempLeaf), GENERIC_WRITE, cuShareAll, FILE_OPEN,
                                 FILE_NON_DIRECTORY_FILE, file);
        error != 0)
        return error;
    if (!::FlushFileBuffers(file.Get())) return LastErrno();
    m_bFlushed = true;
    return 0;
}

int CReplaceFile::Commit() {
    if (int error = Flush(); error != 0) return error;
    const HANDLE dir = ToHandle(m_DirFd);
    const std::wstring leaf = Widen(m_Leaf);
    CHandle temp;
    if (int error = OpenRelative(dir, Widen(m_TempLeaf), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                 cuShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE, temp);
        error != 0)
        return error;
    // An existing target file keeps its read-only state; a link at the target
    // is looked at, not followed.
    CHandle target;
    CEntryInfo info;
    if (OpenRelative(dir, leaf, FILE_READ_ATTRIBUTES, cuShareAll, FILE_OPEN, 0, target) == 0 &&
        LinkOf(dir, leaf, target.Get()) == ELink::eNone && QueryEntry(target.Get(), info) == 0 && !info.bDirectory &&
        (info.uAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        if (int error = SetReadOnlyAttribute(temp.Get(), true); error != 0) return error;
    }
    target.Reset();
    if (int error = ReplaceWith(temp.Get(), dir, leaf); error != 0) return error;
    m_TempLeaf.clear();
    // The directory is held (it cannot be renamed) only while needed.
    ::CloseHandle(dir);
    m_DirFd = -1;
    return 0;
}

void CReplaceFile::Discard() noexcept {
    m_bFlushed = false;
    if (m_Fd >= 0) {
        ::CloseHandle(ToHandle(m_Fd));
        m_Fd = -1;
    }
    if (!m_TempLeaf.empty()) {
        CHandle temp;
        if (OpenForDelete(ToHandle(m_DirFd), Widen(m_TempLeaf), temp) == 0) DeleteOpened(temp.Get());
        m_TempLeaf.clear();
    }
    if (m_DirFd >= 0) {
        ::CloseHandle(ToHandle(m_DirFd));
        m_DirFd = -1;
    }
}

}  // namespace platform
