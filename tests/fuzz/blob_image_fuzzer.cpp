// Fuzz target with two modes.
//  - Input starting with 0x01: the bytes are a blob image. Parsing must either
//    succeed or throw a blob exception; a parsed blob is walked, its nested
//    images opened as children, edited, written out and read back.
//  - Any other input: a script of edits on a root, a child and a grandchild
//    (adds, updates, deletes, compression on and off, write-outs), checked
//    against a plain map after every write-out.
#include <cstddef>
#include <cstdint>
#include <map>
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

using Model = std::map<std::string, std::string>;

// Reads the image back and compares root, child "c" and grandchild "g".
void Verify(const std::vector<uint8_t>& image, const Model (&models)[3]) {
    CMultiFieldBlob root(CMultiFieldBlob::eCopyOnWrite, image.data(), uint32_t(image.size()), 7, 0);
    CMultiFieldBlob child(&root, "c");
    CMultiFieldBlob grandchild(&child, "g");
    CMultiFieldBlob* blobs[3] = {&root, &child, &grandchild};
    for (int i = 0; i < 3; ++i) {
        Model seen;
        for (auto f : *blobs[i])
            if (!(i < 2 && f.Name() == (i == 0 ? "c" : "g")))
                seen.emplace(std::string(f.Name()), std::string(reinterpret_cast<const char*>(f.pData), f.uDataLength));
        if (seen != models[i]) __builtin_trap();
    }
}

void RunScript(const uint8_t* data, size_t size) {
    size_t pos = 0;
    auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
    CMultiFieldBlob root(4, next() % 64);
    root.AddEmptyChildField("c");
    Model models[3];
    CMultiFieldBlob child(&root, "c");
    child.AddEmptyChildField("g");
    CMultiFieldBlob grandchild(&child, "g");
    CMultiFieldBlob* blobs[3] = {&root, &child, &grandchild};
    while (pos < size) {
        uint8_t op = next();
        int which = (op >> 4) % 3;
        CMultiFieldBlob& blob = *blobs[which];
        std::string name = "n" + std::to_string(next() % 12);
        switch (op % 6) {
            case 0:
            case 1: {
                std::string value(next() * (op % 2 ? 8 : 1), char('a' + op % 26));
                blob.AddOrUpdateField(name, value.data(), uint32_t(value.size()));
                models[which][name] = value;
                break;
            }
            case 2:
                if (blob.DeleteField(name) != (models[which].erase(name) == 1)) __builtin_trap();
                break;
            case 3:
                if (which == 0) break;  // the root stays plaintext so children stay valid
                if (op & 0x80) blob.SetAutoZLibCompression(uint16_t(1 + next() % 9));
                else blob.ClearAutoPreprocessing();
                break;
            case 4: {
                std::vector<CMultiFieldBlob::TFieldToAdd> fields;
                std::vector<std::string> names;
                for (int i = 0; i < 3; ++i) names.push_back("m" + std::to_string(next() % 8));
                for (const auto& n : names) fields.push_back({n, n.data(), uint32_t(n.size())});
                try {
                    blob.AddFields(fields);
                    for (const auto& n : names) models[which][n] = n;
                } catch (const CMultiFieldBlob::CFieldAlreadyExistsException&) {
                }
                break;
            }
            case 5:
                Verify(root.GetSerializedImageCopy(), models);
                break;
        }
    }
    Verify(root.GetSerializedImageCopy(), models);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A failed bookkeeping check is a finding too.
    static const int listener = common::AddAssertionListener(
        [](const char*, const char*, const char*, const char*, uint32_t) { __builtin_trap(); });
    (void)listener;
    if (size > 1 << 20 || AsksForHugeSpare(data, uint32_t(size))) return 0;
    if (size != 0 && data[0] != 1) {
        RunScript(data, size);  // every edit here is valid: any exception is a finding
        return 0;
    }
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
