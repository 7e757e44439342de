// Fuzz target: any bytes as a content server's reply to the session. Each
// parser must either accept the bytes or throw a library exception, never
// write outside the output block or the caller's buffers (the sanitizers
// watch), never deliver more than the buffers hold, and never accept sizes
// beyond the protocol's limits.
//
// First byte: the parser (low 3 bits) and, for file blocks, the layout of
// the caller's buffers (high bits); the rest is the reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "session/CSessionReplyReader.h"
#include "core/CRuntimeError.h"
#include "core/CMallocedBlock.h"

using namespace Varn::CSClient;

namespace {

constexpr uint32_t cuSession = 0x51515151;

void ReadFileBlocks(CSessionReplyReader& reader, uint8_t uLayout) {
    // One to four buffers of uneven sizes, 1 byte to 80000 bytes in all.
    static const uint32_t cuSizes[] = {1, 100, 32767, 32768, 32769, 40000, 65536, 10000};
    const uint32_t uCount = 1 + (uLayout & 3);
    std::vector<std::vector<uint8_t>> storage;
    RecvBufVector buffers;
    for (uint32_t u = 0; u < uCount; ++u) {
        storage.emplace_back(cuSizes[((uLayout >> 2) + u) & 7] / uCount + 1);
        buffers.push_back({storage.back().data(), uint32_t(storage.back().size())});
    }
    const uint32_t uCapacity = RecvBufCapacity(buffers);
    uint32_t uDelivered = 0;
    uint32_t uCompressed = 0;
    reader.ReadFileBlocksReply(BlocksForCapacity(uCapacity), buffers, uDelivered, &uCompressed);
    if (uDelivered > uCapacity) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    CMemoryByteSource source(data + 1, size - 1);
    CSessionReplyReader reader(source, cuSession);
    common::CMallocedBlock out;
    try {
        switch (data[0] & 7) {
        case 0: reader.ReadVersionReply(); break;
        case 1: reader.ReadLoginReply(); break;
        case 2: {
            uint32_t h = 0, fingerprint = 0;
            reader.ReadOpenStorageReply(&h, &fingerprint);
            break;
        }
        case 3: reader.ReadLogoutReply(); break;
        case 4:
            reader.ReadBulkReply(out);
            if (out.Size() > cuMaxBulkReplySize) std::abort();
            break;
        case 5:
            reader.ReadPurgeListReply(out);
            if (out.Size() % 4 != 0 || out.Size() / 4 > cuMaxPurgeListItems) std::abort();
            break;
        default: ReadFileBlocks(reader, data[0] >> 3); break;
        }
    } catch (const common::CRuntimeError&) {
    }
    return 0;
}
