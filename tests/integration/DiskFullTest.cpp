// A full disk during a first self-update: while the client registry is
// created and while the package is extracted. Each run ends with an error
// line and a failure status, never a crash; nothing is left that the next
// run cannot use; and once space is freed the next run installs everything.
// The client directory is a small file system of its own (needs root to
// mount; skipped otherwise).
#include <gtest/gtest.h>

#include <filesystem>

#include "integration/RunUpdateSupport.h"
#include "support/SmallFileSystem.h"

namespace runupdatetest {
namespace {

// korvo COMMAND in dir (also its registry directory); status and output.
int RunIn(const CNetwork& network, const std::string& dir, const std::string& command, std::string* pOut) {
    return korvotest::RunCommand("cd " + Quote(dir) + " && KorvoInstallPath=" + Quote(dir) +
                                     " KORVO_CLIENT_CONFIG_FILE=" + Quote(network.ClientConfig()) + " timeout 120 " +
                                     Quote(korvotest::BinDir() + "/korvo") + " " + command + " 2>&1",
                                 pOut);
}


TEST(DiskFullTest, RegistryCreationAndExtractionFailCleanlyAndTheNextRunSucceeds) {
    // Incompressible content: the package is about as large as its files.
    const std::map<std::string, std::string> files = {
        {"KorvoAPIUpdater.dll", korvotest::RandomBytes(3u << 20, 1)},
        {"data/blob.bin", korvotest::RandomBytes(1u << 20, 2)},
        {"korvo-helper.exe", "helper"},
    };
    CNetwork network;
    network.Publish(7, Quote(network.MakeTree("v7", files)) + " --level 1");
    network.Start();

    const struct {
        const char* name;
        uint64_t uLeave;  // free bytes left on the client's file system
    } cases[] = {
        {"full while the registry is created", 0},
        // Registry (1 MiB growth area) and package (4 MiB) fit; the extracted
        // files do not.
        {"full while the package is extracted", (1u << 20) + (4u << 20) + (1u << 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvotest::CSmallFileSystem fs(24u << 20);
        if (!fs.Available()) GTEST_SKIP() << fs.Reason();
        fs.Fill(c.uLeave);
        std::string out;
        EXPECT_NE(RunIn(network, fs.Path(), "self-update", &out), 0) << out;
        EXPECT_NE(out.find("ERROR: RunUpdate - "), std::string::npos) << out;

        fs.Free();
        ASSERT_EQ(RunIn(network, fs.Path(), "self-update", &out), 0) << out;
        for (const auto& [name, content] : files) EXPECT_TRUE(korvotest::ReadFile(fs / name) == content) << name;
        EXPECT_EQ(RunIn(network, fs.Path(), "check", &out), 1) << out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(fs.Path()))
            EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

}  // namespace
}  // namespace runupdatetest
