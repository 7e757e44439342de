// korvo-netd app create and depot publish: what they store is what the
// client's readers accept, file ids and purge lists follow the content, the
// block files beside the stored files hold their blocks compressed, and a
// refused publish leaves the network root as it was.
#include <gmock/gmock.h>

#include <filesystem>
#include <set>

#include "DepotPublishFixture.h"
#include "NetdProcess.h"
#include "integration/BlockFileImage.h"
#include "formats/CCacheFileFixedChecksum.h"
#include "formats/CFileIdChecksumTable.h"
#include "formats/CManifestBin.h"
#include "formats/ManifestFormat.h"
#include "core/ByteIO.h"

using ::testing::HasSubstr;
using netdtest::RunNetd;

namespace {

// Every test gets a fresh temporary network root holding application 200, made by the fixture's
// SetUp, so no test sees versions stored by another.
class DepotPublishTest : public depotpublishtest::CPublishFixture {};

// Byte i is (7·i + i/251) mod 256, e.g. i=1 gives 7 and i=251 gives (1757+1) mod 256 = 222; the
// i/251 term shifts the sequence so it does not repeat every 256 bytes.
std::string PatternBytes(size_t uSize) {
    std::string bytes(uSize, '\0');
    for (size_t i = 0; i < uSize; ++i) bytes[i] = char((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// The five files sum to 7 + 9 + 0 + 70000 + 7 = 70023 bytes, the figure the publish summary must
// print.
TEST_F(DepotPublishTest, FirstVersionReadsBackWithTheClientsReadersAndVerifiesWithTheDepotKey) {
    const std::map<std::string, std::string> files = {
        {"bin/game.exe", "MZ game"}, {"bin/data/level.txt", "level one"}, {"empty.dat", ""},
        {"big.pak", PatternBytes(70000)}, {"readme.txt", "read me"}};
    WriteTree(files);
    // The empty directory saves is the third directory beside bin and bin/data, and removing write
    // permission from readme.txt is what should make it read-only in the manifest.
    ASSERT_EQ(korvotest::RunCommand("mkdir " + netdtest::Quote(Tree() + "/saves") + " && chmod a-w " +
                                    netdtest::Quote(Tree() + "/readme.txt")),
              0);
    std::string output = Publish({"--flags", "bin/*.exe=0x40", "--flags", "*.DAT=1"});
    EXPECT_EQ(output, "Published depot 200 version 1 (current): 5 files, 3 directories, 70023 bytes, 5 new or "
                      "changed; purge lists: none\n");

    std::unique_ptr<Varn::CManifestBin> pManifest = Manifest(1);
    // 9 = 1 root + 3 directories + 5 files.
    EXPECT_EQ(pManifest->GetNodeCount(), 9u);  // the root, 3 directories, 5 files
    // Manifest paths use backslashes, so nested names are looked up as bin\data.
    for (const char* directory : {"bin", "bin\\data", "saves"}) {
        Varn::CManifestIterator it = pManifest->GetIterator(directory);
        ASSERT_TRUE(it.IsValid() && it.IsDir()) << directory;
    }
    const std::map<std::string, uint32_t> flags = {{"bin\\game.exe", Varn::cuManifestNodeBackedUp},
                                                   {"bin\\data\\level.txt", 0},
                                                   {"empty.dat", Varn::cuManifestNodePreserved},
                                                   {"big.pak", 0},
                                                   {"readme.txt", Varn::cuManifestNodeReadOnly}};
    // The DER public key is turned into upper-case hex, two digits per byte (high nibble first),
    // the form netd.cfg must hold after "PublicKey=".
    std::string publicKeyHex;
    {
        std::vector<uint8_t> der = netdtest::ReadBytes(Root() + "/keys/app_200_public.der");
        static const char digits[] = "0123456789ABCDEF";
        for (uint8_t b : der) publicKeyHex += std::string{digits[b >> 4], digits[b & 15]};
    }
    EXPECT_THAT(korvotest::ReadFile(Root() + "/netd.cfg"), HasSubstr("App.200 PublicKey=" + publicKeyHex + "\n"));
    std::vector<uint8_t> block = netdtest::ReadBytes(VersionPath(1, "checksums.bin"));
    Varn::CFileIdChecksumTable table(block.data(), block.size());
    // The signature over the checksum table must check out against the key text taken from
    // netd.cfg, tying the stored key to the signed table.
    EXPECT_TRUE(Varn::CCacheFileFixedChecksum::VerifySignature(table, publicKeyHex));
    std::set<uint32_t> ids;
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        std::string path = name;
        // Tree names use '/', manifest names use '\\'; FullPath must give back the converted form.
        std::replace(path.begin(), path.end(), '/', '\\');
        Varn::CManifestIterator it = pManifest->GetIterator(path);
        ASSERT_TRUE(it.IsValid() && it.IsFile());
        EXPECT_EQ(it.FullPath(), path);
        EXPECT_EQ(it.GetSize(), content.size());
        // The file bit is present on every file node, so it is masked away before comparing with
        // the expected flags.
        EXPECT_EQ(it.GetFlags() & ~Varn::cuManifestNodeIsFile, flags.at(path));
        // insert reports false on a repeated id, so this catches two files sharing one id.
        EXPECT_TRUE(ids.insert(it.GetFileId()).second);
        // Each stored file lives under files/ named by its decimal id and must hold the tree's
        // bytes unchanged.
        std::string stored = VersionPath(1, "files/" + std::to_string(it.GetFileId()));
        EXPECT_EQ(korvotest::ReadFile(stored), content);
        EXPECT_TRUE(table.MatchesFile(it.GetFileId(), it.GetSize(), Tree() + "/" + name));
    }
    // 3 equals ceil(70000 / 32768): two full pieces of 32768 bytes and one of 4464, the block size
    // the block-file test below checks.
    EXPECT_EQ(table.GetChecksumCountOf(IdOf(1, "big.pak")), 3u);

    namespace fs = std::filesystem;
    // The private key must be readable and writable by its owner only (mode 0600).
    EXPECT_EQ(fs::status(Root() + "/keys/app_200_private.der").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

// Version 2 holds same (4) + changed "new" (3) + added (5) = 12 bytes in 3 files; only changed and
// added are new, and the purge list against version 1 names the 2 ids version 2 no longer holds.
TEST_F(DepotPublishTest, UnchangedFilesKeepTheirIdsAndPurgeListsHoldTheOldIdsOfChangedAndRemovedFiles) {
    WriteTree({{"same.txt", "same"}, {"dir/changed.txt", "old"}, {"dir/removed.txt", "gone soon"}});
    Publish();
    // The directory id is recorded too, to show that directories keep theirs across versions.
    const uint32_t uSame = IdOf(1, "same.txt"), uDir = IdOf(1, "dir"), uChanged = IdOf(1, "dir\\changed.txt"),
                   uRemoved = IdOf(1, "dir\\removed.txt");

    // WriteTree only writes, so removed.txt must be deleted separately.
    WriteTree({{"dir/changed.txt", "new"}, {"added.txt", "added"}});
    ASSERT_TRUE(std::filesystem::remove(Tree() + "/dir/removed.txt"));
    EXPECT_EQ(Publish(), "Published depot 200 version 2 (current): 3 files, 1 directories, 12 bytes, 2 new or "
                         "changed; purge lists: 1.bin=2\n");
    EXPECT_EQ(IdOf(2, "same.txt"), uSame);
    EXPECT_EQ(IdOf(2, "dir"), uDir);
    const uint32_t uChanged2 = IdOf(2, "dir\\changed.txt"), uAdded = IdOf(2, "added.txt");
    std::set<uint32_t> allIds = {uSame, uDir, uChanged, uRemoved, uChanged2, uAdded};
    // Six distinct ids mean a new content never reuses an id of version 1.
    EXPECT_EQ(allIds.size(), 6u) << "a changed or added file got an id given out before";
    // The old id of changed.txt is purged, not the new one, and removed.txt's id is purged
    // although nothing replaces it.
    EXPECT_EQ(PurgeList(2, 1), (std::set<uint32_t>{uChanged, uRemoved}));
    EXPECT_EQ(korvotest::ReadFile(VersionPath(2, "files/" + std::to_string(uChanged2))), "new");

    // Version 3 changes the file added in 2: its purge lists name what each
    // older version holds that 3 does not.
    // What a publish that died left behind goes with the next one.
    const std::string stale = Root() + "/depots/200/.9.partial/files";
    // A directory named like a version that never finished; the publish below must clear it away.
    ASSERT_EQ(korvotest::RunCommand("mkdir -p " + netdtest::Quote(stale)), 0);
    WriteTree({{"added.txt", "added, then changed"}});
    Publish();
    EXPECT_NE(korvotest::RunCommand("test -e " + netdtest::Quote(Root() + "/depots/200/.9.partial")), 0);
    // Against version 1 only ids version 1 held count, so uAdded, unknown to it, stays out.
    EXPECT_EQ(PurgeList(3, 1), (std::set<uint32_t>{uChanged, uRemoved}));
    EXPECT_EQ(PurgeList(3, 2), (std::set<uint32_t>{uAdded}));
    // changed.txt did not change between 2 and 3, so it keeps the id it got in version 2.
    EXPECT_EQ(IdOf(3, "dir\\changed.txt"), uChanged2);
    EXPECT_EQ(IdOf(3, "same.txt"), uSame);

    // An explicit version must be above every stored one.
    std::string output;
    // A version equal to the highest stored one is refused with status 1.
    EXPECT_EQ(RunNetd({"depot", "publish", Root(), "200", Tree(), "--version", "3"}, &output), 1);
    EXPECT_THAT(output, HasSubstr("Version 3 of depot 200 is not above the highest stored version 3"));
    // Versions may skip numbers; with the tree as in version 3, the purge list of 10 against 3 is
    // empty.
    Publish({"--version", "10"});
    EXPECT_EQ(PurgeList(10, 3), std::set<uint32_t>{});
}

TEST_F(DepotPublishTest, BlockFilesHoldEveryBlockOfTheFileAsAZlibStreamAtTheLevelAsked) {
    std::string noise = korvotest::RandomBytes(70000, 9);
    std::string text;
    // The text is built up line by line until it reaches at least 100000 bytes, giving several
    // well-compressible blocks.
    for (int i = 0; text.size() < 100000; ++i) text += "line " + std::to_string(i) + " of a depot file\n";
    // Sizes 0, 1, 32768 and 32769 sit on the block boundaries: they need 0, 1, 1 and 2 blocks.
    const std::map<std::string, std::string> files = {{"empty", ""},
                                                      {"one", "x"},
                                                      {"block", PatternBytes(32768)},
                                                      {"block and one", PatternBytes(32769)},
                                                      {"text", text},
                                                      {"noise", noise}};
    WriteTree(files);
    // Each publish: the level asked for (none: the default, 6) and what
    // changes in the tree before it.
    const struct {
        std::optional<uint32_t> level;
        std::string change;  // a file that gets new content
    } publishes[] = {{std::nullopt, ""}, {std::nullopt, "text"}, {1, ""}, {9, "one"}};
    // content follows the tree as it is at each publish, so the checks below compare with the
    // current bytes.
    std::map<std::string, std::string> content = files;
    for (uint32_t uVersion = 1; uVersion <= std::size(publishes); ++uVersion) {
        const auto& publish = publishes[uVersion - 1];
        SCOPED_TRACE("version " + std::to_string(uVersion));
        if (!publish.change.empty()) {
            content[publish.change] += " changed";
            WriteTree({{publish.change, content[publish.change]}});
        }
        std::vector<std::string> extra;
        if (publish.level) extra = {"--compression-level", std::to_string(*publish.level)};
        Publish(extra);
        // An unset level means the default of 6, the level the block file must then record.
        const uint32_t uLevel = publish.level.value_or(6);
        for (const auto& [name, bytes] : content) {
            SCOPED_TRACE(name);
            // The block file sits beside the stored file, named by the file's id with ".blocks"
            // appended.
            const std::string blocks = VersionPath(uVersion, "files/" + std::to_string(IdOf(uVersion, name)) + ".blocks");
            std::optional<blockfiletest::CBlockFileImage> image = blockfiletest::ParseBlockFile(korvotest::ReadFile(blocks));
            ASSERT_TRUE(image.has_value());
            EXPECT_EQ(image->uVersion, 1u);
            EXPECT_EQ(image->uBlockSize, 32768u);
            EXPECT_EQ(image->uLevel, uLevel);
            EXPECT_EQ(image->u64Size, bytes.size());
            // Ceiling division: 32769 bytes give (32769 + 32767) / 32768 = 2 blocks, 0 bytes give
            // 0, so the empty file has no streams.
            ASSERT_EQ(image->uCount, (bytes.size() + 32767) / 32768);
            for (size_t i = 0; i < image->uCount; ++i) {
                // The last block is shorter when the size is not a multiple of 32768; substr then
                // takes only what is left.
                EXPECT_EQ(blockfiletest::Inflate(image->streams[i]), bytes.substr(i * 32768, 32768)) << "block " << i;
                // The stored stream must equal a reference deflate at the same level byte for
                // byte, not just inflate to the same data.
                EXPECT_EQ(image->streams[i], blockfiletest::Deflate(bytes.substr(i * 32768, 32768), int(uLevel)));
            }
            // A file the publish left alone, at the level of the version
            // before, keeps that version's block file.
            if (uVersion > 1) {
                namespace fs = std::filesystem;
                // equivalent is true when both paths name one file, i.e. the earlier block file
                // was reused rather than written anew.
                const bool bLinked = fs::equivalent(
                    blocks, VersionPath(uVersion - 1, "files/" + std::to_string(IdOf(uVersion - 1, name)) + ".blocks"));
                // Version 2 reuses all but text (6 = 6); version 3 reuses none (1 ≠ 6); version 4
                // reuses none (9 ≠ 1), changed file or not.
                EXPECT_EQ(bLinked, name != publish.change && uLevel == publishes[uVersion - 2].level.value_or(6));
            }
        }
    }
}

TEST_F(DepotPublishTest, AnEmptyTreeIsAVersionAndGetsAnEmptyPurgeList) {
    ASSERT_EQ(korvotest::RunCommand("mkdir " + netdtest::Quote(Tree())), 0);
    EXPECT_EQ(Publish(), "Published depot 200 version 1 (current): 0 files, 0 directories, 0 bytes, 0 new or "
                         "changed; purge lists: none\n");
    // The single node is the root directory.
    EXPECT_EQ(Manifest(1)->GetNodeCount(), 1u);
    WriteTree({{"first.txt", "first"}});
    // The purge list of version 2 against 1 must exist even though it names 0 ids.
    EXPECT_EQ(Publish(), "Published depot 200 version 2 (current): 1 files, 0 directories, 5 bytes, 1 new or "
                         "changed; purge lists: 1.bin=0\n");
    // test -f checks the file exists, test ! -s that it is empty.
    EXPECT_EQ(korvotest::RunCommand("test -f " + netdtest::Quote(VersionPath(2, "purge/1.bin")) + " && test ! -s " +
                                    netdtest::Quote(VersionPath(2, "purge/1.bin"))),
              0);
}

// The root state is captured once after a good publish; every refusal must leave it exactly so.
TEST_F(DepotPublishTest, RefusedPublishesNameTheFaultAndLeaveTheRootAsItWas) {
    WriteTree({{"ok.txt", "fine"}});
    Publish();
    struct {
        const char* name;
        const char* setup;  // shell, run in the tree
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"unknown depot", "true", {"999", "TREE"}, "Unknown depot 999: "},
        {"missing directory", "true", {"200", "TREE/nothing"}, "/nothing: it does not exist"},
        {"file as directory", "true", {"200", "TREE/ok.txt"}, "ok.txt: it is not a directory"},
        {"version 0", "true", {"200", "TREE", "--version", "0"}, "Version 0 cannot be published"},
        {"empty beta password", "true", {"200", "TREE", "--beta", ""}, "The beta password must not be empty"},
        {"flag bit", "true", {"200", "TREE", "--flags", "*=0x100"}, "may set only bits 0, 6, 9, 10 and 20"},
        {"flag syntax", "true", {"200", "TREE", "--flags", "*.txt"}, "expected PATTERN=BITS"},
        {"compression level", "true", {"200", "TREE", "--compression-level", "10"}, "a zlib level is 0 to 9"},
        {"both link options", "ln -s ok.txt link", {"200", "TREE", "--follow-links", "--skip-links"},
         "--follow-links and --skip-links exclude each other"},
        {"name clients", "true", {"200", "TREE", "--allow-names-for", "windows"},
         "--allow-names-for windows: the accepted values are linux (names a Linux client can create) and all"},
    };
    const std::string before = RootState();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own copy of the tree, named by its index in cases.
        std::string sandbox = m_Dir / (std::string("case-") + std::to_string(&c - cases));
        // cp then the case's setup inside the copy; "true" does nothing, while the link case needs
        // a symbolic link to exist.
        ASSERT_EQ(korvotest::RunCommand("cp -r " + netdtest::Quote(Tree()) + " " + netdtest::Quote(sandbox) +
                                        " && cd " + netdtest::Quote(sandbox) + " && " + c.setup),
                  0);
        std::vector<std::string> args = {"depot", "publish", Root()};
        for (std::string arg : c.args) {
            // An argument starting with TREE gets the sandbox path in its place, so "TREE/nothing"
            // becomes sandbox + "/nothing"; rfind at position 0 tests only the start.
            if (arg.rfind("TREE", 0) == 0) arg = sandbox + arg.substr(4);
            args.push_back(arg);
        }
        std::string output;
        EXPECT_EQ(RunNetd(args, &output), 1);
        EXPECT_THAT(output, HasSubstr(c.message));
        // A refusal is a single line of output.
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        EXPECT_EQ(RootState(), before);
    }

    // A failure after files were stored (the signing key is not a key)
    // removes the partial version too.
    const std::string key = Root() + "/keys/app_200_private.der";
    const std::string keyBytes = korvotest::ReadFile(key);
    korvotest::WriteFile(key, "not a key");
    // The snapshot is taken after the key is overwritten, so only a leftover version could make
    // the state differ.
    const std::string withBadKey = RootState();
    std::string output;
    EXPECT_EQ(RunNetd({"depot", "publish", Root(), "200", Tree()}, &output), 1);
    // This failure comes after files were stored, unlike the argument checks above.
    EXPECT_THAT(output, HasSubstr("app_200_private.der: the application key is not a DER-encoded RSA private key"));
    EXPECT_EQ(RootState(), withBadKey);
    korvotest::WriteFile(key, keyBytes);
}

TEST_F(DepotPublishTest, AppCreateDescribesEachDepotAsAnApplicationWithItsOwnKey) {
    std::string output;
    // Depot 302 is mounted under data/maps, and depot 200 exists from SetUp, so it is reused and
    // not made again.
    ASSERT_EQ(RunNetd({"app", "create", Root(), "300", "Two Parts", "--install-dir", "two", "--depot", "301",
                       "--depot", "302:data/maps", "--depot", "200"},
                      &output),
              0)
        << output;
    std::string config = korvotest::ReadFile(Root() + "/netd.cfg");
    // The depots appear in the order given, each with its mount name after a colon.
    EXPECT_THAT(config, HasSubstr("App.300 Name='Two Parts' InstallDirName=two CurrentVersion=0 "
                                  "Depots=301,302:data/maps,200\n"));
    // A new depot gets its own application entry, named after the application with " depot <id>"
    // appended.
    EXPECT_THAT(config, HasSubstr("App.301 Name='Two Parts depot 301' InstallDirName=two CurrentVersion=0\n"));
    EXPECT_THAT(config, HasSubstr("App.302 PublicKey="));
    // Depot 200 was there already: shared, its key kept, and 300 itself holds no content.
    EXPECT_FALSE(korvotest::RunCommand("test -e " + netdtest::Quote(Root() + "/keys/app_300_private.der")) == 0);
    // Searching from App.300 onward finds no App.200 entry, so depot 200 was not written a second
    // time.
    EXPECT_EQ(config.find("App.200 Name=", config.find("App.300")), std::string::npos);

    // Each refused create below must leave the root exactly as after the successful one.
    const std::string before = RootState();
    struct {
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {{"300", "Again"}, "Application 300 exists already"},
        {{"400", "X", "--depot", "401", "--depot", "401"}, "Depot 401 is given twice"},
        {{"400", "X", "--depot", "401:../up"}, "bad mount name"},
        {{"400", "X", "--depot", "401:a,b"}, "a mount name cannot hold \",\""},
        {{"400", "It's \"quoted\""}, "cannot hold both kinds of quote"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"app", "create", Root()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(RunNetd(args, &output), 1);
        EXPECT_THAT(output, HasSubstr(c.message));
        EXPECT_EQ(RootState(), before);
    }
}

}  // namespace
