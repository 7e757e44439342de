/*
 * Gives tests a disk of known size that can be filled or made read-only, by mounting a tmpfs over
 * a fresh mkdtemp directory. The constructor always creates the directory, but it mounts only when
 * running as root; Available() reports whether the mount happened and Reason() says why it did
 * not. Fill, MakeReadOnly and Free act inside that directory, and the destructor detaches the
 * mount before removing the directory.
 */
#include "support/SmallFileSystem.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace korvotest {

CSmallFileSystem::CSmallFileSystem(uint64_t uBytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvo-smallfs-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp rewrites the trailing XXXXXX in place, which is why it gets a writable,
    // NUL-terminated copy.
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_Path = buffer.data();
    // Without root the directory stays an ordinary empty one and m_bMounted remains false.
    if (::geteuid() != 0) {
        m_Reason = "mounting a small file system needs root";
        return;
    }
    // For uBytes = 1048576 the options read size=1048576,mode=0755.
    std::string options = "size=" + std::to_string(uBytes) + ",mode=0755";
    if (::mount("tmpfs", m_Path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        m_Reason = std::string("mount of a tmpfs failed: ") + std::strerror(errno);
        return;
    }
    m_bMounted = true;
}

CSmallFileSystem::~CSmallFileSystem() {
    // MNT_DETACH lets the unmount go ahead even while a file inside is still open, so the rmdir
    // that follows can remove the mount point.
    if (m_bMounted) ::umount2(m_Path.c_str(), MNT_DETACH);
    ::rmdir(m_Path.c_str());
}

uint64_t CSmallFileSystem::Fill(uint64_t uLeave, const std::string& fillerName) {
    // Because of O_APPEND, a second Fill with the same name adds to the existing filler.
    int fd = ::open((m_Path + "/" + fillerName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    static const char block[4096] = {1};
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::write(fd, block, sizeof block);
        // The loop stops when a write fails or writes nothing, normally with ENOSPC once no full
        // block fits.
        if (n <= 0) break;
        total += uint64_t(n);
    }
    // Smaller writes take what is left of the last page.
    for (;;) {
        ssize_t n = ::write(fd, block, 1);
        if (n <= 0) break;
        total += uint64_t(n);
    }
    if (uLeave > 0) {
        // Worked example: with total 10000 and uLeave 3000, the filler is cut to 7000 bytes,
        // freeing about 3000. When uLeave is at least total, the filler is cut to 0.
        total = total > uLeave ? total - uLeave : 0;
        // A failed truncate reports 0 rather than a size that is not on disk.
        if (::ftruncate(fd, off_t(total)) != 0) total = 0;
    }
    ::close(fd);
    return total;
}

bool CSmallFileSystem::MakeReadOnly() {
    // The remount keeps the nosuid and nodev flags; without a mount the call does nothing and
    // returns false.
    return m_bMounted && ::mount("tmpfs", m_Path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
}

// Errors, such as a filler that does not exist, are ignored.
void CSmallFileSystem::Free(const std::string& fillerName) { ::unlink((m_Path + "/" + fillerName).c_str()); }

}  // namespace korvotest
