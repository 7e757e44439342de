// What both backends share of CReplaceFile: the temporary names and their
// retries, the writing loop, the order of finish, flush and rename, and the
// ownership of the handles. The system calls are in ReplaceFileBackend.h.
#include "platform/ReplaceFile.h"

#include <cerrno>
#include <utility>

#include "platform/InstallDirectory.h"
#include "platform/LocalName.h"
#include "platform/ReplaceFileBackend.h"

namespace platform {

CReplaceFile::~CReplaceFile() { Discard(); }

CReplaceFile::CReplaceFile(CReplaceFile&& other) noexcept
    : m_Target(std::move(other.m_Target)),
      m_Leaf(std::move(other.m_Leaf)),
      m_TempLeaf(std::exchange(other.m_TempLeaf, std::string())),
      m_Dir(std::move(other.m_Dir)),
      m_File(std::move(other.m_File)),
      m_bDurable(other.m_bDurable),
      m_bFlushed(other.m_bFlushed) {}

CReplaceFile& CReplaceFile::operator=(CReplaceFile&& other) noexcept {
    if (this != &other) {
        Discard();
        m_Target = std::move(other.m_Target);
        m_Leaf = std::move(other.m_Leaf);
        m_TempLeaf = std::exchange(other.m_TempLeaf, std::string());
        m_Dir = std::move(other.m_Dir);
        m_File = std::move(other.m_File);
        m_bDurable = other.m_bDurable;
        m_bFlushed = other.m_bFlushed;
    }
    return *this;
}

int CReplaceFile::Open(const std::string& target) {
    Discard();
    m_Target = target;
    CNativeHandle dir;
    std::string leaf;
    if (int error = detail::OpenTargetDirectory(target, dir, leaf); error != 0) return error;
    return OpenIn(std::move(dir), leaf);
}

int CReplaceFile::Open(const CInstallDirectory& directory, const std::string& name) {
    Discard();
    m_Target = directory.Root().empty() ? name : directory.Root() + "/" + name;
    CNativeHandle dir;
    std::string leaf;
    if (int error = directory.OpenParent(name, dir, leaf); error != 0) return error;
    return OpenIn(std::move(dir), leaf);
}

int CReplaceFile::OpenIn(CNativeHandle dir, const std::string& leaf) {
    m_Dir = std::move(dir);
    m_Leaf = leaf;
    if (leaf.empty() || leaf == "." || leaf == ".." || detail::IsRefusedLeaf(leaf)) return EINVAL;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Shortened when need be: the temporary file fits wherever the
        // target does.
        std::string temp = NameWithSuffix(leaf, TemporarySuffix());
        CNativeHandle file;
        int error = detail::CreateTemporaryFile(m_Dir.Get(), temp, file);
        if (error == 0) {
            m_File = std::move(file);
            m_TempLeaf = std::move(temp);
            return 0;
        }
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

std::string CReplaceFile::TempPath() const {
    if (m_TempLeaf.empty()) return "";
    size_t slash = m_Target.find_last_of(detail::PathSeparators());
    return slash == std::string::npos ? m_TempLeaf : m_Target.substr(0, slash + 1) + m_TempLeaf;
}

int CReplaceFile::Write(const void* data, size_t size) {
    if (!m_File.Valid()) return EBADF;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        size_t written = 0;
        if (int error = detail::WriteSome(m_File.Get(), p, size, written); error != 0) return error;
        p += written;
        size -= written;
    }
    return 0;
}

int CReplaceFile::Finish() {
    if (!m_File.Valid()) return m_TempLeaf.empty() ? EBADF : 0;
    const int error = detail::PrepareTemporaryFile(m_Dir.Get(), m_Leaf, m_File.Get(), m_bDurable);
    const int closeError = m_File.Close();
    return error != 0 ? error : closeError;
}

int CReplaceFile::Flush() {
    if (int error = Finish(); error != 0) return error;
    if (!m_bDurable || m_bFlushed) return 0;
    // The data must be on the device before the name points at it, or a
    // power loss could leave an empty file in place of the old one.
    const int error = detail::FlushTemporaryFile(m_Dir.Get(), m_TempLeaf);
    m_bFlushed = error == 0;
    return error;
}

int CReplaceFile::Commit() {
    if (int error = Flush(); error != 0) return error;
    if (int error = detail::RenameOverTarget(m_Dir.Get(), m_TempLeaf, m_Leaf); error != 0) return error;
    m_TempLeaf.clear();
    // The directory is held only while needed (on Windows nobody can rename
    // it meanwhile).
    m_Dir.Reset();
    return 0;
}

void CReplaceFile::Discard() noexcept {
    m_bFlushed = false;
    m_File.Reset();
    if (!m_TempLeaf.empty()) {
        detail::DeleteTemporaryFile(m_Dir.Get(), m_TempLeaf);
        m_TempLeaf.clear();
    }
    m_Dir.Reset();
}

}  // namespace platform
