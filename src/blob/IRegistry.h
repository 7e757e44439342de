// Registry interfaces: a tree of named keys, each holding named values of
// three types (string, unsigned 32-bit number, binary).
//
// Key paths name a subkey below a key; components are separated by a single
// backslash ("_Users\\alice\\_Apps"). Names compare as exact bytes, so they
// are case-sensitive. An empty path given to IRegistry names the top key.
//
// Key handles (KeyPtr) are exclusive: while a caller holds the handle of a key,
// opening or creating that key again fails with "key is already open", and
// deleting or renaming it fails with "key is in use". Dropping the handle
// gives the key back. Handles and iterators belong to their registry and may
// outlive the registry object itself; every operation on them is serialised by
// the registry's lock.
//
// Failures throw CRegistryException or one of its subclasses (or, for a
// damaged file, the blob format's own exceptions); the "...NoThrow" operations
// call their throwing twin and swallow every exception, reporting nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CRuntimeError.h"

namespace common {

// Base of every registry failure; the text carries the whole message.
class CRegistryException : public CErrorCodeException {
public:
    explicit CRegistryException(const std::string& message) : CErrorCodeException(message, eErrorKindNone, 0, 0) {}
    KORVO_CLONEABLE(CRegistryException)
};

// Argument checks ("NonNullValueName", ...), key-tree errors and file/lock
// errors of the blob registry.
class CBlobException : public CRegistryException {
public:
    explicit CBlobException(const std::string& message) : CRegistryException(message) {}
    KORVO_CLONEABLE(CBlobException)
};

// Value "<name>" does not exist
class CValueDoesNotExistException : public CRegistryException {
public:
    explicit CValueDoesNotExistException(const std::string& valueName);
    KORVO_CLONEABLE(CValueDoesNotExistException)
};

// Type mismatch on value "<name>", expected <type> but got <type>
class CTypeMismatchException : public CRegistryException {
public:
    CTypeMismatchException(const std::string& valueName, uint32_t expectedType, uint32_t storedType);
    KORVO_CLONEABLE(CTypeMismatchException)
};

// Another process held the registry for longer than the open timeout.
class CInUseException : public CRegistryException {
public:
    CInUseException() : CRegistryException("The registry is in use by another process, timeout expired") {}
    KORVO_CLONEABLE(CInUseException)
};

// Value type codes as stored in the file.
enum ERegistryValueType : uint32_t {
    eRegistryValueString = 0,  // text followed by one zero byte
    eRegistryValueNumber = 1,  // u32, little-endian
    eRegistryValueBinary = 2,  // the bytes as given
};

// "string", "unsigned number", "binary", or "unknown" for any other code.
const char* RegistryValueTypeName(uint32_t type) noexcept;

// One value as an iterator yields it.
struct CRegistryValue {
    std::string name;
    uint32_t uType = eRegistryValueBinary;
    std::vector<uint8_t> data;  // as stored (strings include their zero byte)

    // Dump form: "String: <text>", "Number: 0x%8.8x", "Binary: 0x<hex bytes>";
    // other types read "Unknown: 0x<hex bytes>".
    std::string Text() const;
};

// What a backend implements for one kind of iteration; T is what the
// iterator yields.
template <typename T>
class IRegistryIteratorImpl {
public:
    virtual ~IRegistryIteratorImpl() = default;
    virtual std::unique_ptr<IRegistryIteratorImpl> Clone() const = 0;
    virtual bool AtEnd() const = 0;
    virtual bool Equals(const IRegistryIteratorImpl& other) const = 0;
    virtual void Next() = 0;
    // The item at the current position.
    virtual T Current() const = 0;
};

// Subkey names. Values: Current() throws CBlobException
// "Failed to query key <key name> for value info" when a value cannot be read.
using ISubKeyIteratorImpl = IRegistryIteratorImpl<std::string>;
using IValueIteratorImpl = IRegistryIteratorImpl<CRegistryValue>;

// Forward iterator over a key's subkey names or values, in the store's order.
// Valid while the key handle it came from is held; afterwards it compares
// equal to the end.
template <typename T>
class CRegistryIterator {
public:
    CRegistryIterator() = default;
    explicit CRegistryIterator(std::unique_ptr<IRegistryIteratorImpl<T>> pImpl) noexcept : m_pImpl(std::move(pImpl)) {}
    CRegistryIterator(const CRegistryIterator& other) : m_pImpl(other.m_pImpl ? other.m_pImpl->Clone() : nullptr) {}
    CRegistryIterator(CRegistryIterator&&) noexcept = default;
    CRegistryIterator& operator=(const CRegistryIterator& other) {
        if (this != &other) m_pImpl = other.m_pImpl ? other.m_pImpl->Clone() : nullptr;
        return *this;
    }
    CRegistryIterator& operator=(CRegistryIterator&&) noexcept = default;

    T operator*() const { return m_pImpl->Current(); }
    CRegistryIterator& operator++() {
        m_pImpl->Next();
        return *this;
    }
    bool operator==(const CRegistryIterator& other) const {
        bool atEnd = !m_pImpl || m_pImpl->AtEnd();
        bool otherAtEnd = !other.m_pImpl || other.m_pImpl->AtEnd();
        if (atEnd || otherAtEnd) return atEnd == otherAtEnd;
        return m_pImpl->Equals(*other.m_pImpl);
    }
    bool operator!=(const CRegistryIterator& other) const { return !(*this == other); }

private:
    std::unique_ptr<IRegistryIteratorImpl<T>> m_pImpl;
};

using CSubKeyIterator = CRegistryIterator<std::string>;
using CValueIterator = CRegistryIterator<CRegistryValue>;

class IKey;
using KeyPtr = std::unique_ptr<IKey>;

// A key of a registry. The virtual operations stand in a fixed order.
class IKey {
public:
    virtual ~IKey() = default;                                                       // 0
    virtual std::string GetName() const = 0;                                         // 1
    // Creates every missing key along the path. Failures are CBlobException
    // "Failed to create key <path>\n Details: <cause>".
    virtual KeyPtr CreateSubKey(const std::string& path, bool failIfExists = false) = 0;  // 2
    // Every component must exist. Failures are CBlobException
    // "Failed to open key <path>Details: <cause>".
    virtual KeyPtr OpenSubKey(const std::string& path) = 0;                          // 3
    // Refuses a key with subkeys ("key has subkeys") or held open ("key is in use").
    virtual void DeleteSubKey(const std::string& path) = 0;                          // 4
    virtual void DeleteSubKeyNoThrow(const std::string& path) noexcept;              // 5
    // Deletes the key with every key below it.
    virtual void DeleteSubKeyTree(const std::string& path) = 0;                      // 6
    virtual void DeleteSubKeyTreeNoThrow(const std::string& path) noexcept;          // 7
    virtual bool SubKeyExists(const std::string& path) = 0;                          // 8
    // Renames an immediate subkey ("Can only rename immediate subkeys").
    virtual void RenameSubKey(const std::string& oldName, const std::string& newName) = 0;  // 9
    // length must be positive ("PositiveLength"), pData non-null ("NonNullCallerDataPtr").
    virtual void SetBinaryValue(const std::string& name, const void* pData, uint32_t length) = 0;  // 10
    virtual void SetNumberValue(const std::string& name, uint32_t value) = 0;        // 11
    // Text with an embedded zero byte is refused as a type mismatch.
    virtual void SetStringValue(const std::string& name, const std::string& text) = 0;  // 12
    // With a null pBuffer stores the value's length in *pLength; otherwise copies
    // min(length, bufferSize) bytes and stores that count. bufferSize 0 with a
    // buffer is "CallerBufSizeNonZero", a null pLength "NonNullCallerBytesPtr".
    virtual void GetBinaryValue(const std::string& name, void* pBuffer, uint32_t bufferSize, uint32_t* pLength) = 0;  // 13
    // "NonNullCallersNumberPtr" for a null pValue.
    virtual void GetNumberValue(const std::string& name, uint32_t* pValue) = 0;      // 14
    virtual std::string GetStringValue(const std::string& name) = 0;                 // 15
    // The value must exist (CValueDoesNotExistException).
    virtual void DeleteValue(const std::string& name) = 0;                           // 16
    virtual void DeleteValueNoThrow(const std::string& name) noexcept;               // 17
    virtual bool ValueExists(const std::string& name) = 0;                           // 18
    virtual CSubKeyIterator SubKeysBegin() = 0;                                      // 19
    virtual CSubKeyIterator SubKeysEnd() = 0;                                        // 20
    virtual CValueIterator ValuesBegin() = 0;                                        // 21
    virtual CValueIterator ValuesEnd() = 0;                                          // 22
    // Writes every value of this key into pDestination, then copies each
    // subkey into the destination's subkey of the same name (created when
    // missing), recursively. Works between any two backends.
    virtual void CopyTo(IKey& destination);                                          // 23

    // Convenience wrappers over the slots above (not virtual).
    uint32_t ReadNumberValue(const std::string& name) {
        uint32_t value = 0;
        GetNumberValue(name, &value);
        return value;
    }
    std::vector<uint8_t> ReadBinaryValue(const std::string& name);
};

// A registry: the top key and everything below it.
class IRegistry {
public:
    virtual ~IRegistry() = default;                                                  // 0
    // Creates every missing key along the path and returns the last one.
    virtual KeyPtr CreateKey(const std::string& path) = 0;                           // 1
    // "key is already open" when a caller holds that key.
    virtual KeyPtr OpenKey(const std::string& path) = 0;                             // 2
    // "Cannot delete root key" for the empty path.
    virtual void DeleteKey(const std::string& path) = 0;                             // 3
    virtual void DeleteKeyNoThrow(const std::string& path) noexcept;                 // 4
    virtual void DeleteKeyTree(const std::string& path) = 0;                         // 5
    virtual void DeleteKeyTreeNoThrow(const std::string& path) noexcept;             // 6
    // The empty path is the top key and always exists.
    virtual bool KeyExists(const std::string& path) = 0;                             // 7
    // Slots 8 to 16 open the key by path (it must exist) and call the key's
    // operation of the same meaning.
    virtual void SetStringValue(const std::string& keyPath, const std::string& name, const std::string& text) = 0;  // 8
    virtual void SetNumberValue(const std::string& keyPath, const std::string& name, uint32_t value) = 0;           // 9
    virtual void SetBinaryValue(const std::string& keyPath, const std::string& name, const void* pData,
                                uint32_t length) = 0;                                                               // 10
    virtual void GetBinaryValue(const std::string& keyPath, const std::string& name, void* pBuffer,
                                uint32_t bufferSize, uint32_t* pLength) = 0;                                        // 11
    virtual void GetNumberValue(const std::string& keyPath, const std::string& name, uint32_t* pValue) = 0;         // 12
    virtual std::string GetStringValue(const std::string& keyPath, const std::string& name) = 0;                    // 13
    virtual void DeleteValue(const std::string& keyPath, const std::string& name) = 0;                              // 14
    virtual void DeleteValueNoThrow(const std::string& keyPath, const std::string& name) noexcept;                  // 15
    // False when the key does not exist.
    virtual bool ValueExists(const std::string& keyPath, const std::string& name) = 0;                              // 16

    // Convenience wrappers over the slots above (not virtual).
    uint32_t ReadNumberValue(const std::string& keyPath, const std::string& name) {
        uint32_t value = 0;
        GetNumberValue(keyPath, name, &value);
        return value;
    }
    std::vector<uint8_t> ReadBinaryValue(const std::string& keyPath, const std::string& name);
};

}  // namespace common
