// Feeds arbitrary bytes to every configuration record class, with and without
// a dump sink, and reads a valid record through its accessors. Malformed
// input must end in a blob exception (the base of every record's
// CValidateFieldsException); anything else escapes and is reported.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

#include "records/CClientConfigRecord.h"
#include "records/CContentDescriptionRecord.h"

namespace {

using common::CMultiFieldBlob;

template <class F>
void Guard(F f) {
    try {
        f();
    } catch (const CMultiFieldBlob::CBlobException&) {
    }
}

void ReadClientConfig(const std::vector<uint8_t>& bytes, bool bDump) {
    Varn::CClientConfigRecord record(bytes);
    if (bDump) {
        std::ostringstream dump;
        record.ValidateFields(&dump, 0);
    }
    try {
        record.GetCustomPackageVersion("KorvoAPIUpdater");
    } catch (const CMultiFieldBlob::CBlobException&) {
        throw;
    } catch (const common::CRuntimeError&) {  // "Custom client config field not found"
    }
}

void ReadContentDescription(const std::vector<uint8_t>& bytes, Varn::CContentDescriptionRecord::EForm form, bool bDump) {
    Varn::CContentDescriptionRecord record(bytes, form);
    if (bDump) {
        std::ostringstream dump;
        record.ValidateFields(&dump, 0);
    }
    for (uint32_t uAppId : record.GetAppIds()) {
        Varn::CAppRecord app = record.GetAppRecord(uAppId);
        app.GetName();
        app.GetLegacyInstallDirName();
        app.GetFilesystems();
        Guard([&] { app.GetDepotEncryptionKey(app.GetCurrentVersionId()); });
        record.GetAppPublicKeyText(uAppId);
    }
    for (uint32_t uSubscriptionId : record.GetAllSubscriptions().GetFieldIds())
        record.GetAllSubscriptions().GetRecord<Varn::CSubscriptionRecord>(uSubscriptionId).GetAppIds();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    const bool bDump = size > 0 && (data[size - 1] & 1);
    Guard([&] { ReadClientConfig(bytes, bDump); });
    Guard([&] { ReadContentDescription(bytes, Varn::CContentDescriptionRecord::eStrippedDownRecord, bDump); });
    Guard([&] { ReadContentDescription(bytes, Varn::CContentDescriptionRecord::eFullRecord, bDump); });
    Guard([&] { Varn::CAppRecord record(bytes); record.GetFilesystems(); });
    return 0;
}
