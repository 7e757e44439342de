// korvo-netd app list, depot list, depot set-current and depot prune: what an
// operator sees of a network root, a version announced back and forth while
// korvo-netd serves and a client follows byte for byte, pruning that never
// takes an announced version, and bad input refused with nothing changed.
#include <gmock/gmock.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "DepotPublishFixture.h"
#include "NetdProcess.h"

using ::testing::HasSubstr;
using netdtest::Quote;
using netdtest::RunNetd;

namespace {

class DepotManageTest : public depotpublishtest::CPublishFixture {
protected:
    std::string ConfigPath() const { return Root() + "/netd.cfg"; }

    // What korvo-netd printed (standard output and error); its exit status
    // must be iStatus.
    std::string Netd(const std::vector<std::string>& args, int iStatus = 0) {
        std::string output;
        EXPECT_EQ(RunNetd(args, &output), iStatus) << output;
        return output;
    }

    // Standard output of korvo-netd piped through a python script that
    // reads it as JSON; what the script printed.
    std::string ThroughJson(const std::vector<std::string>& args, const std::string& script) {
        std::string command = korvotest::BinDir() + "/korvo-netd";
        for (const std::string& arg : args) command += " " + Quote(arg);
        std::string output;
        EXPECT_EQ(korvotest::RunCommand(command + " | python3 -c " + Quote("import json, sys\n" + script), &output), 0)
            << output;
        return output;
    }

    static void WriteFiles(const std::string& dir, const std::map<std::string, std::string>& files) {
        for (const auto& [name, content] : files) {
            const std::string path = dir + "/" + name;
            korvotest::RunCommand("mkdir -p " + Quote(path.substr(0, path.rfind('/'))));
            korvotest::WriteFile(path, content);
        }
    }

    // Every path below dir but the client's installation record: a file's
    // size and a hash of its bytes (a failure stays readable), "/" for a
    // folder.
    static std::map<std::string, std::string> Contents(const std::string& dir) {
        namespace fs = std::filesystem;
        std::map<std::string, std::string> contents;
        for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
            const std::string name = it->path().lexically_relative(dir).generic_string();
            if (name == "InstallRecord.blob") continue;
            if (it->is_directory()) {
                contents[name] = "/";
                continue;
            }
            const std::string bytes = korvotest::ReadFile(it->path().string());
            contents[name] = std::to_string(bytes.size()) + " bytes, hash " +
                             std::to_string(std::hash<std::string>{}(bytes));
        }
        return contents;
    }

    // Sum of the sizes of the distinct files (hard links counted once) of
    // the depot's stored versions.
    uint64_t StoredBytes() const {
        std::string output;
        korvotest::RunCommand("find " + Quote(Root() + "/depots/200") + " -path '*/.pruned-*' -prune -o -type f "
                              "-printf '%i %s\\n' | sort -u | awk '{ s += $2 } END { print s + 0 }'",
                              &output);
        return std::stoull(output);
    }

    void SetPublishTime(uint32_t uDepot, uint32_t uVersion, const std::string& utc) {
        ASSERT_EQ(korvotest::RunCommand("touch -m -d " + Quote(utc + " UTC") + " " +
                                        Quote(Root() + "/depots/" + std::to_string(uDepot) + "/" +
                                              std::to_string(uVersion) + "/manifest.bin")),
                  0);
    }
};

std::string PatternBytes(size_t uSize, unsigned uSeed) {
    std::string bytes(uSize, '\0');
    for (size_t i = 0; i < uSize; ++i) bytes[i] = char((i * 7 + i / 251 + uSeed) & 0xFF);
    return bytes;
}

TEST_F(DepotManageTest, ListsShowEveryApplicationAndStoredVersionAsTextAndJson) {
    Netd({"app", "create", Root(), "300", "Caf\xC3\xA9 \xCE\xA9", "--install-dir", "cafe", "--depot", "301",
          "--depot", "302:data/maps"});
    // Listed by number (1000 after 300), a depot netd.cfg does not describe,
    // and a beta that is not stored.
    korvotest::WriteFile(ConfigPath(),
                         korvotest::ReadFile(ConfigPath()) + "App.1000 Name=Loose Depots=401\nApp.302 BetaVersion=5\n");
    WriteTree({{"a.txt", "one"}});
    Publish();
    WriteTree({{"b/c.txt", "three"}});
    Publish();
    WriteTree({{"a.txt", "one more"}});
    Publish({"--beta", "sesame"});
    Netd({"depot", "publish", Root(), "301", Tree()});
    SetPublishTime(200, 1, "2021-03-04 05:06:07");
    SetPublishTime(200, 2, "2021-12-31 23:59:59");
    SetPublishTime(200, 3, "2024-02-29 00:00:00");

    EXPECT_EQ(Netd({"app", "list", Root()}),
              "APP\tNAME\tINSTALL_DIR\tDEPOTS\tCURRENT\tBETA\n"
              "200\tDemo\tDemo\t200\t2\t3\n"
              "300\tCaf\\xC3\\xA9 \\xCE\\xA9\tcafe\t301,302:data/maps\t1,0\t-,5\n"
              "301\tCaf\\xC3\\xA9 \\xCE\\xA9 depot 301\tcafe\t301\t1\t-\n"
              "302\tCaf\\xC3\\xA9 \\xCE\\xA9 depot 302\tcafe\t302\t0\t5\n"
              "1000\tLoose\tLoose\t401\t-\t-\n");
    EXPECT_EQ(Netd({"app", "list", Root(), "--json"}),
              "[\n"
              "{\"id\":200,\"name\":\"Demo\",\"install_dir\":\"Demo\",\"depots\":[{\"id\":200,\"mount\":\"\","
              "\"current\":2,\"beta\":3}]},\n"
              "{\"id\":300,\"name\":\"Caf\xC3\xA9 \xCE\xA9\",\"install_dir\":\"cafe\",\"depots\":[{\"id\":301,"
              "\"mount\":\"\",\"current\":1,\"beta\":null},{\"id\":302,\"mount\":\"data/maps\",\"current\":0,"
              "\"beta\":5}]},\n"
              "{\"id\":301,\"name\":\"Caf\xC3\xA9 \xCE\xA9 depot 301\",\"install_dir\":\"cafe\",\"depots\":[{\"id\":301,"
              "\"mount\":\"\",\"current\":1,\"beta\":null}]},\n"
              "{\"id\":302,\"name\":\"Caf\xC3\xA9 \xCE\xA9 depot 302\",\"install_dir\":\"cafe\",\"depots\":[{\"id\":302,"
              "\"mount\":\"\",\"current\":0,\"beta\":5}]},\n"
              "{\"id\":1000,\"name\":\"Loose\",\"install_dir\":\"Loose\",\"depots\":[{\"id\":401,\"mount\":\"\","
              "\"current\":null,\"beta\":null}]}\n"
              "]\n");
    EXPECT_EQ(ThroughJson({"app", "list", Root(), "--json"},
                          "a = json.load(sys.stdin)\nprint(len(a), a[1]['name'], a[1]['depots'][1]['mount'])"),
              "5 Caf\xC3\xA9 \xCE\xA9 data/maps\n");

    EXPECT_EQ(Netd({"depot", "list", Root(), "200"}),
              "VERSION\tSTATE\tFILES\tBYTES\tPUBLISHED\n"
              "1\t-\t1\t3\t2021-03-04T05:06:07Z\n"
              "2\tcurrent\t2\t8\t2021-12-31T23:59:59Z\n"
              "3\tbeta\t2\t13\t2024-02-29T00:00:00Z\n");
    EXPECT_EQ(Netd({"depot", "list", Root(), "200", "--json"}),
              "[\n"
              "{\"version\":1,\"current\":false,\"beta\":false,\"files\":1,\"bytes\":3,"
              "\"published\":\"2021-03-04T05:06:07Z\"},\n"
              "{\"version\":2,\"current\":true,\"beta\":false,\"files\":2,\"bytes\":8,"
              "\"published\":\"2021-12-31T23:59:59Z\"},\n"
              "{\"version\":3,\"current\":false,\"beta\":true,\"files\":2,\"bytes\":13,"
              "\"published\":\"2024-02-29T00:00:00Z\"}\n"
              "]\n");
    EXPECT_EQ(ThroughJson({"depot", "list", Root(), "200", "--json"},
                          "print(sum(v['bytes'] for v in json.load(sys.stdin)))"),
              "24\n");
    // Nothing stored: the header alone, an empty array, and a word on
    // standard error for the beta netd.cfg announces without it.
    EXPECT_EQ(Netd({"depot", "list", Root(), "302"}),
              "VERSION\tSTATE\tFILES\tBYTES\tPUBLISHED\nkorvo-netd: depot 302: the beta version 5 is not stored\n");
    EXPECT_EQ(ThroughJson({"depot", "list", Root(), "302", "--json"}, "print(json.load(sys.stdin))"), "[]\n");
}

// A version published and announced, then an older one announced again and
// the newer one once more, with korvo-netd serving all along: the client
// follows each step to exactly the tree published, going down as well as up.
TEST_F(DepotManageTest, SetCurrentMovesAServedDepotBackAndForwardAndTheClientFollowsByteForByte) {
    const std::string v1 = m_Dir / "v1", v2 = m_Dir / "v2", game = m_Dir / "game", client = m_Dir / "client";
    WriteFiles(v1, {{"a.txt", "one"},
                    {"removed.txt", "only in version 1"},
                    {"sub/kept.txt", "in both"},
                    {"big.bin", PatternBytes(100000, 1)}});
    WriteFiles(v2, {{"a.txt", "two, and longer"},
                    {"added.txt", "only in version 2"},
                    {"sub/kept.txt", "in both"},
                    {"newdir/deeper/f.txt", "a folder version 1 lacks"},
                    {"big.bin", PatternBytes(100000, 2)}});
    // An operator's comment, kept by every edit.
    korvotest::WriteFile(ConfigPath(), "# network of the test\n" + korvotest::ReadFile(ConfigPath()));
    Netd({"depot", "publish", Root(), "200", v1});
    Netd({"depot", "publish", Root(), "200", v2});
    ASSERT_EQ(korvotest::RunCommand("mkdir -p " + Quote(client) + " " + Quote(m_Dir / "run")), 0);
    netdtest::CNetdProcess netd(Root(), m_Dir / "run");
    auto update = [&] {
        std::string output;
        EXPECT_EQ(netdtest::RunKorvo(client, netd.ClientConfigPath(), "update 200 " + Quote(game), &output), 0)
            << output;
        return output;
    };

    update();
    ASSERT_EQ(Contents(game), Contents(v2));
    const std::string announcingTwo = korvotest::ReadFile(ConfigPath());

    // Back: version 1 gets its purge list against 2, so that the client
    // removes what version 2 added.
    EXPECT_EQ(Netd({"depot", "set-current", Root(), "200", "1"}),
              "Depot 200: current version 1 (was 2); purge lists for clients on 2 added\n");
    std::string announcingOne = announcingTwo;
    announcingOne.replace(announcingOne.find("CurrentVersion=2"), 16, "CurrentVersion=1");
    EXPECT_EQ(korvotest::ReadFile(ConfigPath()), announcingOne);
    EXPECT_THAT(update(), HasSubstr("from version 2 to version 1"));
    EXPECT_EQ(Contents(game), Contents(v1));

    // Forward again: version 2 has had its list against 1 since it was published.
    EXPECT_EQ(Netd({"depot", "set-current", Root(), "200", "2"}), "Depot 200: current version 2 (was 1)\n");
    EXPECT_EQ(korvotest::ReadFile(ConfigPath()), announcingTwo);
    EXPECT_THAT(update(), HasSubstr("from version 1 to version 2"));
    EXPECT_EQ(Contents(game), Contents(v2));

    // Announcing what is announced changes nothing.
    EXPECT_EQ(Netd({"depot", "set-current", Root(), "200", "2"}), "Depot 200: current version 2 (unchanged)\n");
    EXPECT_EQ(korvotest::ReadFile(ConfigPath()), announcingTwo);
}

// The beta follows the rule of depot publish: a new current version at or
// above it clears it (its password stays), and a beta must be above the
// current version.
TEST_F(DepotManageTest, SetCurrentClearsABetaAtOrBelowItAndABetaMustBeAboveTheCurrentVersion) {
    WriteTree({{"a.txt", "one"}});
    Publish();
    WriteTree({{"a.txt", "two"}});
    Publish({"--beta", "sesame"});
    auto appLines = [this] {
        std::string lines, line;
        std::istringstream in(korvotest::ReadFile(ConfigPath()));
        while (std::getline(in, line))
            if (line.rfind("App.200 ", 0) == 0 && line.find("PublicKey") == std::string::npos) lines += line + "\n";
        return lines;
    };
    EXPECT_EQ(Netd({"depot", "set-current", Root(), "200", "2", "--beta", "open sesame"}),
              "Depot 200: beta version 2 (was 2), password set\n");
    EXPECT_EQ(appLines(), "App.200 Name=Demo InstallDirName=Demo CurrentVersion=1 Depots=200\n"
                          "App.200 BetaVersion=2\nApp.200 BetaPassword='open sesame'\n");
    EXPECT_EQ(Netd({"depot", "set-current", Root(), "200", "2"}),
              "Depot 200: current version 2 (was 1); beta version 2 cleared (not above the current version)\n");
    EXPECT_EQ(appLines(), "App.200 Name=Demo InstallDirName=Demo CurrentVersion=2 Depots=200\n"
                          "App.200 BetaVersion=''\nApp.200 BetaPassword='open sesame'\n");
    EXPECT_EQ(Netd({"depot", "set-current", Root(), "200", "1"}),
              "Depot 200: current version 1 (was 2); purge lists for clients on 2 added\n");
    EXPECT_EQ(Netd({"depot", "set-current", Root(), "200", "2", "--beta", "sesame"}),
              "Depot 200: beta version 2 (was none), password set\n");
    // Rolling the release back leaves a beta above it alone.
    EXPECT_EQ(appLines(), "App.200 Name=Demo InstallDirName=Demo CurrentVersion=1 Depots=200\n"
                          "App.200 BetaVersion=2\nApp.200 BetaPassword=sesame\n");
    EXPECT_THAT(Netd({"depot", "list", Root(), "200"}),
                ::testing::MatchesRegex("VERSION\tSTATE\tFILES\tBYTES\tPUBLISHED\n1\tcurrent\t1\t3\t[^\n]+Z\n"
                                        "2\tbeta\t1\t3\t[^\n]+Z\n"));
}

TEST_F(DepotManageTest, PruneKeepsTheNewestVersionsAndTheAnnouncedOnesAndSaysWhatItFreed) {
    // Versions 1 to 4, one file changed in each and one the same throughout
    // (hard links of one stored file); then the release back at 2 and 5
    // published as the beta.
    for (int i = 1; i <= 4; ++i) {
        WriteTree({{"same.bin", PatternBytes(50000, 7)}, {"changing.bin", PatternBytes(size_t(1000 * i), i)}});
        Publish();
    }
    Netd({"depot", "set-current", Root(), "200", "2"});
    WriteTree({{"changing.bin", "five"}});
    Publish({"--beta", "sesame"});
    // What a prune that died between renaming and deleting left behind.
    WriteFiles(Root() + "/depots/200/.pruned-3", {{"files/7", "left over"}});

    // --keep 2: the two newest (4, and 5 the beta) and besides them 2, the
    // current one.
    const std::string before = RootState();
    const uint64_t u64Before = StoredBytes();
    std::string dryRun = Netd({"depot", "prune", Root(), "200", "--keep", "2", "--dry-run"});
    EXPECT_THAT(dryRun, ::testing::MatchesRegex("Would remove version 1 of depot 200\n"
                                                "Would remove version 3 of depot 200\n"
                                                "Dry run of depot 200: would remove 2 versions \\(1, 3\\) and free "
                                                "[0-9]+ bytes; keeps 2 current, 4, 5 beta; nothing was changed\n"));
    EXPECT_EQ(RootState(), before);

    // --keep 1: 5, the newest and the beta, and 2, the current one.
    const std::string output = Netd({"depot", "prune", Root(), "200", "--keep", "1"});
    const std::string summary = "Pruned depot 200: removed 3 versions (1, 3, 4), freed ";
    ASSERT_THAT(output, HasSubstr(summary));
    EXPECT_EQ(output, "Removed version 1 of depot 200\nRemoved version 3 of depot 200\n"
                      "Removed version 4 of depot 200\n" +
                          summary + std::to_string(u64Before - StoredBytes()) + " bytes; kept 2 current, 5 beta\n");
    std::string entries;
    korvotest::RunCommand("ls -A " + Quote(Root() + "/depots/200"), &entries);
    EXPECT_EQ(entries, "2\n5\n");
    // The file the pruned versions shared with the kept ones is still there.
    EXPECT_EQ(korvotest::ReadFile(VersionPath(5, "files/" + std::to_string(IdOf(5, "same.bin")))),
              PatternBytes(50000, 7));
    EXPECT_THAT(Netd({"depot", "list", Root(), "200"}),
                ::testing::MatchesRegex("VERSION\tSTATE\tFILES\tBYTES\tPUBLISHED\n2\tcurrent\t2\t52000\t[^\n]+Z\n"
                                        "5\tbeta\t2\t50004\t[^\n]+Z\n"));

    // Nothing more to remove; numbering goes on after the newest.
    EXPECT_THAT(Netd({"depot", "prune", Root(), "200", "--keep", "1"}),
                ::testing::StartsWith("Pruned depot 200: removed 0 versions, freed 0 bytes; kept 2 current, 5 beta\n"));
    EXPECT_THAT(Publish({"--beta", "sesame"}), ::testing::StartsWith("Published depot 200 version 6 (beta)"));
}

TEST_F(DepotManageTest, BadInputIsRefusedWithItsMessageAndChangesNothing) {
    WriteTree({{"a.txt", "one"}});
    Publish();
    Publish();
    Publish({"--beta", "sesame"});
    Netd({"app", "create", Root(), "300", "Empty"});
    const std::string none = Root() + "/none";
    const std::string noRoot = none + "/netd.cfg does not exist (korvo-netd keygen " + none + " makes a network root)";
    const std::string unknown =
        "Unknown depot 999: " + ConfigPath() + " has no App.999 (create it with korvo-netd app create)";
    const std::string badKeep = ": N is the number of newest versions to keep, a whole number of at least 1";
    const struct {
        std::vector<std::string> args;  // after "korvo-netd"; ROOT stands for the root
        std::string message;
    } cases[] = {
        {{"depot", "set-current", "ROOT", "200", "7"}, "Version 7 of depot 200 is not stored; stored versions: 1, 2, 3"},
        {{"depot", "set-current", "ROOT", "200", "0"}, "Version 0 of depot 200 is not stored; stored versions: 1, 2, 3"},
        {{"depot", "set-current", "ROOT", "300", "1"}, "Version 1 of depot 300 is not stored; no version is stored"},
        {{"depot", "set-current", "ROOT", "200", "7", "--beta", "pw"},
         "Version 7 of depot 200 is not stored; stored versions: 1, 2, 3"},
        {{"depot", "set-current", "ROOT", "200", "2", "--beta", "pw"},
         "Version 2 of depot 200 cannot be the beta version: it is not above the current version 2 (a beta at or "
         "below the release would take its testers back)"},
        {{"depot", "set-current", "ROOT", "200", "3", "--beta", ""}, "The beta password must not be empty"},
        {{"depot", "set-current", "ROOT", "200", "3", "--beta", "a\tb"},
         "A value of netd.cfg cannot hold control characters"},
        {{"depot", "prune", "ROOT", "200"},
         "depot prune needs --keep N, the number of newest versions to keep (at least 1)"},
        {{"depot", "prune", "ROOT", "200", "--keep", "0"},
         "--keep 0: the newest stored version is always kept (the next publish numbers its version and file ids "
         "after it), so N is at least 1"},
        {{"depot", "prune", "ROOT", "200", "--keep=-1"}, "--keep -1" + badKeep},
        {{"depot", "prune", "ROOT", "200", "--keep", "2x"}, "--keep 2x" + badKeep},
        {{"depot", "prune", "ROOT", "200", "--keep", "4294967296"}, "--keep 4294967296" + badKeep},
        {{"depot", "list", "ROOT", "999"}, unknown},
        {{"depot", "set-current", "ROOT", "999", "1"}, unknown},
        {{"depot", "prune", "ROOT", "999", "--keep", "1"}, unknown},
        {{"app", "list", none}, noRoot},
        {{"depot", "list", none, "200"}, noRoot},
        {{"depot", "set-current", none, "200", "1"}, noRoot},
        {{"depot", "prune", none, "200", "--keep", "1"}, noRoot},
    };
    const std::string before = RootState();
    for (const auto& c : cases) {
        std::vector<std::string> args;
        std::string shown;
        for (const std::string& arg : c.args) {
            args.push_back(arg == "ROOT" ? Root() : arg);
            shown += " " + arg;
        }
        SCOPED_TRACE(shown);
        EXPECT_EQ(Netd(args, 1), "korvo-netd: " + c.message + "\n");
        EXPECT_EQ(RootState(), before);
    }
}

}  // namespace
