#include "blob/IRegistry.h"

#include <cstdio>
#include <utility>

namespace common {

namespace {
std::string Quoted(const std::string& name) { return "\"" + name + "\""; }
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
            std::snprintf(digits, sizeof digits, "%2.2x", byte);
            text += digits;
        }
        return text;
    };
    switch (uType) {
        case eRegistryValueString: {
            std::string text(data.begin(), data.end());
            if (!text.empty() && text.back() == '\0') text.pop_back();
            return "String: " + text;
        }
        case eRegistryValueNumber: {
            uint32_t value = 0;
            for (size_t i = 0; i < data.size() && i < 4; ++i) value |= uint32_t(data[i]) << (8 * i);
            char text[32];
            std::snprintf(text, sizeof text, "Number: 0x%8.8x", value);
            return text;
        }
        case eRegistryValueBinary: return "Binary: " + hex();
        default: return "Unknown: " + hex();
    }
}

bool CSubKeyIterator::operator==(const CSubKeyIterator& other) const {
    bool endA = !m_pImpl || m_pImpl->AtEnd();
    bool endB = !other.m_pImpl || other.m_pImpl->AtEnd();
    if (endA || endB) return endA == endB;
    return m_pImpl->Equals(*other.m_pImpl);
}

bool CValueIterator::operator==(const CValueIterator& other) const {
    bool endA = !m_pImpl || m_pImpl->AtEnd();
    bool endB = !other.m_pImpl || other.m_pImpl->AtEnd();
    if (endA || endB) return endA == endB;
    return m_pImpl->Equals(*other.m_pImpl);
}

void IKey::DeleteSubKeyNoThrow(const std::string& path) noexcept {
    try {
        DeleteSubKey(path);
    } catch (...) {
    }
}

void IKey::DeleteSubKeyTreeNoThrow(const std::string& path) noexcept {
    try {
        DeleteSubKeyTree(path);
    } catch (...) {
    }
}

void IKey::DeleteValueNoThrow(const std::string& name) noexcept {
    try {
        DeleteValue(name);
    } catch (...) {
    }
}

std::vector<uint8_t> IKey::ReadBinaryValue(const std::string& name) {
    uint32_t length = 0;
    GetBinaryValue(name, nullptr, 0, &length);
    std::vector<uint8_t> bytes(length);
    if (length != 0) {
        GetBinaryValue(name, bytes.data(), length, &length);
        bytes.resize(length);
    }
    return bytes;
}

void IKey::CopyTo(IKey& destination) {
    // Everything is read before anything is written, so a destination inside
    // this key's own tree does not feed the walk.
    std::vector<CRegistryValue> values;
    for (auto it = ValuesBegin(), end = ValuesEnd(); it != end; ++it) values.push_back(*it);
    std::vector<std::string> subKeys;
    for (auto it = SubKeysBegin(), end = SubKeysEnd(); it != end; ++it) subKeys.push_back(*it);

    for (const CRegistryValue& value : values) {
        switch (value.uType) {
            case eRegistryValueString: {
                std::string text(value.data.begin(), value.data.end());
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
        KeyPtr source = OpenSubKey(name);
        KeyPtr target = destination.CreateSubKey(name, false);
        source->CopyTo(*target);
    }
}

void IRegistry::DeleteKeyNoThrow(const std::string& path) noexcept {
    try {
        DeleteKey(path);
    } catch (...) {
    }
}

void IRegistry::DeleteKeyTreeNoThrow(const std::string& path) noexcept {
    try {
        DeleteKeyTree(path);
    } catch (...) {
    }
}

void IRegistry::DeleteValueNoThrow(const std::string& keyPath, const std::string& name) noexcept {
    try {
        DeleteValue(keyPath, name);
    } catch (...) {
    }
}

std::vector<uint8_t> IRegistry::ReadBinaryValue(const std::string& keyPath, const std::string& name) {
    uint32_t length = 0;
    GetBinaryValue(keyPath, name, nullptr, 0, &length);
    std::vector<uint8_t> bytes(length);
    if (length != 0) {
        GetBinaryValue(keyPath, name, bytes.data(), length, &length);
        bytes.resize(length);
    }
    return bytes;
}

}  // namespace common
