// Fuzz target: any bytes as the body of a content-server directory reply.
// Each decoder must either accept the whole body, appending exactly the
// count it returns (never more than asked for), or throw and append nothing.
//
// First byte: which decoder (form A, form B, query 3) and the maximum asked
// for; the rest is the body, placed in the message buffer as a receive would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/CRuntimeError.h"
#include "discovery/ContentServerDirectory.h"
#include "net/CWSABUFWrapper.h"

namespace {

// Puts the bytes into the wrapper through its transfer interface.
void Load(common::CWSABUFWrapper& wrapper, const uint8_t* data, uint32_t size) {
    if (!wrapper.PrepareToReceive(size)) return;
    void* pArea = nullptr;
    size_t uLength = 0;
    if (wrapper.GetPendingIo(&pArea, &uLength, 1) != 1 || uLength != size) std::abort();
    std::memcpy(pArea, data, size);
    if (!wrapper.CompleteReceive(size)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > Varn::cuCSDSCellSelectionBufferSize + 1) return 0;
    const uint8_t uWhich = data[0] % 3;
    const uint32_t uMax = data[0] / 3;  // 0 .. 85
    const uint32_t uBody = static_cast<uint32_t>(size - 1);
    common::CWSABUFWrapper wrapper(Varn::cuCSDSCellSelectionBufferSize);
    Load(wrapper, data + 1, uBody);

    std::vector<common::CIPAddrPort> endpoints(1);
    std::vector<Varn::CContentServerRecord> records(1);
    uint32_t uCount = 0;
    try {
        if (uWhich == 0) uCount = Varn::ExtractContentServersForCell(wrapper, uMax, endpoints);
        else if (uWhich == 1) uCount = Varn::ExtractContentServersForAppVersion(wrapper, uMax, records);
        else uCount = Varn::ExtractCellSelectionServers(wrapper, endpoints);
    } catch (const common::CRuntimeError&) {
        if (endpoints.size() != 1 || records.size() != 1) std::abort();
        return 0;
    }
    const size_t uAppended = (uWhich == 1 ? records.size() : endpoints.size()) - 1;
    if (uAppended != uCount) std::abort();
    if (uWhich != 2 && uCount > uMax) std::abort();
    // Every byte was consumed: 2 + 16 per entry (queries 0) or 6 (query 3).
    if (uBody != 2 + uCount * (uWhich == 2 ? 6u : Varn::cuCSDSContentServerEntrySize)) std::abort();
    return 0;
}
