// Writing a file so that it replaces its target in one step.
//
// The content goes to a new temporary file in the target's directory (named
// after the target with a unique suffix); Finish gives it the target's
// current permission bits (or the default ones for a new file), starts
// writing it back and closes it; Commit waits until it is on the device and
// renames it over the target. Until then the target is untouched, and an
// object destroyed without a successful Commit deletes its temporary file. A
// reader never sees a half-written target, and a crash leaves at most a
// stray temporary file beside it.
//
// Failures return a C library error number (0 on success); nothing throws.
// Move-only; one thread at a time.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

class CReplaceFile {
public:
    CReplaceFile() = default;
    ~CReplaceFile();
    CReplaceFile(CReplaceFile&& other) noexcept;
    CReplaceFile& operator=(CReplaceFile&& other) noexcept;
    CReplaceFile(const CReplaceFile&) = delete;
    CReplaceFile& operator=(const CReplaceFile&) = delete;

    // Creates the temporary file for target (the directory must exist).
    int Open(const std::string& target);
    // Appends bytes to the temporary file.
    int Write(const void* data, size_t size);
    // Closes the temporary file but does not rename it yet, so that many
    // files can be prepared before any of them replaces its target.
    int Finish();
    // Finishes if needed and, when durable, waits for the data to reach the
    // device.
    int Flush();
    // Flushes if needed, then renames the temporary file over the target.
    int Commit();
    // Deletes the temporary file (also done by the destructor).
    void Discard() noexcept;

    const std::string& Target() const noexcept { return m_Target; }
    const std::string& TempPath() const noexcept { return m_TempPath; }

    // Whether the data is flushed to the device before the rename (default
    // true): a power loss then cannot leave an empty file in place of the
    // target.
    void SetDurable(bool durable) noexcept { m_bDurable = durable; }

private:
    std::string m_Target;
    std::string m_TempPath;
    int m_Fd = -1;
    bool m_bDurable = true;
    bool m_bFlushed = false;
};

}  // namespace platform
