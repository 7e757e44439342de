// Fuzz target: any bytes as a blob image. Parsing must either succeed or
// throw a blob exception; a parsed blob is walked, its nested images opened
// as children, edited, written out and read back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blob/CMultiFieldBlob.h"
#include "core/ByteIO.h"
#include "core/DebugAssert.h"

using common::CMultiFieldBlob;

namespace {

const uint8_t cKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

// A compressed image may ask for a huge zero-filled spare, which is valid
// but only measures the allocator; such inputs are skipped.
bool AsksForHugeSpare(const uint8_t* p, uint32_t n) {
    return n >= 20 && p[0] == 1 && p[1] == 'C' && common::LoadLE32(p + 14) > (1u << 22);
}

void Walk(CMultiFieldBlob& blob, int depth) {
    std::vector<std::string> nested;
    for (auto f : blob) {
        if (f.uNameLength == 4) (void)blob.GetNumericFieldName(f.uIndexPosition);
        try {
            (void)blob.GetFieldDataAsCString(f.uIndexPosition);
        } catch (const CMultiFieldBlob::CStringFieldNotTerminatedException&) {
        }
        if (f.uDataLength >= 10 && f.pData[0] == 1 && !AsksForHugeSpare(f.pData, f.uDataLength))
            nested.emplace_back(f.Name());
    }
    if (depth >= 3) return;
    for (const auto& name : nested) {
        try {
            CMultiFieldBlob child(&blob, name, cKey);
            Walk(child, depth + 1);
            child.AddOrUpdateField("fz", name.data(), uint32_t(name.size()));
            child.DeleteField("fz");
        } catch (const CMultiFieldBlob::CBlobException&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A failed bookkeeping check is a finding too.
    static const int listener = common::AddAssertionListener(
        [](const char*, const char*, const char*, const char*, uint32_t) { __builtin_trap(); });
    (void)listener;
    if (size > 1 << 20 || AsksForHugeSpare(data, uint32_t(size))) return 0;
    // An exact-size copy, so that any read past the end is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) std::copy(data, data + size, copy.get());
    try {
        CMultiFieldBlob blob(CMultiFieldBlob::eCopyOnWrite, size == 0 ? nullptr : copy.get(), uint32_t(size), 7, 0, cKey);
        Walk(blob, 0);
        uint32_t n = blob.GetNumFields();
        blob.AddOrUpdateFieldU32(0xF0F0F0F0u, n);
        std::vector<uint8_t> image = blob.GetSerializedImageCopy();
        // What we write, we read back with the same field count.
        CMultiFieldBlob again(CMultiFieldBlob::eCopyOnWrite, image.data(), uint32_t(image.size()), 7, 0, cKey);
        if (again.GetNumFields() != blob.GetNumFields()) __builtin_trap();
    } catch (const CMultiFieldBlob::CBlobException&) {
    } catch (const common::CRuntimeError&) {
    }
    return 0;
}
