// Fuzz target: any bytes as what a directory server or a config server
// answers after a successful handshake. The client command must either
// return a checked result or throw; it must never read past what arrived or
// allocate what the reply merely claims.
//
// First byte: which command (directory request, config command 1 or 9);
// the rest is sent as the reply, then the server closes the connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blob/CBlobRegistry.h"
#include "records/CClientConfigRecord.h"
#include "discovery/ConfigServerCommands.h"
#include "discovery/GeneralDirectoryServer.h"
#include "discovery/ServerAddressCache.h"
#include "core/CMallocedBlock.h"
#include "support/CTcpServer.h"
#include "net/CWSABUFWrapper.h"
#include "platform/SocketStartup.h"

namespace {

std::mutex g_Lock;
std::vector<uint8_t> g_Reply;
bool g_bConfig = false;

void Serve(common::CTcpServerConnection& c) {
    std::vector<uint8_t> reply;
    bool bConfig;
    {
        std::lock_guard<std::mutex> guard(g_Lock);
        reply = g_Reply;
        bConfig = g_bConfig;
    }
    c.ReceiveExactly(4);
    c.Wrapper().ExtractNextU32();
    c.Wrapper().FinishedExtracting();
    c.Wrapper().AppendU8(1);
    if (bConfig) c.Wrapper().AppendU32(0x7F000001);
    c.Send();
    // The request (length-prefixed for both protocols here).
    c.ReceiveExactly(4);
    uint32_t uLength = c.Wrapper().ExtractNextU32();
    c.Wrapper().FinishedExtracting();
    c.ReceiveExactly(uLength);
    c.Wrapper().ExtractGap(uLength);
    c.Wrapper().FinishedExtracting();
    if (!reply.empty()) {
        c.Wrapper().Append(reply.data(), static_cast<uint32_t>(reply.size()));
        c.Send();
    }
}

struct CSetUp {
    std::unique_ptr<common::CTcpServer> pServer;
    CSetUp() {
        platform::SocketStartup();
        std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("korvo-discovery-fuzz-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
        auto pRegistry = std::make_shared<common::CBlobRegistry>((dir / "ClientRegistry.blob").string(), false, 1000);
        Varn::SetDiscoveryRegistryProvider([pRegistry] { return pRegistry; });
        pServer = std::make_unique<common::CTcpServer>(common::MakeTcpHandlerFactory(Serve));
        pServer->Start(0);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CSetUp s_SetUp;
    if (size == 0 || size > 4096) return 0;
    uint8_t uWhich = data[0] % 3;
    {
        std::lock_guard<std::mutex> guard(g_Lock);
        g_Reply.assign(data + 1, data + size);
        g_bConfig = uWhich != 0;
    }
    common::CIPAddrPort server = s_SetUp.pServer->GetEndpoint();
    try {
        if (uWhich == 0) {
            std::vector<common::CIPAddrPort> out;
            uint32_t n = Varn::FindServerIPAddrPorts(3, {server}, out, nullptr);
            if (n != out.size() || n > 42) std::abort();
        } else if (uWhich == 1) {
            Varn::GetClientConfigRecord(server, nullptr);
        } else {
            uint8_t digest[20] = {};
            common::CMallocedBlock record;
            bool f1, f2, f3;
            uint32_t v1, v2;
            if (Varn::GetContentDescriptionRecordIfChanged(server, digest, record, f1, f2, f3, v1, v2, nullptr) &&
                record.Size() + 16 > size)
                std::abort();  // more record than bytes were sent
        }
    } catch (const std::exception&) {
    }
    return 0;
}
