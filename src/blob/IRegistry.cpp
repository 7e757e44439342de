/*
 * Implements the backend-independent parts of the registry interfaces: exception messages, type
 * names, the dump text of a value, the NoThrow wrappers, whole-value binary reads and recursive
 * key copying. Each method is built only from the pure virtual operations, so every backend gets
 * them unchanged. Values are decoded here the same way they are stored: strings carry a trailing
 * zero byte and numbers are little-endian.
 */
#include "blob/IRegistry.h"

#include <cstdio>
#include <utility>

namespace common {

namespace {
std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// Runs f and drops whatever it throws: the never-throwing twins report nothing.
template <typename F>
void Swallow(F&& f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

// Asks for the length first, then reads that many bytes.
template <typename F>
std::vector<uint8_t> ReadWholeBinary(F&& get) {
    // The first call passes a null buffer only to learn the length; the buffer is then sized to it
    // and resized to the count the second call reports.
    uint32_t length = 0;
    get(nullptr, 0, &length);
    std::vector<uint8_t> bytes(length);
    // An empty value skips the second call, since a zero buffer size with a buffer is refused.
    if (length != 0) {
        get(bytes.data(), length, &length);
        bytes.resize(length);
    }
    return bytes;
}
}  // namespace

CValueDoesNotExistException::CValueDoesNotExistException(const std::string& valueName)
    : CRegistryException("Value " + Quoted(valueName) + " does not exist") {}

CTypeMismatchException::CTypeMismatchException(const std::string& valueName, uint32_t expectedType,
                                               uint32_t storedType)
    : CRegistryException("Type mismatch on value " + Quoted(valueName) + ", expected " +
                         RegistryValueTypeName(expectedType) + " but got " + RegistryValueTypeName(storedType)) {}

const char* RegistryValueTypeName(uint32_t type) noexcept {
    switch (type) {
        case eRegistryValueString: return "string";
        case eRegistryValueNumber: return "unsigned number";
        case eRegistryValueBinary: return "binary";
        default: return "unknown";
    }
}

std::string CRegistryValue::Text() const {
    auto hex = [this] {
        std::string text = "0x";
        char digits[3];
        for (uint8_t byte : data) {
            // "%2.2x" prints two lowercase hex digits per byte, and digits has room for those two
            // plus the terminator.
            std::snprintf(digits, sizeof digits, "%2.2x", byte);
            text += digits;
        }
        return text;
    };
    switch (uType) {
        case eRegistryValueString: {
            std::string text(data.begin(), data.end());
            // Stored strings keep their zero byte, which is dropped for display.
            if (!text.empty() && text.back() == '\0') text.pop_back();
            return "String: " + text;
        }
        case eRegistryValueNumber: {
            uint32_t value = 0;
            // Bytes are read little-endian: a shorter value leaves the high bytes zero and bytes
            // beyond the fourth are ignored, so 01 02 reads as 0x00000201.
            for (size_t i = 0; i < data.size() && i < 4; ++i) value |= uint32_t(data[i]) << (8 * i);
            char text[32];
            std::snprintf(text, sizeof text, "Number: 0x%8.8x", value);
            return text;
        }
        case eRegistryValueBinary: return "Binary: " + hex();
        default: return "Unknown: " + hex();
    }
}

void IKey::DeleteSubKeyNoThrow(const std::string& path) noexcept {
    Swallow([&] { DeleteSubKey(path); });
}

void IKey::DeleteSubKeyTreeNoThrow(const std::string& path) noexcept {
    Swallow([&] { DeleteSubKeyTree(path); });
}

void IKey::DeleteValueNoThrow(const std::string& name) noexcept {
    Swallow([&] { DeleteValue(name); });
}

std::vector<uint8_t> IKey::ReadBinaryValue(const std::string& name) {
    return ReadWholeBinary([&](void* pBuffer, uint32_t size, uint32_t* pLength) {
        GetBinaryValue(name, pBuffer, size, pLength);
    });
}

void IKey::CopyTo(IKey& destination) {
    // Everything is read before anything is written, so a destination inside
    // this key's own tree does not feed the walk.
    std::vector<CRegistryValue> values;
    // Both iterations are copied into vectors before any write.
    for (auto it = ValuesBegin(), end = ValuesEnd(); it != end; ++it) values.push_back(*it);
    std::vector<std::string> subKeys;
    for (auto it = SubKeysBegin(), end = SubKeysEnd(); it != end; ++it) subKeys.push_back(*it);

    for (const CRegistryValue& value : values) {
        switch (value.uType) {
            case eRegistryValueString: {
                std::string text(value.data.begin(), value.data.end());
                // The stored zero byte is stripped because SetStringValue refuses text with an
                // embedded zero.
                if (!text.empty() && text.back() == '\0') text.pop_back();
                destination.SetStringValue(value.name, text);
                break;
            }
            case eRegistryValueNumber: {
                uint32_t number = 0;
                for (size_t i = 0; i < value.data.size() && i < 4; ++i) number |= uint32_t(value.data[i]) << (8 * i);
                destination.SetNumberValue(value.name, number);
                break;
            }
            case eRegistryValueBinary:
                destination.SetBinaryValue(value.name, value.data.data(), static_cast<uint32_t>(value.data.size()));
                break;
            default: break;  // no interface writes other types
        }
    }
    for (const std::string& name : subKeys) {
        // Each source and target handle is dropped at the end of its iteration, which matters
        // because handles are exclusive and the same key cannot be opened twice.
        KeyPtr source = OpenSubKey(name);
        KeyPtr target = destination.CreateSubKey(name, false);
        source->CopyTo(*target);
    }
}

void IRegistry::DeleteKeyNoThrow(const std::string& path) noexcept {
    Swallow([&] { DeleteKey(path); });
}

void IRegistry::DeleteKeyTreeNoThrow(const std::string& path) noexcept {
    Swallow([&] { DeleteKeyTree(path); });
}

void IRegistry::DeleteValueNoThrow(const std::string& keyPath, const std::string& name) noexcept {
    Swallow([&] { DeleteValue(keyPath, name); });
}

std::vector<uint8_t> IRegistry::ReadBinaryValue(const std::string& keyPath, const std::string& name) {
    return ReadWholeBinary([&](void* pBuffer, uint32_t size, uint32_t* pLength) {
        GetBinaryValue(keyPath, name, pBuffer, size, pLength);
    });
}

}  // namespace common
