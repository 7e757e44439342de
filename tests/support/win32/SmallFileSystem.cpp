// A file system of a given size cannot be made on the fly on Windows: the
// disk-full tests skip there.
#include "support/SmallFileSystem.h"

namespace korvotest {

CSmallFileSystem::CSmallFileSystem(uint64_t) : m_Reason("a small file system of its own needs Linux (tmpfs)") {}
CSmallFileSystem::~CSmallFileSystem() = default;
uint64_t CSmallFileSystem::Fill(uint64_t, const std::string&) { return 0; }
bool CSmallFileSystem::MakeReadOnly() { return false; }
void CSmallFileSystem::Free(const std::string&) {}

}  // namespace korvotest
