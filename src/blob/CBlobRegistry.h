// A registry (IRegistry) stored in one blob file mapped into memory.
//
// File layout (one plaintext blob image, little-endian):
//   root blob:    "TopKey"                 -> key blob of the top key
//   key blob:     numeric field 1          -> subkeys blob
//                 numeric field 2          -> values blob
//   subkeys blob: one field per subkey     -> that subkey's key blob
//   values blob:  one field per value      -> value blob
//   value blob:   numeric field 1          -> type (u32: 0 string, 1 number, 2 binary)
//                 numeric field 2          -> data
// Numeric field names are 4-byte little-endian u32 values.
//
// The file is opened, exclusively, only while an operation runs or while a
// caller holds a key handle; between operations it is closed, cut to its used
// size, and free for other processes. Processes serialise on a named
// cross-process lock derived from the file's full path (lower-cased, MD5), so
// every process naming the same file by any relative path or letter case
// shares one lock; the operating system frees it when a holder dies. The
// file is opened by its own name, never through a symbolic link there: a
// writable registry whose name is a link, a FIFO or anything else but a
// regular file fails to open ("... is no regular file: it is a symbolic
// link"); a read-only one follows a link.
//
// Thread-safety: every operation, including those on key handles and
// iterators, runs under one re-entrant lock per registry object.
//
// Throws CBlobException for argument checks and key-tree errors,
// CValueDoesNotExistException, CTypeMismatchException, CInUseException when
// the open timeout expires while another process holds the file, and the
// blob format's exceptions for damaged content.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "blob/IRegistry.h"

namespace common {

class CBlobRegistry : public IRegistry {
public:
    // Growth area kept behind the image while the file is mapped.
    static constexpr uint32_t cuGrowthArea = 0x100000;

    // mustExist: every operation fails with "File does not exist: <name>"
    // while the file is missing, instead of creating it.
    // timeoutMs: how long an operation waits for another process to let the
    // file go (0: no wait). Throws CBlobException "Failed to create file access
    // mutex" when the cross-process lock cannot be set up.
    // readOnly: the file is mapped privately and never written (it must
    // exist); changes made through this object stay in memory until the file
    // is let go. Inspection tools use it for files they may only read.
    CBlobRegistry(const std::string& fileName, bool mustExist, uint32_t timeoutMs, bool readOnly = false);
    ~CBlobRegistry() override;
    CBlobRegistry(const CBlobRegistry&) = delete;
    CBlobRegistry& operator=(const CBlobRegistry&) = delete;

    KeyPtr CreateKey(const std::string& path) override;
    KeyPtr OpenKey(const std::string& path) override;
    void DeleteKey(const std::string& path) override;
    void DeleteKeyTree(const std::string& path) override;
    bool KeyExists(const std::string& path) override;
    void SetStringValue(const std::string& keyPath, const std::string& name, const std::string& text) override;
    void SetNumberValue(const std::string& keyPath, const std::string& name, uint32_t value) override;
    void SetBinaryValue(const std::string& keyPath, const std::string& name, const void* pData,
                        uint32_t length) override;
    void GetBinaryValue(const std::string& keyPath, const std::string& name, void* pBuffer, uint32_t bufferSize,
                        uint32_t* pLength) override;
    void GetNumberValue(const std::string& keyPath, const std::string& name, uint32_t* pValue) override;
    std::string GetStringValue(const std::string& keyPath, const std::string& name) override;
    void DeleteValue(const std::string& keyPath, const std::string& name) override;
    bool ValueExists(const std::string& keyPath, const std::string& name) override;

    using IRegistry::GetBinaryValue;
    using IRegistry::GetNumberValue;

    // The file name as given.
    const std::string& GetFileName() const noexcept;
    // True when the file is only read (changes are not kept).
    bool IsReadOnly() const noexcept;
    // The 32 upper-case hexadecimal digits of the MD5 of the lower-cased full
    // path, from which the lock's name is made.
    static std::string LockDigest(const std::string& fileName);

    class CImpl;

private:
    std::shared_ptr<CImpl> m_pImpl;
};

}  // namespace common
