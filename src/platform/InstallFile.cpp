// What both backends share of CInstallFile: ownership of the open file.
#include "platform/InstallFile.h"

#include <utility>

namespace platform {

CInstallFile::~CInstallFile() { Close(); }

CInstallFile::CInstallFile(CInstallFile&& other) noexcept : m_Fd(std::exchange(other.m_Fd, -1)) {}

CInstallFile& CInstallFile::operator=(CInstallFile&& other) noexcept {
    if (this != &other) {
        Close();
        m_Fd = std::exchange(other.m_Fd, -1);
    }
    return *this;
}

}  // namespace platform
