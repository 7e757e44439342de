// Builds a record image field by field, for the side that produces records
// (the local network server, tools, tests). The image is written by the blob
// format code, so what is built is exactly what the record classes read.
//
// Usage:
//   Varn::CRecordBuilder packages;
//   packages.SetNamedU32("KorvoAPIUpdater", 7);
//   Varn::CRecordBuilder config = Varn::MakeClientConfigRecordBuilder();
//   config.SetRecord(Varn::CClientConfigRecord::eCustomPackageVersionsRecord, packages);
//   Varn::CClientConfigRecord record(config.Serialize());  // validates
//
// Fields keep the order in which they were first set; setting a field again
// replaces its data in place. A builder is a plain value (copyable, not
// thread-safe). Nothing is validated until a record class is built over the
// image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Varn {

class CRecordBuilder {
public:
    // Fields named by number (4-byte little-endian name).
    CRecordBuilder& SetU32(uint32_t id, uint32_t uValue);
    CRecordBuilder& SetU16(uint32_t id, uint16_t uValue);
    CRecordBuilder& SetTime(uint32_t id, uint64_t uPackedTime);
    CRecordBuilder& SetBool(uint32_t id, bool bValue);
    // The text followed by a terminating zero byte.
    CRecordBuilder& SetText(uint32_t id, std::string_view text);
    CRecordBuilder& SetBytes(uint32_t id, const void* pData, size_t uSize);
    CRecordBuilder& SetBytes(uint32_t id, const std::vector<uint8_t>& data) { return SetBytes(id, data.data(), data.size()); }
    // A nested record: the child's complete image.
    CRecordBuilder& SetRecord(uint32_t id, const CRecordBuilder& child) { return SetBytes(id, child.Serialize()); }
    CRecordBuilder& SetRecord(uint32_t id, const std::vector<uint8_t>& childImage) { return SetBytes(id, childImage); }
    // A key with no data (key-only collections).
    CRecordBuilder& SetKey(uint32_t id) { return SetBytes(id, nullptr, 0); }

    // Fields named by text (the name's bytes, no terminator).
    CRecordBuilder& SetNamedBytes(std::string_view name, const void* pData, size_t uSize);
    CRecordBuilder& SetNamedU32(std::string_view name, uint32_t uValue);

    bool Remove(uint32_t id);
    bool Has(uint32_t id) const;
    size_t GetNumFields() const noexcept { return m_Fields.size(); }

    // The plaintext blob image, without spare capacity.
    std::vector<uint8_t> Serialize() const;

private:
    CRecordBuilder& SetRaw(std::string name, const void* pData, size_t uSize);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> m_Fields;
};

// --- Ready-made records with every required field, for servers and tests ---

// A client config record of version 3: all versions 0, beta passwords "beta",
// and the given custom package table as field 14 (left out when empty).
CRecordBuilder MakeClientConfigRecordBuilder(const std::map<std::string, uint32_t>& customPackageVersions = {});

// A file system (depot) of an application.
struct TDepotMount {
    uint32_t uDepotId = 0;
    std::string mountName;  // empty: the install directory itself
    bool bIsOptional = false;
};

// What MakeAppRecordBuilder needs to describe one application.
struct TAppDescription {
    uint32_t uAppId = 0;
    std::string name;
    std::string installDirName;
    uint32_t uCurrentVersionId = 0;
    uint32_t uBetaVersionId = 0xFFFFFFFF;  // none
    std::string betaVersionPassword = "nobeta";
    std::vector<TDepotMount> filesystems;  // in order
    // Versions to list (the current one is always listed); each gets this key.
    std::vector<uint32_t> versionIds;
    std::string depotEncryptionKey;  // empty or 32 characters
    std::string publicKeyText;       // hex DER; goes into the public keys record
};

CRecordBuilder MakeAppRecordBuilder(const TAppDescription& app);

// A content description record of version 10 over the given applications,
// with one subscription (id 1, "Everything", no cost) holding all of them and
// the applications' public keys. The full form adds field 6 with an empty
// encrypted private key per application.
CRecordBuilder MakeContentDescriptionRecordBuilder(const std::vector<TAppDescription>& apps, bool bFullRecord = false,
                                                   uint64_t uLastChangedTime = 0);

}  // namespace Varn
