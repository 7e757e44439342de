// The fixture of the depot publish tests: a network root with depot 200,
// a tree to publish beside it, and readers for what a publish stored.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "NetdProcess.h"
#include "formats/CManifestBin.h"
#include "core/ByteIO.h"
#include "support/TestSupport.h"

namespace depotpublishtest {

using netdtest::RunNetd;

class CPublishFixture : public ::testing::Test {
protected:
    void SetUp() override {
        netdtest::MakeNetworkRoot(Root(), 7);
        std::string output;
        ASSERT_EQ(RunNetd({"app", "create", Root(), "200", "Demo"}, &output), 0) << output;
    }

    std::string Root() const { return m_Dir / "root"; }
    std::string Tree() const { return m_Dir / "tree"; }
    std::string VersionPath(uint32_t uVersion, const std::string& relative) const {
        return Root() + "/depots/200/" + std::to_string(uVersion) + "/" + relative;
    }

    // Writes the files of a tree (relative name -> content) below Tree().
    void WriteTree(const std::map<std::string, std::string>& files) {
        for (const auto& [name, content] : files) {
            std::string path = Tree() + "/" + name;
            korvotest::RunCommand("mkdir -p " + netdtest::Quote(path.substr(0, path.rfind('/'))));
            korvotest::WriteFile(path, content);
        }
    }

    std::string Publish(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"depot", "publish", Root(), "200", Tree()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string output;
        EXPECT_EQ(RunNetd(args, &output), 0) << output;
        return output;
    }

    // A publish of dir that must be refused; what it printed.
    std::string RefusedPublish(const std::string& dir, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"depot", "publish", Root(), "200", dir};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string output;
        EXPECT_EQ(RunNetd(args, &output), 1) << output;
        return output;
    }

    std::unique_ptr<Varn::CManifestBin> Manifest(uint32_t uVersion) const {
        std::vector<uint8_t> image = netdtest::ReadBytes(VersionPath(uVersion, "manifest.bin"));
        return std::make_unique<Varn::CManifestBin>(image.data(), image.size());
    }

    uint32_t IdOf(uint32_t uVersion, const std::string& path) const {
        std::unique_ptr<Varn::CManifestBin> pManifest = Manifest(uVersion);  // the iterator points into it
        Varn::CManifestIterator it = pManifest->GetIterator(path);
        EXPECT_TRUE(it.IsValid()) << path;
        return it.IsValid() ? it.GetFileId() : 0;
    }

    std::set<uint32_t> PurgeList(uint32_t uVersion, uint32_t uOlder) const {
        std::vector<uint8_t> bytes = netdtest::ReadBytes(VersionPath(uVersion, "purge/" + std::to_string(uOlder) + ".bin"));
        EXPECT_EQ(bytes.size() % 4, 0u);
        std::set<uint32_t> ids;
        for (size_t i = 0; i + 4 <= bytes.size(); i += 4) ids.insert(common::LoadLE32(&bytes[i]));
        return ids;
    }

    // What a publish or create may change: stored versions, netd.cfg and key
    // files (key bytes left out, so that a failure message stays readable).
    std::string RootState() const {
        std::string keys;
        korvotest::RunCommand("ls -a " + netdtest::Quote(Root() + "/keys"), &keys);
        return korvotest::TreeListing(Root() + "/depots") + korvotest::ReadFile(Root() + "/netd.cfg") + keys;
    }

    korvotest::CTempDir m_Dir;
};

}  // namespace depotpublishtest
