// What both backends share of CInstallFile: ownership of the open file.
#include "platform/InstallFile.h"

#include <utility>

namespace platform {

CInstallFile::~CInstallFile() { Close(); }

CInstallFile::CInstallFile(CInstallFile&& other) noexcept : m_File(std::move(other.m_File)) {}

CInstallFile& CInstallFile::operator=(CInstallFile&& other) noexcept {
    if (this != &other) {
        Close();
        m_File = std::move(other.m_File);
    }
    return *this;
}

int CInstallFile::Close() { return m_File.Close(); }

}  // namespace platform
