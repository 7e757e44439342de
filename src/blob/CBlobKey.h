// One key of an open blob registry file (see CBlobRegistry.h for the layout):
// child blob objects over the key's own blob and its subkeys and values
// blobs, and the subkeys opened below it so far, each opened once and kept.
//
// Ownership: a key owns its subkey objects; its blob objects are children of
// the parent's subkeys blob (the root blob for the top key), so a key must be
// destroyed before its parent, and all keys before the file's root blob
// (CBlobRegistry drops the top key first). Pointers to keys stay valid until
// the file is let go or the key is deleted or renamed.
//
// Thread-safety: none of its own; CBlobRegistry calls it only under the
// registry's lock.
//
// Errors: CBlobException for bad paths and names ("NonNullSubKeyName",
// "NoTrailingSlash", "NoDoubleSlashes", "NonNullValueName") and key-tree
// errors ("Failed to create key ...", "key is in use", ...);
// CValueDoesNotExistException and CTypeMismatchException for values; the blob
// format's exceptions for damaged content.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "blob/CMultiFieldBlob.h"

namespace common {

class CBlobKey {
public:
    CBlobKey(std::string name, CMultiFieldBlob* pParentBlob);

    const std::string& Name() const noexcept { return m_Name; }
    bool InUse() const noexcept { return m_bInUse; }
    void SetInUse(bool inUse) noexcept { m_bInUse = inUse; }
    std::weak_ptr<void> LifeToken() const { return m_pLifeToken; }
    CMultiFieldBlob& SubKeysBlob() noexcept { return *m_pSubKeysBlob; }
    CMultiFieldBlob& ValuesBlob() noexcept { return *m_pValuesBlob; }

    // The named immediate subkey; CFieldDoesNotExistException when absent.
    CBlobKey* Child(const std::string& name);
    // The key at the path, or null when a component is missing.
    CBlobKey* Find(const std::string& path);
    // True when this key or an opened key below it is held by a caller.
    bool AnyInUse() const noexcept;

    CBlobKey* CreateSubKey(const std::string& path, bool failIfExists);
    // Every component must exist. checkInUse: refuse a key a caller holds
    // (internal lookups of the registry's value operations skip this).
    CBlobKey* OpenSubKey(const std::string& path, bool checkInUse);
    void DeleteSubKey(const std::string& path, bool withSubKeys);
    void RenameSubKey(const std::string& oldName, const std::string& newName);

    void SetValue(const std::string& name, uint32_t type, const void* pData, uint32_t length);
    // The stored data of a value of the expected type.
    std::vector<uint8_t> GetValue(const std::string& name, uint32_t expectedType);
    void DeleteValue(const std::string& name);
    // Reads a value blob without touching the file (a copy-on-write view).
    static std::vector<uint8_t> ReadValueImage(const uint8_t* p, uint32_t length, uint32_t* pType);

    // A key blob with empty subkeys and values blobs, as a new key is stored.
    static const std::vector<uint8_t>& EmptyKeyImage();
    // CBlobException "NonNullValueName" for an empty value name.
    static void CheckValueName(const std::string& name);

    // The handle a caller holds (defined with the registry).
    class CPublicKey;

private:
    // Destroyed bottom-up: subkeys first, then the blobs in reverse order.
    std::string m_Name;
    std::unique_ptr<CMultiFieldBlob> m_pKeyBlob;
    std::unique_ptr<CMultiFieldBlob> m_pSubKeysBlob;
    std::unique_ptr<CMultiFieldBlob> m_pValuesBlob;
    std::map<std::string, std::unique_ptr<CBlobKey>> m_SubKeys;
    bool m_bInUse = false;
    std::shared_ptr<int> m_pLifeToken = std::make_shared<int>(0);
};

}  // namespace common
