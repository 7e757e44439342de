// A small file system of its own for disk-full tests: a tmpfs of the given
// size mounted on a fresh directory, unmounted (lazily) with the object.
// Mounting needs root; Available() is false otherwise and the test skips.
#pragma once

#include <cstdint>
#include <string>

namespace korvotest {

class CSmallFileSystem {
public:
    explicit CSmallFileSystem(uint64_t uBytes);
    ~CSmallFileSystem();
    CSmallFileSystem(const CSmallFileSystem&) = delete;
    CSmallFileSystem& operator=(const CSmallFileSystem&) = delete;

    bool Available() const { return m_bMounted; }
    // Why it is not available ("" when it is).
    const std::string& Reason() const { return m_Reason; }
    const std::string& Path() const { return m_Path; }
    std::string operator/(const std::string& name) const { return m_Path + "/" + name; }

    // Fills the free space with a file of that name but for about uLeave
    // bytes; returns the filler's size.
    uint64_t Fill(uint64_t uLeave = 0, const std::string& fillerName = ".filler");
    // Remounts the file system read-only; false when that fails.
    bool MakeReadOnly();
    // Frees what Fill took.
    void Free(const std::string& fillerName = ".filler");

private:
    std::string m_Path;
    std::string m_Reason;
    bool m_bMounted = false;
};

}  // namespace korvotest
