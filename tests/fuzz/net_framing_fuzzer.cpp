// Feeds arbitrary bytes, cut into arbitrary pieces, to the length-prefixed
// receive of CWSABUFWrapper and compares every message it yields with a
// straightforward reading of the same stream. Also runs the 6-byte endpoint
// decoder and the host:port splitter (which never resolves names) on the
// input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/ByteIO.h"
#include "core/CRuntimeError.h"
#include "net/CIPAddrPort.h"
#include "net/CWSABUFWrapper.h"

using namespace common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t bufferSize = 4 + data[0] * 2u;
    uint32_t seed = data[1] | 1u;
    const uint8_t* stream = data + 2;
    const size_t streamSize = size - 2;

    {
        std::vector<CIPAddrPort> out;
        try {
            DeserializeIPAddrPorts(stream, streamSize, out);
        } catch (const CRuntimeError&) {
        }
        std::string host;
        uint16_t port = 0;
        bool bPortGiven = false;
        try {
            SplitIPAddrPortText(std::string(reinterpret_cast<const char*>(stream), streamSize), &host, &port, &bPortGiven);
            if (bPortGiven && port == 0) std::abort();
        } catch (const CRuntimeError&) {
        }
    }

    CWSABUFWrapper w(bufferSize);
    size_t fed = 0;       // bytes handed to the wrapper
    size_t expectAt = 0;  // where the reference reader stands
    for (;;) {
        // The reference: the next message, or the failure it must cause.
        if (streamSize - expectAt < 4) break;  // not even a whole prefix left: the wrapper would wait
        const uint32_t len = LoadBE32(stream + expectAt);
        const bool bBad = len == 0 || len > bufferSize;
        if (!bBad && streamSize - expectAt - 4 < len) break;  // incomplete message: would wait

        try {
            uint32_t got = w.PrepareToReceiveLengthPrefixedMsg();
            while (got == 0 && w.IsReceivePending()) {
                const CWSABUF& area = w.GetCurrentWSABUF();
                seed = seed * 1103515245u + 12345u;
                size_t piece = 1 + (seed >> 16) % 64;
                size_t n = std::min<size_t>({piece, area.len, streamSize - fed});
                if (n == 0) std::abort();  // the reference said the stream holds enough
                std::memcpy(area.buf, stream + fed, n);
                fed += n;
                if (w.CompleteReceive(static_cast<uint32_t>(n))) got = w.GetSizeOfLengthPrefixedMsg();
            }
            if (bBad || got != len) std::abort();
            const uint8_t* body = w.ExtractGap(len);
            if (std::memcmp(body, stream + expectAt + 4, len) != 0) std::abort();
            w.FinishedExtracting();
        } catch (const CRuntimeError& e) {
            if (!bBad || std::strcmp(e.what(), "ProtocolError - Bad message LengthPrefix") != 0) std::abort();
            return 0;
        }
        expectAt += 4 + len;
    }
    return 0;
}
