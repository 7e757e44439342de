/*
 * Keeps a key tree as nested blobs: each key blob holds field 1, a subkeys blob with one field per
 * subkey name holding that subkey's key blob, and field 2, a values blob with one field per value
 * holding a small blob of type (field 1) and data (field 2). Paths are split on backslashes and
 * followed one component at a time through Child, which builds each CBlobKey once and caches it in
 * m_SubKeys. Changes go through the parent's subkeys or values blob. Deleting or renaming drops
 * the cached object before its field goes.
 */
#include "blob/CBlobKey.h"

#include <string>
#include <utility>
#include <vector>

#include "blob/IRegistry.h"

namespace common {

namespace {

// Field names of the file layout (see CBlobRegistry.h).
constexpr uint32_t cuKeySubKeysField = 1;
constexpr uint32_t cuKeyValuesField = 2;
constexpr uint32_t cuValueTypeField = 1;
constexpr uint32_t cuValueDataField = 2;

const char cFieldMissing[] = "CMultiFieldBlob(pParent,FieldName): Field does not exist";

[[noreturn]] void Fail(const std::string& text) { throw CBlobException(text); }

// Empty name, trailing backslash, doubled backslash, in this order; a leading
// backslash is an empty first name.
void CheckKeyPath(const std::string& path) {
    // Examples: "" fails first, "a" followed by a backslash fails as a trailing slash, and a path
    // starting with a backslash passes the first three tests and fails the last.
    if (path.empty()) Fail("NonNullSubKeyName");
    if (path.back() == '\\') Fail("NoTrailingSlash");
    if (path.find("\\\\") != std::string::npos) Fail("NoDoubleSlashes");
    // Checked last, so a single backslash reports NoTrailingSlash rather than an empty name.
    if (path.front() == '\\') Fail("NonNullSubKeyName");
}

std::vector<std::string> SplitKeyPath(const std::string& path) {
    CheckKeyPath(path);
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('\\', start);
        // For a path "a", backslash, "b": the first pass finds the slash at 1, takes "a" and moves
        // start to 2. The second finds none, takes "b" to the end and returns. CheckKeyPath has
        // already refused empty components.
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

}  // namespace

CBlobKey::CBlobKey(std::string name, CMultiFieldBlob* pParentBlob)
    : m_Name(std::move(name)),
      m_pKeyBlob(std::make_unique<CMultiFieldBlob>(pParentBlob, CMultiFieldBlob::CFieldName(m_Name))),
      m_pSubKeysBlob(std::make_unique<CMultiFieldBlob>(m_pKeyBlob.get(), CMultiFieldBlob::CFieldName(cuKeySubKeysField))),
      m_pValuesBlob(std::make_unique<CMultiFieldBlob>(m_pKeyBlob.get(), CMultiFieldBlob::CFieldName(cuKeyValuesField))) {}

// A cached key is returned as it is. A new one is built over this key's subkeys blob and inserted
// only after its constructor has bound its blobs, so a failed lookup caches nothing.
CBlobKey* CBlobKey::Child(const std::string& name) {
    auto it = m_SubKeys.find(name);
    if (it != m_SubKeys.end()) return it->second.get();
    auto key = std::make_unique<CBlobKey>(name, m_pSubKeysBlob.get());
    CBlobKey* p = key.get();
    m_SubKeys.emplace(name, std::move(key));
    return p;
}

// Existence is tested in the blob before Child is called, so a missing component gives null
// instead of Child's exception.
CBlobKey* CBlobKey::Find(const std::string& path) {
    CBlobKey* key = this;
    for (const std::string& part : SplitKeyPath(path)) {
        if (!key->m_pSubKeysBlob->FieldExists(part)) return nullptr;
        key = key->Child(part);
    }
    return key;
}

// Only cached subkeys are visited: a handle can only be held on a key object that Child or the top
// key created.
bool CBlobKey::AnyInUse() const noexcept {
    if (m_bInUse) return true;
    for (const auto& entry : m_SubKeys)
        if (entry.second->AnyInUse()) return true;
    return false;
}

// Missing components are added as empty key images on the way, so intermediate keys are created
// too. Components added before a later failure stay in the blob. failIfExists applies only to the
// last component. Every error, the format's exceptions included, is rethrown as one CBlobException
// carrying the path and the original text.
CBlobKey* CBlobKey::CreateSubKey(const std::string& path, bool failIfExists) {
    try {
        std::vector<std::string> parts = SplitKeyPath(path);
        CBlobKey* key = this;
        for (size_t i = 0; i < parts.size(); ++i) {
            bool exists = key->m_pSubKeysBlob->FieldExists(parts[i]);
            if (exists && failIfExists && i + 1 == parts.size()) Fail("subkey already exists");
            if (!exists) {
                const std::vector<uint8_t>& image = EmptyKeyImage();
                key->m_pSubKeysBlob->AddField(parts[i], image.data(), uint32_t(image.size()));
            }
            key = key->Child(parts[i]);
        }
        // A key a caller already holds is refused even when it existed and failIfExists is false.
        if (key->m_bInUse) Fail("key is already open");
        return key;
    } catch (const std::exception& e) {
        Fail("Failed to create key " + path + "\n Details: " + e.what());
    }
}

// Child throws for the first missing component; that exception becomes the "Failed to open key"
// message.
CBlobKey* CBlobKey::OpenSubKey(const std::string& path, bool checkInUse) {
    try {
        CBlobKey* key = this;
        for (const std::string& part : SplitKeyPath(path)) key = key->Child(part);
        if (checkInUse && key->m_bInUse) Fail("key is already open");
        return key;
    } catch (const std::exception& e) {
        Fail("Failed to open key " + path + "Details: " + e.what());
    }
}

void CBlobKey::DeleteSubKey(const std::string& path, bool withSubKeys) {
    CBlobKey* parent = nullptr;
    CBlobKey* target = nullptr;
    std::string name;
    try {
        std::vector<std::string> parts = SplitKeyPath(path);
        name = parts.back();
        parent = this;
        for (size_t i = 0; i + 1 < parts.size(); ++i) parent = parent->Child(parts[i]);
        // The shortcut applies only when no object is cached for the name. A cached target may
        // have open keys below it and must pass the in-use check.
        if (withSubKeys && parent->m_SubKeys.count(name) == 0 && parent->m_pSubKeysBlob->FieldExists(name)) {
            // Nothing below it is open, so the tree goes without reading
            // it: a damaged key can still be removed.
            parent->m_pSubKeysBlob->DeleteField(name);
            return;
        }
        target = parent->Child(name);
    } catch (const std::exception& e) {
        Fail("Failed to delete key " + path + "\n Details: " + e.what());
    }
    // These checks sit outside the try, so their short texts reach the caller without the "Failed
    // to delete key" wrapping.
    if (!withSubKeys && target->m_pSubKeysBlob->GetNumFields() != 0) Fail("key has subkeys");
    if (target->AnyInUse()) Fail("key is in use");
    parent->m_SubKeys.erase(name);  // unregisters the child blobs from the field
    if (!parent->m_pSubKeysBlob->DeleteField(name)) Fail("Failed to delete key " + path);
}

void CBlobKey::RenameSubKey(const std::string& oldName, const std::string& newName) {
    // Only immediate subkeys can be renamed, so both names are checked as plain names, not as
    // paths.
    if (oldName.empty()) Fail("NonNullSubKeyName");
    if (newName.empty()) Fail("NonNullNewSubKeyName");
    if (oldName.find('\\') != std::string::npos || newName.find('\\') != std::string::npos)
        Fail("Can only rename immediate subkeys");
    CBlobKey* target = nullptr;
    try {
        target = Child(oldName);
    } catch (const std::exception& e) {
        Fail("Failed to rename key " + oldName + "\n Details: " + e.what());
    }
    // Every opened key below the old name must be unheld, because the cached objects are dropped
    // next.
    if (target->AnyInUse()) Fail("key is in use");
    if (m_pSubKeysBlob->FieldExists(newName)) Fail("Failed to rename key " + oldName + "\n Details: subkey already exists");
    m_SubKeys.erase(oldName);
    uint32_t length = 0;
    const uint8_t* p = m_pSubKeysBlob->FindField(oldName, &length);
    // p points into the subkeys blob that AddField is about to change, so the bytes are copied out
    // first.
    std::vector<uint8_t> image(p, p + length);
    // Added before the old one goes, so a failure leaves the key as it was.
    m_pSubKeysBlob->AddField(newName, image.data(), length);
    m_pSubKeysBlob->DeleteField(oldName);
}

void CBlobKey::SetValue(const std::string& name, uint32_t type, const void* pData, uint32_t length) {
    // An existing value is edited in place through a child blob over its field.
    if (m_pValuesBlob->FieldExists(name)) {
        CMultiFieldBlob value(m_pValuesBlob.get(), name);
        // Data first: it is the change that may need to grow the file, and
        // if growing fails the old type still describes the old data.
        value.AddOrUpdateField(cuValueDataField, pData, length);
        value.AddOrUpdateFieldU32(cuValueTypeField, type);
    } else {
        // A new value is built as a standalone blob, type first and data second, and its
        // serialized image is added as one field.
        CMultiFieldBlob value(2, 0);
        value.AddOrUpdateFieldU32(cuValueTypeField, type);
        value.AddOrUpdateField(cuValueDataField, pData, length);
        uint32_t imageLength = 0;
        const uint8_t* image = value.GetSerializedImage(&imageLength);
        m_pValuesBlob->AddField(name, image, imageLength);
    }
}

std::vector<uint8_t> CBlobKey::GetValue(const std::string& name, uint32_t expectedType) {
    uint32_t length = 0;
    const uint8_t* p = m_pValuesBlob->FindField(name, &length);
    if (p == nullptr) throw CValueDoesNotExistException(name);
    uint32_t type = 0;
    std::vector<uint8_t> data = ReadValueImage(p, length, &type);
    // The stored data is read fully before the type test, so a damaged value blob throws the
    // format's exception rather than a type mismatch.
    if (type != expectedType) throw CTypeMismatchException(name, expectedType, type);
    return data;
}

// static
std::vector<uint8_t> CBlobKey::ReadValueImage(const uint8_t* p, uint32_t length, uint32_t* pType) {
    // A copy-on-write view reads the value without writing to the file. Both fields must be
    // present, and the data is copied so the result outlives the view.
    CMultiFieldBlob value(CMultiFieldBlob::eCopyOnWrite, p, length, 2, 0);
    if (!value.GetFieldAsU32(cuValueTypeField, pType)) throw CMultiFieldBlob::CFieldDoesNotExistException(cFieldMissing);
    uint32_t dataLength = 0;
    const uint8_t* data = value.FindField(cuValueDataField, &dataLength);
    if (data == nullptr) throw CMultiFieldBlob::CFieldDoesNotExistException(cFieldMissing);
    return std::vector<uint8_t>(data, data + dataLength);
}

void CBlobKey::DeleteValue(const std::string& name) {
    // DeleteField reports an absent name as false, which becomes the value-specific exception.
    if (!m_pValuesBlob->DeleteField(name)) throw CValueDoesNotExistException(name);
}

// static
const std::vector<uint8_t>& CBlobKey::EmptyKeyImage() {
    // Built once, on first use, and shared by every new key and by a new file's top key.
    static const std::vector<uint8_t> s_Image = [] {
        CMultiFieldBlob key(2, 0);
        key.AddEmptyChildField(cuKeySubKeysField);
        key.AddEmptyChildField(cuKeyValuesField);
        return key.GetSerializedImageCopy();
    }();
    return s_Image;
}

// static
void CBlobKey::CheckValueName(const std::string& name) {
    // Only emptiness is checked; any other name is accepted.
    if (name.empty()) Fail("NonNullValueName");
}

}  // namespace common
