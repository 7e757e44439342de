// korvo-netd's content servers on the wire: every reply of a session byte
// for byte, pipelined requests, the content-server directory's list of the
// servers that hold a version, the fault switches, and resident memory with
// clients that do not read (printed, with a generous ceiling); each of these
// with the blocks compressed while serving and taken from block files made
// at the same level, which must give the same bytes. Then block files that
// are damaged, and many sessions with pipelined requests at once.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "core/ByteIO.h"
#include "discovery/ContentServerDirectory.h"
#include "integration/BlockFileImage.h"
#include "integration/RawClient.h"
#include "integration/RunUpdateSupport.h"
#include "platform/SocketStartup.h"

namespace runupdatetest {
namespace {

constexpr uint32_t cuDepot = 5;
constexpr uint32_t cuVersion = 2;
constexpr uint32_t cuFingerprint = 0xA1B2C3D4;
constexpr size_t cuBlock = 32768;
const CBytes cHandshake = {0, 0, 0, 7};

CBytes BE32(uint32_t u) {
    CBytes b(4);
    common::StoreBE32(b.data(), u);
    return b;
}
CBytes BE16(uint16_t u) { return {uint8_t(u >> 8), uint8_t(u)}; }
CBytes Bytes(const std::string& s) { return CBytes(s.begin(), s.end()); }

// Text that compresses well, and bytes that do not compress at all.
std::string Text(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of a depot file\n";
    s.resize(n);
    return s;
}
std::string Noise(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// The stored depot version every test serves.
struct CStoredVersion {
    std::string manifest, checksums;
    std::vector<uint32_t> purgeFrom1;
    std::map<uint32_t, std::string> files;
};

const CStoredVersion& Stored() {
    static const CStoredVersion s_Version = [] {
        CStoredVersion v;
        v.manifest = Text(300);
        common::StoreLE32(reinterpret_cast<uint8_t*>(&v.manifest[48]), cuFingerprint);
        v.checksums = Noise(40000);  // two chunks
        v.purgeFrom1 = {4, 0x01020304, 7};
        v.files = {{0, ""},
                   {1, "x"},
                   {2, Text(32768)},
                   {3, Text(32769)},
                   {4, Text(100000)},
                   {5, Noise(40000)}};
        return v;
    }();
    return s_Version;
}

// Stores the version by hand; with bBlockFiles each file also gets its block
// file, made at the server's level for compressing while serving (1), so that
// both ways of serving give the same bytes.
void Store(const CNetwork& network, const CStoredVersion& v, uint32_t uDepot, uint32_t uVersion,
           bool bBlockFiles = false) {
    const std::string dir = network.Root() + "/depots/" + std::to_string(uDepot) + "/" + std::to_string(uVersion);
    korvotest::RunCommand("mkdir -p " + Quote(dir + "/files") + " " + Quote(dir + "/purge"));
    korvotest::WriteFile(dir + "/manifest.bin", v.manifest);
    korvotest::WriteFile(dir + "/checksums.bin", v.checksums);
    std::string purge(4 * v.purgeFrom1.size(), '\0');
    for (size_t i = 0; i < v.purgeFrom1.size(); ++i)
        common::StoreLE32(reinterpret_cast<uint8_t*>(&purge[4 * i]), v.purgeFrom1[i]);
    korvotest::WriteFile(dir + "/purge/1.bin", purge);
    for (const auto& [uId, content] : v.files) {
        korvotest::WriteFile(dir + "/files/" + std::to_string(uId), content);
        if (bBlockFiles)
            korvotest::WriteFile(dir + "/files/" + std::to_string(uId) + ".blocks", blockfiletest::MakeBlockFile(content, 1));
    }
}

// --- requests ---
CBytes Login(uint32_t uCell) { return Framed(CBytes{0} + BE32(uCell)); }
CBytes Open(uint32_t uDepot, uint32_t uVersion, uint32_t uMessageId, const std::string& text = "") {
    CBytes body = CBytes{9} + BE32(0) + BE32(uMessageId) + BE32(uDepot) + BE32(uVersion);
    if (!text.empty()) body = body + CBytes{uint8_t(text.size())} + Bytes(text);
    return Framed(body);
}
CBytes OpenWithTicket(uint32_t uDepot, uint32_t uVersion, const std::string& ticket, const std::string& text) {
    return Framed(CBytes{10} + BE32(0) + BE32(0) + BE32(uDepot) + BE32(uVersion) + BE16(uint16_t(ticket.size())) +
                  Bytes(ticket) + CBytes(8, 0) + CBytes{uint8_t(text.size())} + Bytes(text.substr(0, text.size() % 256)));
}
CBytes Command(uint8_t uCommand, uint32_t uHandle, uint32_t uMessageId, const CBytes& rest = {}) {
    return Framed(CBytes{uCommand} + BE32(uHandle) + BE32(uMessageId) + rest);
}
CBytes FileBlocks(uint32_t uHandle, uint32_t uMessageId, uint32_t uFile, uint32_t uFirst, uint32_t uBlocks) {
    return Command(7, uHandle, uMessageId, BE32(uFile) + BE32(uFirst) + BE32(uBlocks) + CBytes{0});
}
const CBytes cClose = Framed({1});

// --- replies ---
CBytes Head(uint32_t uHandle, uint32_t uMessageId, uint8_t uCode) { return BE32(uHandle) + BE32(uMessageId) + CBytes{uCode}; }
// Header with its announced word, then the data in chunks of 32768 (one
// empty chunk for no data).
CBytes Chunked(uint32_t uHandle, uint32_t uMessageId, uint8_t uCode, uint32_t uAnnounced, const std::string& data) {
    CBytes out = Head(uHandle, uMessageId, uCode) + BE32(uAnnounced);
    size_t at = 0;
    do {
        size_t n = std::min(cuBlock, data.size() - at);
        out = out + BE32(uHandle) + BE32(uMessageId) + BE32(uint32_t(n)) + Bytes(data.substr(at, n));
        at += n;
    } while (at < data.size());
    return out;
}
CBytes Zlib(const std::string& block) {
    CBytes out(compressBound(block.size()));
    uLongf n = out.size();
    EXPECT_EQ(compress2(out.data(), &n, reinterpret_cast<const Bytef*>(block.data()), block.size(), 1), Z_OK);
    out.resize(n);
    return out;
}
// Blocks of the file from uFirst, as many as asked and there are; zlib at
// the server's default level 1 unless the first block does not shrink.
CBytes Blocks(uint32_t uHandle, uint32_t uMessageId, const std::string& file, uint32_t uFirst, uint32_t uBlocks) {
    std::vector<std::string> raw;
    for (size_t at = size_t(uFirst) * cuBlock; at < file.size() && raw.size() < uBlocks; at += cuBlock)
        raw.push_back(file.substr(at, cuBlock));
    const bool bZlib = raw.empty() || Zlib(raw.front()).size() < raw.front().size();
    CBytes out = Head(uHandle, uMessageId, 0) + BE32(uint32_t(raw.size())) + BE32(bZlib ? 1 : 0);
    for (const std::string& block : raw) {
        CBytes sent = bZlib ? Zlib(block) : Bytes(block);
        CBytes header = BE32(uHandle) + BE32(uMessageId) + BE32(uint32_t(sent.size()));
        out = out + header + header + sent;
    }
    return out;
}

// A file-blocks reply taken apart: its header and each block as sent.
struct CBlocksReply {
    uint8_t uCode = 0xFF;
    uint32_t uCount = 0, uType = 0;
    std::vector<CBytes> blocks;
};
CBlocksReply ParseBlocks(const CBytes& reply, uint32_t uHandle, uint32_t uMessageId) {
    CBlocksReply r;
    common::CByteReader in(reply.data(), reply.size());
    uint32_t h = 0, m = 0, uSize = 0, uChunk = 0;
    EXPECT_TRUE(in.ReadBE32(h) && in.ReadBE32(m) && in.ReadU8(r.uCode) && in.ReadBE32(r.uCount) && in.ReadBE32(r.uType));
    EXPECT_EQ(h, uHandle);
    EXPECT_EQ(m, uMessageId);
    for (uint32_t i = 0; i < r.uCount; ++i) {
        const uint8_t* p = nullptr;
        EXPECT_TRUE(in.ReadBE32(h) && in.ReadBE32(m) && in.ReadBE32(uSize) && in.ReadBE32(h) && in.ReadBE32(m) &&
                    in.ReadBE32(uChunk) && in.ReadBytes(uChunk, p));
        if (!p) break;
        EXPECT_EQ(uChunk, uSize) << "one chunk per block";
        r.blocks.emplace_back(p, p + uChunk);
    }
    EXPECT_EQ(in.Remaining(), 0u);
    return r;
}
// A zlib block inflated as the client does (at most 32768 bytes); empty
// when zlib fails.
std::optional<std::string> Inflate(const CBytes& block) {
    std::string out(cuBlock, '\0');
    uLongf n = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, block.data(), block.size()) != Z_OK) return std::nullopt;
    out.resize(n);
    return out;
}
std::string Content(const CBlocksReply& r) {
    std::string out;
    for (const CBytes& block : r.blocks) {
        std::optional<std::string> inflated = r.uType == 1 ? Inflate(block) : std::string(block.begin(), block.end());
        EXPECT_TRUE(inflated.has_value());
        out += inflated.value_or("");
    }
    return out;
}

// One command on an open session: its request and its exact reply for a
// session handle and message id; file-blocks commands also name the file
// range they carry.
struct CCommandCase {
    std::string name;
    std::function<CBytes(uint32_t, uint32_t)> request, reply;
    std::optional<std::string> content;
};

std::vector<CCommandCase> SessionCommands() {
    const CStoredVersion& v = Stored();
    std::vector<CCommandCase> cases = {
        {"manifest", [](uint32_t h, uint32_t m) { return Command(4, h, m); },
         [&v](uint32_t h, uint32_t m) { return Chunked(h, m, 0, uint32_t(v.manifest.size()), v.manifest); }, {}},
        {"checksums", [](uint32_t h, uint32_t m) { return Command(6, h, m); },
         [&v](uint32_t h, uint32_t m) { return Chunked(h, m, 0, uint32_t(v.checksums.size()), v.checksums); }, {}},
        {"purge list present", [](uint32_t h, uint32_t m) { return Command(5, h, m, BE32(1)); },
         [&v](uint32_t h, uint32_t m) {
             CBytes ids;
             for (uint32_t u : v.purgeFrom1) ids = ids + CBytes{uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
             return Chunked(h, m, 2, uint32_t(v.purgeFrom1.size()), std::string(ids.begin(), ids.end()));
         },
         {}},
        {"purge list absent", [](uint32_t h, uint32_t m) { return Command(5, h, m, BE32(0)); },
         [](uint32_t h, uint32_t m) { return Head(h, m, 1) + BE32(0); }, {}},
        {"unknown file", [](uint32_t h, uint32_t m) { return FileBlocks(h, m, 99, 0, 1); },
         [](uint32_t h, uint32_t m) { return Head(h, m, 1) + BE32(0) + BE32(1); }, {}},
    };
    // file id, first block, blocks asked
    const uint32_t blockCases[][3] = {
        {0, 0, 1},   // empty file: no block
        {1, 0, 1},   // one byte
        {2, 0, 2},   // exactly one block; the second asked is past the end
        {3, 0, 2},   // 32768 + 1
        {4, 1, 10},  // from the second block to the end: 3 blocks
        {4, 4, 1},   // first block past the end
        {5, 0, 2},   // incompressible: sent raw (type 0)
    };
    for (const auto& c : blockCases) {
        const uint32_t uFile = c[0], uFirst = c[1], uBlocks = c[2];
        const std::string& file = v.files.at(uFile);
        size_t at = std::min(file.size(), size_t(uFirst) * cuBlock);
        cases.push_back({"file " + std::to_string(uFile) + " first " + std::to_string(uFirst) + " blocks " +
                             std::to_string(uBlocks),
                         [=](uint32_t h, uint32_t m) { return FileBlocks(h, m, uFile, uFirst, uBlocks); },
                         [=, &file](uint32_t h, uint32_t m) { return Blocks(h, m, file, uFirst, uBlocks); },
                         file.substr(at, size_t(uBlocks) * cuBlock)});
    }
    cases.push_back({"logout", [](uint32_t h, uint32_t m) { return Command(3, h, m); },
                     [](uint32_t h, uint32_t m) { return Head(h, m, 0); }, {}});
    return cases;
}

class ContentServerTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SocketStartup(); }
    void TearDown() override { platform::SocketCleanup(); }
};

// The same replies with blocks from block files (true) and compressed while
// serving (false).
class ContentServerRepliesTest : public ContentServerTest, public ::testing::WithParamInterface<bool> {
protected:
    bool BlockFiles() const { return GetParam(); }
    // File-blocks replies say where their blocks came from (raw ones: from
    // the file itself, either way).
    void ExpectBlocksFrom(const std::string& log) const {
        EXPECT_GT(CountOf(log, BlockFiles() ? " source=stored" : " source=compressed"), 0) << log;
        EXPECT_EQ(CountOf(log, BlockFiles() ? " source=compressed" : " source=stored"), 0) << log;
    }
};
INSTANTIATE_TEST_SUITE_P(BlockFilesOrCompressing, ContentServerRepliesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "BlockFiles" : "Compressing");
                         });

// Reads the handshake answer and the login reply (whose server text is
// "cs-<id>"); returns the login answer byte.
uint8_t ReadHandshakeAndLogin(CRawClient& client) {
    CBytes got = client.Read(1 + 3);
    if (got.size() != 4 || got[0] != 1) {
        ADD_FAILURE() << "handshake or login failed: " << got.size() << " bytes";
        return 0;
    }
    size_t uText = common::LoadBE16(&got[2]);
    CBytes text = client.Read(uText);
    EXPECT_EQ(std::string(text.begin(), text.end()).rfind("cs-", 0), 0u);
    return got[1];
}

// Handshake, login and open in one write; the session handle.
uint32_t OpenSession(CRawClient& client, uint32_t uMessageId = 0) {
    client.Send(cHandshake + Login(1) + Open(cuDepot, cuVersion, uMessageId));
    EXPECT_EQ(ReadHandshakeAndLogin(client), 1);
    CBytes got = client.Read(17);
    if (got.size() != 17) {
        ADD_FAILURE() << "open failed: " << got.size() << " bytes";
        return 0;
    }
    return common::LoadBE32(&got[9]);
}

TEST_P(ContentServerRepliesTest, EveryReplyHasItsExactBytes) {
    CNetwork network;
    Store(network, Stored(), cuDepot, cuVersion, BlockFiles());
    network.Start();
    const uint16_t u16Port = network.Port("cs-1");
    ASSERT_NE(u16Port, 0);

    CRawClient client(u16Port);
    client.Send(cHandshake);
    EXPECT_EQ(client.Read(1), CBytes{1});
    client.Send(Login(7));
    EXPECT_EQ(client.Read(7), CBytes({1, 0, 4}) + Bytes("cs-1"));
    client.Send(Open(cuDepot, 9, 77));
    EXPECT_EQ(client.Read(9), BE32(0) + BE32(77) + CBytes{1}) << "a version that is not stored";
    EXPECT_TRUE(client.SilentAndOpen(200));
    client.Send(Open(cuDepot, cuVersion, 78, "client text"));
    CBytes open = client.Read(17);
    ASSERT_EQ(open.size(), 17u);
    const uint32_t uHandle = common::LoadBE32(&open[9]);
    EXPECT_NE(uHandle, 0u);
    EXPECT_EQ(open, BE32(0) + BE32(78) + CBytes{0} + BE32(uHandle) + BE32(cuFingerprint));

    uint32_t uMessageId = 100;
    for (const CCommandCase& c : SessionCommands()) {
        SCOPED_TRACE(c.name);
        ++uMessageId;
        client.Send(c.request(uHandle, uMessageId));
        CBytes expected = c.reply(uHandle, uMessageId);
        CBytes got = client.Read(expected.size());
        EXPECT_EQ(got, expected);
        if (c.content) {
            EXPECT_EQ(Content(ParseBlocks(got, uHandle, uMessageId)), *c.content);
        }
    }
    EXPECT_TRUE(client.SilentAndOpen(200)) << "nothing beyond the replies";
    client.Send(cClose);
    EXPECT_TRUE(client.ReadUntilClosed().empty());
    EXPECT_TRUE(client.ClosedByServer());

    // Open with a ticket (command 10) and a text of 300 bytes, sent as its
    // length modulo 256, on a second connection with a handle of its own.
    CRawClient second(u16Port);
    second.Send(cHandshake + Login(1) + OpenWithTicket(cuDepot, cuVersion, "ticket bytes", std::string(300, 't')));
    CBytes reply = second.Read(1 + 7 + 17);
    ASSERT_EQ(reply.size(), 25u);
    const uint32_t uSecond = common::LoadBE32(&reply[17]);
    EXPECT_NE(uSecond, uHandle);
    EXPECT_NE(uSecond, 0u);
    EXPECT_EQ(CBytes(reply.begin() + 8, reply.end()), BE32(0) + BE32(0) + CBytes{0} + BE32(uSecond) + BE32(cuFingerprint));
    // A connection's log lines are written before the server closes it.
    second.Send(cClose);
    EXPECT_TRUE(second.ReadUntilClosed().empty());

    std::string log = network.Log();
    EXPECT_EQ(CountOf(log, " command=7 depot=5 version=2 file=4 first=1 blocks=3 type=1 bytes="), 1) << log;
    EXPECT_EQ(CountOf(log, " command=10 depot=5 version=2 result=0"), 1) << log;
    ExpectBlocksFrom(log);
}

TEST_P(ContentServerRepliesTest, PipelinedRequestsGetTheSameBytesAsOneAtATime) {
    CNetwork network;
    Store(network, Stored(), cuDepot, cuVersion, BlockFiles());
    network.Start();
    CRawClient client(network.Port("cs-1"));
    const uint32_t uHandle = OpenSession(client);  // handshake, login and open in one write

    CBytes requests, expected;
    uint32_t uMessageId = 0;
    for (int round = 0; round < 2; ++round)
        for (const CCommandCase& c : SessionCommands()) {
            if (c.name == "logout" && round == 0) continue;
            requests = requests + c.request(uHandle, ++uMessageId);
            expected = expected + c.reply(uHandle, uMessageId);
        }
    client.Send(requests + cClose);
    CBytes got = client.ReadUntilClosed();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(client.ClosedByServer());
    ExpectBlocksFrom(network.Log());
}

TEST_F(ContentServerTest, DirectoryListsTheServersHoldingAVersionCellFirst) {
    CNetwork network("ContentServerRotation=0\nContentServer.1 CellId=1\nContentServer.2 CellId=2\nContentServer.3 CellId=2\n");
    Store(network, Stored(), cuDepot, cuVersion);
    network.Start();
    const common::CIPAddrPort csds = common::CIPAddrPort::FromOctets(127, 0, 0, 1, network.Port("csds"));
    constexpr uint32_t cuAny = Varn::cuAnyContentServerId;

    const struct {
        const char* name;
        uint32_t uCell, uVersion, uServerId, uMax;
        std::vector<uint32_t> ids;
    } cases[] = {
        {"cell 2 first", 2, cuVersion, cuAny, 10, {2, 3, 1}},
        {"cell 1 first", 1, cuVersion, cuAny, 10, {1, 2, 3}},
        {"maximum", 2, cuVersion, cuAny, 1, {2}},
        {"specified server", 1, cuVersion, 3, 10, {3}},
        {"specified server unknown", 1, cuVersion, 9, 10, {}},
        {"version not stored", 1, 9, cuAny, 10, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Varn::CContentServerRecord> records;
        Varn::GetContentServersForAppVersion(csds, records, c.uMax, c.uCell, cuDepot, c.uVersion, c.uServerId, nullptr);
        ASSERT_EQ(records.size(), c.ids.size());
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].m_uContentServerId, c.ids[i]);
            EXPECT_EQ(records[i].m_Endpoint.m_u16Port, network.Port("cs-" + std::to_string(c.ids[i])));
        }
    }

    // Both endpoints of an entry are the content server's.
    CRawClient raw(csds.m_u16Port);
    raw.Send(CBytes{0, 0, 0, 2} + Framed(CBytes{0, 0, 1} + BE32(cuDepot) + BE32(cuVersion) + BE16(10) + BE32(1) +
                                         BE32(0xFFFFFFFF) + BE32(2)));
    CBytes endpoint(common::cuSizeOfSerializedIPAddrPort);
    common::CIPAddrPort::FromOctets(127, 0, 0, 1, network.Port("cs-2")).Serialize(endpoint.data());
    EXPECT_EQ(raw.ReadUntilClosed(), CBytes{1} + BE32(18) + BE16(1) + BE32(2) + endpoint + endpoint);

    // Form A still lists the public content servers.
    std::vector<common::CIPAddrPort> pcs;
    Varn::GetContentServersForCell(csds, pcs, 3, 1, nullptr);
    ASSERT_EQ(pcs.size(), 1u);
    EXPECT_EQ(pcs[0].m_u16Port, network.Port("public-content-1"));
}

// By default the servers of a cell take turns at the head of the list, so
// that the clients of a cell (each takes the first) spread over them; the
// other cells' servers still follow.
TEST_F(ContentServerTest, DirectorySpreadsTheClientsOfACellOverItsServers) {
    CNetwork network("ContentServer.1 CellId=1\nContentServer.2 CellId=2\nContentServer.3 CellId=2\n");
    Store(network, Stored(), cuDepot, cuVersion);
    network.Start();
    const common::CIPAddrPort csds = common::CIPAddrPort::FromOctets(127, 0, 0, 1, network.Port("csds"));
    std::vector<uint32_t> heads;
    for (int i = 0; i < 4; ++i) {
        std::vector<Varn::CContentServerRecord> records;
        Varn::GetContentServersForAppVersion(csds, records, 10, 2, cuDepot, cuVersion, Varn::cuAnyContentServerId,
                                             nullptr);
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].m_uContentServerId + records[1].m_uContentServerId, 2u + 3u) << "the cell's two first";
        EXPECT_EQ(records[2].m_uContentServerId, 1u);
        heads.push_back(records[0].m_uContentServerId);
    }
    EXPECT_NE(heads[0], heads[1]);
    EXPECT_EQ(heads[0], heads[2]);
    EXPECT_EQ(heads[1], heads[3]);
}

TEST_P(ContentServerRepliesTest, FaultSwitchesShowOnTheWire) {
    const std::string& file = Stored().files.at(4);
    struct CFaultCase {
        const char* fault;
        std::function<void(CRawClient&)> check;
    };
    auto rawTypeCase = [&file](uint32_t uType) {
        return [&file, uType](CRawClient& c) {
            uint32_t h = OpenSession(c);
            c.Send(FileBlocks(h, 1, 4, 0, 2));
            CBlocksReply r = ParseBlocks(c.Read(17 + 2 * (24 + cuBlock)), h, 1);
            EXPECT_EQ(r.uType, uType);
            ASSERT_EQ(r.blocks.size(), 2u);
            EXPECT_EQ(std::string(r.blocks[0].begin(), r.blocks[0].end()) + std::string(r.blocks[1].begin(), r.blocks[1].end()),
                      file.substr(0, 2 * cuBlock));
        };
    };
    const std::vector<CFaultCase> cases = {
        {"refuse-version",
         [](CRawClient& c) {
             c.Send(cHandshake);
             EXPECT_EQ(c.ReadUntilClosed(), CBytes{0});
             EXPECT_TRUE(c.ClosedByServer());
         }},
        {"cut-after:30",  // handshake, login and open are 25 bytes
         [](CRawClient& c) {
             uint32_t h = OpenSession(c);
             EXPECT_TRUE(c.SilentAndOpen(200));
             c.Send(Command(4, h, 1));
             EXPECT_EQ(c.ReadUntilClosed().size(), 5u);
             EXPECT_TRUE(c.ClosedByServer());
         }},
        {"stall",
         [](CRawClient& c) {
             c.Send(cHandshake + Login(1));
             EXPECT_TRUE(c.SilentAndOpen(500));
         }},
        {"stall-reply",
         [](CRawClient& c) {
             uint32_t h = OpenSession(c);
             c.Send(FileBlocks(h, 1, 4, 0, 3));
             CBytes head = c.Read(17 + 24);
             ASSERT_EQ(head.size(), 41u);
             EXPECT_EQ(common::LoadBE32(&head[9]), 3u);
             size_t uHalf = common::LoadBE32(&head[17 + 8]) / 2;
             EXPECT_EQ(c.Read(uHalf).size(), uHalf);
             EXPECT_TRUE(c.SilentAndOpen(500));
         }},
        {"corrupt-block",
         [&file](CRawClient& c) {
             uint32_t h = OpenSession(c);
             CBytes requests = FileBlocks(h, 1, 4, 0, 2) + FileBlocks(h, 2, 4, 0, 2);
             c.Send(requests);
             CBytes first = c.Read(Blocks(h, 1, file, 0, 2).size());
             CBlocksReply r = ParseBlocks(first, h, 1);
             ASSERT_EQ(r.blocks.size(), 2u);
             EXPECT_EQ(r.uType, 1u);
             EXPECT_FALSE(Inflate(r.blocks[0]).has_value()) << "the first block no longer inflates";
             EXPECT_EQ(Inflate(r.blocks[1]), file.substr(cuBlock, cuBlock));
             EXPECT_EQ(c.Read(first.size()), Blocks(h, 2, file, 0, 2)) << "only the first block is damaged";
         }},
        {"compression-type:0", rawTypeCase(0)},
        {"compression-type:2", rawTypeCase(2)},
        {"compression-type:3", rawTypeCase(3)},
        {"compression-type:4", rawTypeCase(4)},
        {"login-reply:2",
         [](CRawClient& c) {
             c.Send(cHandshake + Login(1));
             EXPECT_EQ(ReadHandshakeAndLogin(c), 2);
         }},
        {"open-result:5",
         [](CRawClient& c) {
             c.Send(cHandshake + Login(1) + Open(cuDepot, cuVersion, 3));
             ReadHandshakeAndLogin(c);
             EXPECT_EQ(c.Read(10, 1000), BE32(0) + BE32(3) + CBytes{5}) << "9 bytes for a failed open";
         }},
    };
    std::string config;
    for (size_t i = 0; i < cases.size(); ++i)
        config += "ContentServer." + std::to_string(i + 1) + " CellId=1 Fault=" + cases[i].fault + "\n";
    CNetwork network(config);
    Store(network, Stored(), cuDepot, cuVersion, BlockFiles());
    network.Start();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].fault);
        CRawClient client(network.Port("cs-" + std::to_string(i + 1)));
        cases[i].check(client);
    }

    // Given on the command line, a fault hits every content server; a
    // server's own fault wins.
    CNetwork both("ContentServer.1 CellId=1\nContentServer.2 CellId=1 Fault=open-result:5\n");
    Store(both, Stored(), cuDepot, cuVersion);
    both.Start("--fault cs-open-result:3");
    for (uint8_t uId : {1, 2}) {
        CRawClient client(both.Port("cs-" + std::to_string(uId)));
        client.Send(cHandshake + Login(1) + Open(cuDepot, cuVersion, 0));
        ReadHandshakeAndLogin(client);
        EXPECT_EQ(client.Read(9, 2000), BE32(0) + BE32(0) + CBytes{uint8_t(uId == 1 ? 3 : 5)});
    }
}

TEST_P(ContentServerRepliesTest, ClientsThatDoNotReadLeaveMemoryBounded) {
    CNetwork network;
    CStoredVersion big;
    big.manifest = Stored().manifest;
    big.files[9].resize(20 << 20);
    for (size_t i = 0; i < big.files[9].size(); ++i) big.files[9][i] = static_cast<char>(i * 7919 >> 3);
    Store(network, big, cuDepot, cuVersion, BlockFiles());
    network.Start();
    const uint16_t u16Port = network.Port("cs-1");
    long before = StatusKiB(network.Pid(), "VmRSS");

    constexpr uint32_t cuBlocks = (20 << 20) / cuBlock;
    std::vector<std::unique_ptr<CRawClient>> hoarders;
    std::vector<uint32_t> handles;
    for (int i = 0; i < 32; ++i) {
        hoarders.push_back(std::make_unique<CRawClient>(u16Port));
        handles.push_back(OpenSession(*hoarders.back()));
        hoarders.back()->Send(FileBlocks(handles.back(), 1, 9, 0, cuBlocks));
    }
    long peak = 0;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peak = std::max(peak, StatusKiB(network.Pid(), "VmRSS"));
    }
    std::printf("korvo-netd resident memory: %ld KiB idle, at most %ld KiB with 32 content-server clients not "
                "reading a 20 MB file (%s)\n",
                before, peak, BlockFiles() ? "blocks from block files" : "blocks compressed while serving");
    EXPECT_LT(peak, 128 * 1024);

    // Still serving, and each hoarder's reply starts as it should.
    CRawClient client(u16Port);
    EXPECT_NE(OpenSession(client), 0u);
    CBytes head = hoarders.front()->Read(17);
    EXPECT_EQ(head, Head(handles.front(), 1, 0) + BE32(cuBlocks) + BE32(1));
}

// The request-log line that holds text ("" when none does).
std::string LogLineWith(const std::string& log, const std::string& text) {
    size_t at = log.find(text);
    if (at == std::string::npos) return "";
    size_t start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return log.substr(start, log.find('\n', at) - start);
}

TEST_F(ContentServerTest, DamagedOrMissingBlockFilesAreLeftForCompressingWhileServing) {
    // Each file holds the same 80 blocks; its block file is damaged in its own
    // way. Block files at level 1 give the bytes of compressing while
    // serving, so every reply must be exactly that, however far the block
    // file was used before the damage showed.
    const std::string content = Text(80 * cuBlock);
    auto setLE64 = [](std::string& image, size_t at, uint64_t u64) {
        common::StoreLE64(reinterpret_cast<uint8_t*>(&image[at]), u64);
    };
    auto getLE64 = [](const std::string& image, size_t at) {
        return common::LoadLE64(reinterpret_cast<const uint8_t*>(&image[at]));
    };
    using blockfiletest::OffsetField;
    const struct {
        const char* name;
        std::function<void(std::string&)> damage;  // null: no block file
        const char* note;                          // "": none in the log line
    } cases[] = {
        {"sound", [](std::string&) {}, ""},
        {"missing", nullptr, ""},
        {"not a block file", [](std::string& b) { b[0] = 'X'; }, "not a block file"},
        {"another format version", [](std::string& b) { b[4] = 2; }, "format version 2"},
        {"another block size", [](std::string& b) { b[9] = 0x40; }, "block size 16384"},
        {"made from another file",
         [&](std::string& b) { setLE64(b, blockfiletest::cuSizeField, content.size() + 1); },
         "made from a file of another size"},
        {"cut inside its table", [](std::string& b) { b.resize(OffsetField(40)); }, "shorter than its table"},
        {"cut inside its streams", [](std::string& b) { b.resize(b.size() - 100); }, "offsets out of bounds"},
        {"an offset far in points past the end",
         [&](std::string& b) { setLE64(b, OffsetField(70), b.size() + 1); }, "offsets out of bounds"},
        {"two offsets swapped",
         [&](std::string& b) {
             const uint64_t u64Third = getLE64(b, OffsetField(3));
             setLE64(b, OffsetField(3), getLE64(b, OffsetField(4)));
             setLE64(b, OffsetField(4), u64Third);
         },
         "offsets out of bounds"},
    };
    CStoredVersion v;
    v.manifest = Stored().manifest;
    for (uint32_t u = 0; u < std::size(cases); ++u) v.files[10 + u] = content;
    CNetwork network;
    Store(network, v, cuDepot, cuVersion);
    const std::string files = network.Root() + "/depots/" + std::to_string(cuDepot) + "/" + std::to_string(cuVersion) + "/files/";
    for (uint32_t u = 0; u < std::size(cases); ++u) {
        if (!cases[u].damage) continue;
        std::string image = blockfiletest::MakeBlockFile(content, 1);
        cases[u].damage(image);
        korvotest::WriteFile(files + std::to_string(10 + u) + ".blocks", image);
    }
    network.Start();
    CRawClient client(network.Port("cs-1"));
    const uint32_t uHandle = OpenSession(client);
    for (uint32_t u = 0; u < std::size(cases); ++u) {
        SCOPED_TRACE(cases[u].name);
        client.Send(FileBlocks(uHandle, u, 10 + u, 0, 80));
        const CBytes expected = Blocks(uHandle, u, content, 0, 80);
        EXPECT_TRUE(client.Read(expected.size()) == expected);
    }
    client.Send(cClose);
    EXPECT_TRUE(client.ReadUntilClosed().empty());
    const std::string log = network.Log();
    for (uint32_t u = 0; u < std::size(cases); ++u) {
        SCOPED_TRACE(cases[u].name);
        const std::string line = LogLineWith(log, " file=" + std::to_string(10 + u) + " first=0 blocks=80 type=1 ");
        const std::string note = cases[u].note;
        EXPECT_NE(line.find(u == 0 ? " source=stored" : " source=compressed"), std::string::npos) << line;
        EXPECT_EQ(line.find("block file damaged") != std::string::npos, !note.empty()) << line;
        EXPECT_NE(line.find(note), std::string::npos) << line;
    }
}

TEST_F(ContentServerTest, ManySessionsWithPipelinedRequestsAreServedInOrderAndInTurn) {
    // Twelve sessions of one client, each reading a file of its own with
    // sixteen requests sent at once, all read at the same time.
    constexpr uint32_t cuSessions = 12, cuRequests = 16, cuBlocksEach = 4;
    CStoredVersion v;
    v.manifest = Stored().manifest;
    for (uint32_t u = 0; u < cuSessions; ++u) {
        // Bytes of sixteen values: they shrink to about half.
        std::string file = Noise(cuRequests * cuBlocksEach * cuBlock + 1000 * u);
        for (char& c : file) c = static_cast<char>('a' + (c & 15));
        v.files[20 + u] = file;
    }
    CNetwork network;
    Store(network, v, cuDepot, cuVersion, true);
    network.Start();

    std::vector<std::unique_ptr<CRawClient>> clients;
    std::vector<CBytes> requests(cuSessions), expected(cuSessions), got(cuSessions);
    for (uint32_t u = 0; u < cuSessions; ++u) {
        clients.push_back(std::make_unique<CRawClient>(network.Port("cs-1")));
        const uint32_t uHandle = OpenSession(*clients.back());
        for (uint32_t r = 0; r < cuRequests; ++r) {
            requests[u] = requests[u] + FileBlocks(uHandle, r, 20 + u, r * cuBlocksEach, cuBlocksEach);
            expected[u] = expected[u] + Blocks(uHandle, r, v.files.at(20 + u), r * cuBlocksEach, cuBlocksEach);
        }
    }
    for (uint32_t u = 0; u < cuSessions; ++u) clients[u]->Send(requests[u]);
    // Nothing is read for a while: the sockets fill up in the middle of a
    // reply, and the requests held back behind it must follow once it is out.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::thread> readers;
    for (uint32_t u = 0; u < cuSessions; ++u)
        readers.emplace_back([&, u] { got[u] = clients[u]->Read(expected[u].size(), 30000); });
    for (std::thread& reader : readers) reader.join();
    for (uint32_t u = 0; u < cuSessions; ++u) {
        SCOPED_TRACE(u);
        EXPECT_EQ(got[u].size(), expected[u].size());
        EXPECT_TRUE(got[u] == expected[u]) << "each session's replies in the order asked";
    }

    // In turn: replies of different sessions finish interleaved, not one
    // session's sixteen after another's.
    std::istringstream log(network.Log());
    std::string line, previousPeer;
    int nReplies = 0, nSwitches = 0;
    while (std::getline(log, line)) {
        if (line.find(" command=7 ") == std::string::npos) continue;
        EXPECT_NE(line.find(" source=stored"), std::string::npos) << line;
        // "<time> <level> <role> <peer> ...": the role and the peer.
        const size_t uRole = line.find(' ', line.find(' ') + 1) + 1;
        const std::string peer = line.substr(uRole, line.find(' ', line.find(' ', uRole) + 1) - uRole);
        nSwitches += !previousPeer.empty() && peer != previousPeer;
        previousPeer = peer;
        ++nReplies;
    }
    EXPECT_EQ(nReplies, int(cuSessions * cuRequests));
    std::printf("%d of %d replies finished on another session than the one before\n", nSwitches, nReplies);
    EXPECT_GE(nSwitches, int(2 * cuSessions));
}

}  // namespace
}  // namespace runupdatetest
