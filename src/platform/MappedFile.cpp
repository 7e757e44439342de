// What both backends share of CMappedFile: ownership of the file and its view.
#include "platform/MappedFile.h"

#include <utility>

namespace platform {

CMappedFile::~CMappedFile() { Close(); }

CMappedFile::CMappedFile(CMappedFile&& other) noexcept
    : m_File(std::move(other.m_File)), m_iTypeError(other.m_iTypeError), m_Access(other.m_Access), m_pView(std::exchange(other.m_pView, nullptr)),
      m_uViewLength(std::exchange(other.m_uViewLength, 0)) {}

CMappedFile& CMappedFile::operator=(CMappedFile&& other) noexcept {
    if (this != &other) {
        Close();
        m_File = std::move(other.m_File);
        m_iTypeError = other.m_iTypeError;
        m_Access = other.m_Access;
        m_pView = std::exchange(other.m_pView, nullptr);
        m_uViewLength = std::exchange(other.m_uViewLength, 0);
    }
    return *this;
}

void CMappedFile::Close() noexcept {
    Unmap();
    // Closing the last handle drops the lock (POSIX) or the exclusion
    // (Windows).
    m_File.Reset();
}

}  // namespace platform
