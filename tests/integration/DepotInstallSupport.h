// The fixture of the depot installer's integration tests: depot versions
// stored in korvo-netd's layout (StoreVersion: manifest, signed checksums,
// contents and purge lists written directly, any node flag) or published
// with korvo-netd depot publish, a client logged in with a known cell, and
// the request log of the content servers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "formats/CChecksumTableWriter.h"
#include "install/CDepotFileFetcher.h"
#include "install/CLocalDepotCreator.h"
#include "formats/CManifestBin.h"
#include "formats/CManifestWriter.h"
#include "discovery/CellSelection.h"
#include "integration/NetdProcess.h"
#include "integration/RunUpdateSupport.h"
#include "time/CTime.h"
#include "unit/formats/FormatTestSupport.h"
#include "unit/session/SessionTestSupport.h"

namespace depottest {

using runupdatetest::Quote;

constexpr uint32_t cuCell = 1;
constexpr uint32_t cuDepot = 150;

// One node of a stored depot version: a directory when bDirectory, else a
// file with its content. Paths use "\" as the manifest does.
struct CNode {
    std::string path;
    uint32_t uFileId;
    std::string content;
    uint32_t uFlags = 0;
    bool bDirectory = false;
};
inline CNode Dir(const std::string& path, uint32_t uFileId, uint32_t uFlags = 0) {
    return {path, uFileId, "", uFlags, true};
}

class DepotInstallTest : public sessiontest::CSessionTest {
protected:
    // Stores a depot version as the publisher does: manifest, signed
    // checksum block, file contents by id and purge lists against older
    // versions.
    void StoreVersion(const runupdatetest::CNetwork& network, uint32_t uDepot, uint32_t uVersion,
                      const std::vector<CNode>& nodes, const std::map<uint32_t, std::vector<uint32_t>>& purge = {},
                      uint32_t uManifestFlags = 0) {
        const std::string dir = network.Root() + "/depots/" + std::to_string(uDepot) + "/" + std::to_string(uVersion);
        korvotest::RunCommand("mkdir -p " + Quote(dir + "/files") + " " + Quote(dir + "/purge"));
        Varn::CManifestWriter manifest;
        Varn::CChecksumTableWriter checksums;
        for (const CNode& node : nodes) {
            if (node.bDirectory) {
                manifest.AddDirectory(node.path, node.uFileId, node.uFlags);
                continue;
            }
            manifest.AddFile(node.path, node.content.size(), node.uFileId, node.uFlags);
            checksums.AddBytes(node.uFileId, node.content.data(), node.content.size());
            korvotest::WriteFile(dir + "/files/" + std::to_string(node.uFileId), node.content);
        }
        manifest.SetManifestFlags(uManifestFlags);
        const std::vector<uint8_t> image = manifest.Build();
        const std::vector<uint8_t> block = checksums.BuildSigned(formattest::AppKey().m_PrivateDer);
        korvotest::WriteFile(dir + "/manifest.bin", std::string(image.begin(), image.end()));
        korvotest::WriteFile(dir + "/checksums.bin", std::string(block.begin(), block.end()));
        for (const auto& [uOlder, ids] : purge) {
            std::string list;
            for (uint32_t uId : ids) list += korvotest::LE32(uId);
            korvotest::WriteFile(dir + "/purge/" + std::to_string(uOlder) + ".bin", list);
        }
    }
    // Publishes the files (relative name with "/" -> content) as the next
    // version of the depot with korvo-netd, creating the depot's
    // application (and its key) on first use. Names in readOnly lose their
    // write permission; extra: further arguments such as --flags.
    void Publish(runupdatetest::CNetwork& network, uint32_t uDepot, const std::map<std::string, std::string>& files,
                 const std::vector<std::string>& extra = {}, const std::vector<std::string>& readOnly = {},
                 const std::vector<std::string>& emptyDirs = {}) {
        std::string output;
        if (m_Keys.count(uDepot) == 0) {
            ASSERT_EQ(netdtest::RunNetd(
                          {"app", "create", network.Root(), std::to_string(uDepot), "Depot " + std::to_string(uDepot)},
                          &output),
                      0)
                << output;
            const std::vector<uint8_t> der =
                netdtest::ReadBytes(network.Root() + "/keys/app_" + std::to_string(uDepot) + "_public.der");
            m_Keys[uDepot] = formattest::ToHex(der.data(), der.size());
        }
        const std::string tree = network.MakeTree("tree" + std::to_string(++m_iTrees), files);
        for (const std::string& name : emptyDirs) korvotest::RunCommand("mkdir -p " + Quote(tree + "/" + name));
        for (const std::string& name : readOnly) korvotest::RunCommand("chmod a-w " + Quote(tree + "/" + name));
        std::vector<std::string> args = {"depot", "publish", network.Root(), std::to_string(uDepot), tree};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_EQ(netdtest::RunNetd(args, &output), 0) << output;
    }
    // The file id of a manifest path in a stored version.
    static uint32_t IdOf(const runupdatetest::CNetwork& network, uint32_t uDepot, uint32_t uVersion,
                         const std::string& path) {
        const std::vector<uint8_t> image = netdtest::ReadBytes(network.Root() + "/depots/" + std::to_string(uDepot) +
                                                               "/" + std::to_string(uVersion) + "/manifest.bin");
        const Varn::CManifestBin manifest(image.data(), image.size());
        const Varn::CManifestIterator it = manifest.GetIterator(path);
        EXPECT_TRUE(it.IsValid()) << path;
        return it.IsValid() ? it.GetFileId() : 0;
    }
    // Starts the network and makes this process its client, with a known,
    // recent cell so that no cell selection runs.
    void Start(runupdatetest::CNetwork& network) {
        network.Start();
        WriteConfig(korvotest::ReadFile(network.ClientConfig()));
        m_pRegistry->SetNumberValue("", Varn::cszCellIdValue, cuCell);
        m_pRegistry->SetStringValue("", Varn::cszTimeLastUpdatedCellIdValue, BSL::CTime::Now().ToString());
        m_pCache = Login();
    }
    std::unique_ptr<Varn::CLocalDepotCreator> Creator(uint32_t uDepot, uint32_t uNew, uint32_t uOld,
                                                      const std::string& excludeName = "game") {
        return std::make_unique<Varn::CLocalDepotCreator>(Root(), uDepot, uNew, uOld, "user", KeyOf(uDepot),
                                                          excludeName, "legacy",
                                                          [this](uint32_t uBytes, const std::string& path) {
                                                              m_uProgressBytes += uBytes;
                                                              m_ProgressPaths.push_back(path);
                                                              if (uBytes > Varn::cuPieceSize)
                                                                  ADD_FAILURE() << "a progress step of " << uBytes;
                                                          },
                                                          m_Options);
    }
    // Installs the version into Root().
    void Install(uint32_t uDepot, uint32_t uNew, uint32_t uOld, bool bVerify) {
        Creator(uDepot, uNew, uOld)->Install(bVerify);
    }

    std::string Root() const { return m_Dir / "install"; }
    std::string Local(const std::string& name) const { return Root() + "/" + name; }
    bool Exists(const std::string& name) const {
        struct stat st {};
        return ::lstat(Local(name).c_str(), &st) == 0;
    }
    // Log lines that hold every part.
    static int LogLines(const runupdatetest::CNetwork& network, const std::vector<std::string>& parts) {
        std::istringstream in(network.Log());
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            bool bAll = true;
            for (const std::string& part : parts) bAll = bAll && line.find(part) != std::string::npos;
            n += bAll ? 1 : 0;
        }
        return n;
    }
    // File-block requests of one file id of a depot.
    static int Requests(const runupdatetest::CNetwork& network, uint32_t uDepot, uint32_t uFileId,
                        const std::string& what = "") {
        return LogLines(network, {"command=7 depot=" + std::to_string(uDepot) + " ",
                                  " file=" + std::to_string(uFileId) + " ", what});
    }

    // The public key of a depot: its own when published, else the test key.
    std::string KeyOf(uint32_t uDepot) const {
        auto it = m_Keys.find(uDepot);
        return it == m_Keys.end() ? formattest::AppKey().m_PublicHex : it->second;
    }

    std::shared_ptr<Varn::CTicketCache> m_pCache;
    std::map<uint32_t, std::string> m_Keys;
    int m_iTrees = 0;
    uint64_t m_uProgressBytes = 0;
    std::vector<std::string> m_ProgressPaths;
    // One session, one request in flight: the request logs the tests read
    // are the plain protocol's.
    Varn::CTransferOptions m_Options{1, 1, 0};
};

}  // namespace depottest
