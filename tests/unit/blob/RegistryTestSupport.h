// Helpers of the registry tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/ByteIO.h"

namespace registrytest {

// Runs f and checks that it throws exactly the message, as an E.
template <typename E>
void ExpectThrows(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(e.what(), message) << "type " << typeid(e).name();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception type " << typeid(e).name() << ": " << e.what();
    }
}

// Size of serialized blob plus spare capacity, from an image's header.
inline uint64_t ImageSizeFromHeader(const std::string& bytes) {
    if (bytes.size() < 10) return 0;
    auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    return uint64_t(common::LoadLE32(p + 2)) + common::LoadLE32(p + 6);
}

// A plaintext image written field by field, for files the registry would
// never write itself.
class CImage {
public:
    CImage& Field(const std::string& name, const std::string& data) {
        common::CByteWriter w;
        w.LE16(uint16_t(name.size()));
        w.LE32(uint32_t(data.size()));
        w.Append(name);
        w.Append(data);
        m_Fields.append(w.Bytes().begin(), w.Bytes().end());
        return *this;
    }
    CImage& Field(uint32_t number, const std::string& data) { return Field(Numeric(number), data); }
    std::string Bytes(uint32_t spare = 0) const {
        common::CByteWriter w;
        w.U8(0x01);
        w.U8('P');
        w.LE32(uint32_t(10 + m_Fields.size()));
        w.LE32(spare);
        std::string out(w.Bytes().begin(), w.Bytes().end());
        return out + m_Fields + std::string(spare, '\0');
    }
    static std::string Numeric(uint32_t number) {
        uint8_t b[4];
        common::StoreLE32(b, number);
        return std::string(reinterpret_cast<char*>(b), 4);
    }

private:
    std::string m_Fields;
};

// A key image with the given subkeys and values blob images.
inline std::string KeyImage(const std::string& subKeys = CImage().Bytes(), const std::string& values = CImage().Bytes()) {
    return CImage().Field(1, subKeys).Field(2, values).Bytes();
}

inline std::string ValueImage(uint32_t type, const std::string& data) {
    return CImage().Field(1, CImage::Numeric(type)).Field(2, data).Bytes();
}

inline std::string RegistryImage(const std::string& topKey) { return CImage().Field("TopKey", topKey).Bytes(); }

}  // namespace registrytest
