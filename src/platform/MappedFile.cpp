// What both backends share of CMappedFile: ownership of the file and its view.
#include "platform/MappedFile.h"

#include <utility>

namespace platform {

CMappedFile::~CMappedFile() { Close(); }

CMappedFile::CMappedFile(CMappedFile&& other) noexcept
    : m_Fd(std::exchange(other.m_Fd, -1)), m_iTypeError(other.m_iTypeError), m_Access(other.m_Access), m_pView(std::exchange(other.m_pView, nullptr)),
      m_uViewLength(std::exchange(other.m_uViewLength, 0)) {}

CMappedFile& CMappedFile::operator=(CMappedFile&& other) noexcept {
    if (this != &other) {
        Close();
        m_Fd = std::exchange(other.m_Fd, -1);
        m_iTypeError = other.m_iTypeError;
        m_Access = other.m_Access;
        m_pView = std::exchange(other.m_pView, nullptr);
        m_uViewLength = std::exchange(other.m_uViewLength, 0);
    }
    return *this;
}

}  // namespace platform
