// The depot installer against korvo-netd when the local tree does not have
// the shape of the manifest: upgrades that turn folders into files and back,
// and verifications that find links, FIFOs, sockets, folders or files where
// something else belongs; file modes; repairs that fetch only the damaged
// blocks; names this system cannot hold; and the folders an upgrade leaves
// behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "formats/ManifestFormat.h"
#include "core/CRuntimeError.h"
#include "integration/DepotInstallSupport.h"
#include "platform/LocalName.h"

namespace {

using depottest::cuDepot;
using depottest::CNode;
using depottest::DepotInstallTest;
using depottest::Dir;
using netdtest::Quote;
namespace fs = std::filesystem;

constexpr uint32_t cuExecutable = Varn::cuManifestNodeExecutable;
constexpr uint32_t cuReadOnly = Varn::cuManifestNodeReadOnly;
constexpr uint32_t cuKeepLocal = Varn::cuManifestNodePreserved;
constexpr uint32_t cuBackedUp = Varn::cuManifestNodeBackedUp;

class DepotShapeTest : public DepotInstallTest {
protected:
    // Stores the versions as 1, 2, ...; the purge list of each against the
    // one before names every file of that one whose id the new one does not
    // have as a file (a changed file gets a new id, as the publisher gives).
    void StoreVersions(const runupdatetest::CNetwork& network, const std::vector<std::vector<CNode>>& versions) {
        for (size_t i = 0; i < versions.size(); ++i) {
            std::map<uint32_t, std::vector<uint32_t>> purge;
            if (i > 0) {
                std::vector<uint32_t>& ids = purge[uint32_t(i)];
                for (const CNode& old : versions[i - 1]) {
                    const bool bKept = std::any_of(versions[i].begin(), versions[i].end(), [&](const CNode& node) {
                        return !node.bDirectory && node.uFileId == old.uFileId;
                    });
                    if (!old.bDirectory && !bKept) ids.push_back(old.uFileId);
                }
            }
            StoreVersion(network, cuDepot, uint32_t(i + 1), versions[i], purge);
        }
    }
    // Runs a shell command in the installation root, with $OUT the folder
    // beside it that links point at.
    void Damage(const std::string& command) {
        ASSERT_EQ(korvotest::RunCommand("cd " + Quote(Root()) + " && OUT=" + Quote(Outside()) + " sh -c " +
                                        Quote(command) + " 2>&1"),
                  0)
            << command;
    }
    std::string Outside() const { return m_Dir / "outside"; }
    // File-block requests of the depot so far.
    int AllRequests(const runupdatetest::CNetwork& network) const {
        return LogLines(network, {"command=7 depot=" + std::to_string(cuDepot) + " "});
    }
    // Every name below the root that is a download or temporary file.
    std::vector<std::string> LeftOvers() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(Root())) {
            const std::string name = entry.path().filename().string();
            if (name.find(".korvo-part") != std::string::npos || name.find(".tmp") != std::string::npos)
                found.push_back(name);
        }
        return found;
    }
    struct stat Stat(const std::string& name) const {
        struct stat st {};
        EXPECT_EQ(::lstat(Local(name).c_str(), &st), 0) << name;
        return st;
    }
    unsigned Mode(const std::string& name) const { return unsigned(Stat(name).st_mode & 07777); }
};

// One change of shape: the installed version, what happens to the tree
// (a shell command in the root), the version brought in (none: a verify of
// the first one) and what the root must hold afterwards.
struct CShapeCase {
    const char* pszName;
    std::vector<CNode> v1;
    const char* pszDamage;
    std::vector<CNode> v2;
    uint64_t uBytesToDownload;  // counted before anything changes
    std::map<std::string, std::string> expected;
};

class DepotShapeTableTest : public DepotShapeTest, public ::testing::WithParamInterface<CShapeCase> {};

const std::vector<CShapeCase> cShapeCases = {
    {"UpgradeFolderBecomesFile", {Dir("a", 1), {"a\\x", 2, "x1"}}, "", {{"a", 12, "A2"}}, 2, {{"a", "A2"}}},
    {"UpgradeFileBecomesFolder", {{"a", 1, "a1"}}, "", {Dir("a", 11), {"a\\x", 12, "x2"}}, 2, {{"a/x", "x2"}}},
    {"UpgradeDeepFolderBecomesFile",
     {Dir("d", 1), Dir("d\\e", 2), Dir("d\\e\\f", 3), {"d\\e\\f\\g", 4, "g1"}, {"d\\keep", 5, "k"}},
     "",
     {Dir("d", 1), {"d\\e", 14, "E2"}, {"d\\keep", 5, "k"}},
     2,
     {{"d/e", "E2"}, {"d/keep", "k"}}},
    // What stands in the way goes, whoever put it there.
    {"UpgradeFolderWithUserFilesBecomesFile",
     {Dir("a", 1), {"a\\x", 2, "x1"}},
     "echo mine > a/mine.txt",
     {{"a", 12, "A2"}},
     2,
     {{"a", "A2"}}},
    // A keep-local file is never purged; the folder takes its name anyway.
    {"UpgradeKeepLocalFileBecomesFolder",
     {{"a", 1, "a1", cuKeepLocal}},
     "",
     {Dir("a", 11), {"a\\x", 12, "x2"}},
     2,
     {{"a/x", "x2"}}},
    {"UpgradeFindsAFolderWhereANewFileGoes", {{"f", 1, "f1"}}, "mkdir -p g/sub && echo junk > g/sub/j",
     {{"f", 1, "f1"}, {"g", 2, "g2"}}, 2, {{"f", "f1"}, {"g", "g2"}}},
    {"VerifyFindsAFolderWhereAFileBelongs", {{"f", 1, "f1"}}, "rm f && mkdir -p f/sub && echo junk > f/sub/j", {}, 2,
     {{"f", "f1"}}},
    {"VerifyFindsAFileWhereAFolderBelongsDeepDown",
     {Dir("d", 1), Dir("d\\e", 2), {"d\\e\\x", 3, "x1"}},
     "rm -r d/e && echo junk > d/e",
     {},
     2,
     {{"d/e/x", "x1"}}},
    {"VerifyFindsALinkWhereAFileBelongs", {{"f", 1, "f1"}}, "rm f && ln -s \"$OUT/target\" f", {}, 2, {{"f", "f1"}}},
    {"VerifyFindsALinkWhereAFolderBelongs",
     {Dir("d", 1), {"d\\x", 2, "x1"}},
     "rm -r d && ln -s \"$OUT\" d",
     {},
     2,
     {{"d/x", "x1"}}},
    {"VerifyFindsAFifoWhereAFileBelongs", {{"f", 1, "f1"}}, "rm f && mkfifo f", {}, 2, {{"f", "f1"}}},
    {"VerifyFindsASocketWhereAFileBelongs",
     {{"f", 1, "f1"}},
     "rm f && python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"f\")'",
     {},
     2,
     {{"f", "f1"}}},
    // Part files of files no longer fetched go, a folder at a part file's
    // name too.
    {"VerifyRemovesStrayPartFiles",
     {Dir("d", 1), {"d\\x", 2, "x1"}, {"f", 3, "f1"}},
     "echo old > d/gone.korvo-part && echo junk > d/x.korvo-part && rm f && mkdir f.korvo-part",
     {},
     2,
     {{"d/x", "x1"}, {"f", "f1"}}},
};

TEST_P(DepotShapeTableTest, WhateverIsInTheWayIsReplacedAndASecondRunPasses) {
    const CShapeCase& c = GetParam();
    runupdatetest::CNetwork network("ContentServer.1 CellId=1\n");
    std::vector<std::vector<CNode>> versions = {c.v1};
    if (!c.v2.empty()) versions.push_back(c.v2);
    StoreVersions(network, versions);
    Start(network);
    network.MakeTree("outside", {{"target", "outside target"}, {"x", "outside x"}});
    const std::string outsideBefore = korvotest::TreeListing(Outside());
    Install(cuDepot, 1, 1, false);
    if (*c.pszDamage) Damage(c.pszDamage);

    // The counting pass sees what is missing and changes nothing.
    const uint32_t uNew = uint32_t(versions.size());
    const std::string before = korvotest::TreeListing(Root());
    auto pCreator = Creator(cuDepot, uNew, 1);
    EXPECT_EQ(pCreator->GetBytesToDownload(), c.uBytesToDownload);
    EXPECT_EQ(korvotest::TreeListing(Root()), before);
    pCreator->Install(c.v2.empty());
    pCreator.reset();
    EXPECT_EQ(korvotest::TreeListing(Root()), korvotest::TreeListing(network.MakeTree("expected", c.expected)));
    EXPECT_EQ(LeftOvers(), std::vector<std::string>{});
    EXPECT_EQ(korvotest::TreeListing(Outside()), outsideBefore);

    // Nothing is left for the next run, which checks everything.
    const int iRequests = AllRequests(network);
    pCreator = Creator(cuDepot, uNew, uNew);
    EXPECT_EQ(pCreator->GetBytesToDownload(), 0u);
    pCreator->Install(true);
    EXPECT_EQ(AllRequests(network), iRequests);
    EXPECT_EQ(korvotest::TreeListing(Root()), korvotest::TreeListing(network.Path("expected")));
}

INSTANTIATE_TEST_SUITE_P(Shapes, DepotShapeTableTest, ::testing::ValuesIn(cShapeCases),
                         [](const ::testing::TestParamInfo<CShapeCase>& info) { return info.param.pszName; });

// Every run leaves every file with its published mode, checked or not, and
// writes no mode that is right already.
TEST_F(DepotShapeTest, FilesGetExactlyTheirPublishedMode) {
    runupdatetest::CNetwork network("ContentServer.1 CellId=1\n");
    StoreVersions(network, {{{"tool", 1, "#!/bin/sh\n", cuExecutable},
                             {"data", 2, "data"},
                             {"locked-tool", 3, "#!/bin/sh\n", cuExecutable | cuReadOnly},
                             {"locked", 4, "locked", cuReadOnly},
                             Dir("bin", 5),
                             {"bin\\run", 6, "run", cuExecutable}}});
    Start(network);
    const std::map<std::string, unsigned> published = {
        {"tool", 0755}, {"data", 0644}, {"locked-tool", 0555}, {"locked", 0444}, {"bin/run", 0755}};
    auto expectPublished = [&] {
        for (const auto& [name, mode] : published) EXPECT_EQ(Mode(name), mode) << name;
    };
    Install(cuDepot, 1, 1, false);
    expectPublished();
    const int iRequests = AllRequests(network);

    // Any mode, set-id and sticky bits included, goes back without a check.
    Damage("chmod 0600 tool && chmod 4755 data && chmod 0777 locked && chmod 2555 locked-tool && chmod 1700 bin/run");
    Install(cuDepot, 1, 1, false);
    expectPublished();

    // A run that finds every mode right writes none (the change time stays).
    std::map<std::string, timespec> changed;
    for (const auto& [name, mode] : published) changed[name] = Stat(name).st_ctim;
    Install(cuDepot, 1, 1, false);
    Install(cuDepot, 1, 1, true);
    for (const auto& [name, mode] : published) {
        EXPECT_EQ(Stat(name).st_ctim.tv_sec, changed[name].tv_sec) << name;
        EXPECT_EQ(Stat(name).st_ctim.tv_nsec, changed[name].tv_nsec) << name;
    }

    // A file nobody may read gets its mode before it is checked: its content
    // is right, so it stays (same file, nothing fetched).
    const ino_t uInode = Stat("data").st_ino;
    Damage("chmod 0000 data locked-tool");
    Install(cuDepot, 1, 1, true);
    expectPublished();
    EXPECT_EQ(Stat("data").st_ino, uInode);
    EXPECT_EQ(AllRequests(network), iRequests);
}

// A file found wrong becomes its own part file: only the blocks whose
// checksum fails are fetched, for read-only files too.
TEST_F(DepotShapeTest, RepairFetchesOnlyTheDamagedBlocks) {
    runupdatetest::CNetwork network("ContentServer.1 CellId=1\n");
    // Ten blocks each, random so that they go raw and every byte counts.
    const std::string plain = korvotest::RandomBytes(10 * 32768, 21);
    const std::string locked = korvotest::RandomBytes(10 * 32768 - 100, 22);
    StoreVersions(network, {{{"plain.bin", 1, plain}, {"locked.bin", 2, locked, cuReadOnly}}});
    Start(network);
    Install(cuDepot, 1, 1, false);
    m_uProgressBytes = 0;
    // Two bytes of block 7 of one, the last byte (of a short last block) of
    // the other, which also grew.
    Damage("printf 'XY' | dd of=plain.bin bs=1 seek=230000 conv=notrunc 2>/dev/null && "
           "chmod u+w locked.bin && printf 'Z+++' | dd of=locked.bin bs=1 seek=327579 conv=notrunc 2>/dev/null && "
           "chmod a-w locked.bin");
    const int iPlain = Requests(network, cuDepot, 1);
    const int iLocked = Requests(network, cuDepot, 2);

    Install(cuDepot, 1, 1, true);
    EXPECT_TRUE(korvotest::ReadFile(Local("plain.bin")) == plain);
    EXPECT_TRUE(korvotest::ReadFile(Local("locked.bin")) == locked);
    EXPECT_EQ(Requests(network, cuDepot, 1) - iPlain, 1) << network.Log();
    EXPECT_EQ(Requests(network, cuDepot, 1, "first=7 blocks=1"), 1) << network.Log();
    EXPECT_EQ(Requests(network, cuDepot, 2) - iLocked, 1) << network.Log();
    EXPECT_EQ(Requests(network, cuDepot, 2, "first=9 blocks=1"), 1) << network.Log();
    EXPECT_EQ(m_uProgressBytes, 32768u + (32768u - 100u));
    EXPECT_EQ(Mode("locked.bin"), 0444u);
    EXPECT_EQ(LeftOvers(), std::vector<std::string>{});
}

// Every name of a version is checked before anything changes: a name the
// file system cannot hold would stop the installation halfway at every
// run. All of them are named at once; a name that fits is never refused for
// the files kept beside it.
TEST_F(DepotShapeTest, NamesThisSystemCannotHoldAreRefusedBeforeAnythingChanges) {
    runupdatetest::CNetwork network("ContentServer.1 CellId=1\n");
    const std::string tooLong(256, 'n');
    StoreVersions(network, {{{"keep.txt", 1, "one"}},
                            {{"keep.txt", 11, "two"},
                             {tooLong, 12, "x"},
                             Dir("dir", 13),
                             {"dir\\" + std::string(255, 'p'), 14, "y"},
                             {"dir\\" + tooLong, 16, "y"},
                             {"fine.txt", 15, "z"}}});
    Start(network);
    Install(cuDepot, 1, 1, false);
    const std::string before = korvotest::TreeListing(Root());
    const std::string message = korvotest::MessageOf([&] { Creator(cuDepot, 2, 1)->Install(false); });
    EXPECT_EQ(message, "Depot 150 holds names this system cannot hold: " + tooLong +
                           " (the name is longer than the 255 bytes a file name may have); dir/" + tooLong +
                           " (the name is longer than the 255 bytes a file name may have)");
    EXPECT_EQ(korvotest::TreeListing(Root()), before);
}

// A manifest that names a file twice would have two downloads race for one
// name; it is refused before anything changes.
TEST_F(DepotShapeTest, AManifestNamingAFileTwiceIsRefusedBeforeAnythingChanges) {
    runupdatetest::CNetwork network("ContentServer.1 CellId=1\n");
    StoreVersions(network, {{{"keep.txt", 1, "one"}}, {{"keep.txt", 11, "two"}, {"dup.bin", 12, "a"}, {"dup.biX", 13, "b"}}});
    // The writer refuses the twin: it is named apart, then renamed in the
    // stored image (re-sealed).
    const std::string path = network.Root() + "/depots/" + std::to_string(cuDepot) + "/2/manifest.bin";
    std::string image = korvotest::ReadFile(path);
    const size_t at = image.find(std::string("dup.biX") + '\0');
    ASSERT_NE(at, std::string::npos);
    image[at + 6] = 'n';
    formattest::Bytes bytes(image.begin(), image.end());
    formattest::Reseal(bytes);
    korvotest::WriteFile(path, std::string(bytes.begin(), bytes.end()));
    Start(network);
    Install(cuDepot, 1, 1, false);
    const std::string before = korvotest::TreeListing(Root());
    EXPECT_EQ(korvotest::MessageOf([&] { Creator(cuDepot, 2, 1)->Install(false); }),
              "The manifest of depot 150 names each of these twice: dup.bin");
    EXPECT_EQ(korvotest::TreeListing(Root()), before);
}

// Names of 245 to 255 bytes leave no room for ".korvo-part" or a temporary
// suffix: their part and temporary files take the shortened form, and every
// step that looks for such files finds that form - a part file resumed
// after an interruption, a file found wrong that becomes its own part file,
// stray part files removed after the install, and the part and dead
// temporary files of an obsolete folder.
TEST_F(DepotShapeTest, NamesUpToTheLimitInstallAndTheirPartFilesAreFoundAgain) {
    runupdatetest::CNetwork network("ContentServer.1 CellId=1\n");
    const std::string longest(255, 'L');
    const std::string near(245, 'N');
    std::string accented;  // 254 bytes of two-byte characters
    for (int i = 0; i < 127; ++i) accented += "\xC3\xA9";
    const std::string big = korvotest::RandomBytes(3 * 32768 + 100, 17);
    const std::string gone(250, 'G');
    StoreVersions(network, {{Dir("d", 1),
                             {"d\\" + near, 2, big},
                             {longest, 3, "longest"},
                             {accented, 4, "accented"},
                             Dir("old", 5),
                             {"old\\" + gone, 6, "gone"}},
                            {Dir("d", 1), {"d\\" + near, 2, big}, {longest, 3, "longest"}, {accented, 4, "accented"}}});
    Start(network);
    Install(cuDepot, 1, 1, false);
    EXPECT_TRUE(korvotest::ReadFile(Local("d/" + near)) == big);
    EXPECT_EQ(korvotest::ReadFile(Local(longest)), "longest");
    EXPECT_EQ(korvotest::ReadFile(Local(accented)), "accented");

    // An interrupted download: the first two blocks arrived. A stray part
    // file of a file that is in place, and a damaged file.
    const std::string part = platform::PartFileName("d/" + near);
    ASSERT_LE(fs::path(part).filename().string().size(), 255u);
    fs::remove(Local("d/" + near));
    korvotest::WriteFile(Local(part), big.substr(0, 2 * 32768));
    korvotest::WriteFile(Local(platform::PartFileName(accented)), "stray");
    korvotest::WriteFile(Local(longest), "damaged");
    const int iBefore = AllRequests(network), iRest = Requests(network, cuDepot, 2, "first=2 blocks=2");
    Install(cuDepot, 1, 1, true);
    EXPECT_TRUE(korvotest::ReadFile(Local("d/" + near)) == big);
    EXPECT_EQ(korvotest::ReadFile(Local(longest)), "longest");
    // The rest of the big file, and the damaged one.
    EXPECT_EQ(Requests(network, cuDepot, 2, "first=2 blocks=2") - iRest, 1) << network.Log();
    EXPECT_EQ(AllRequests(network) - iBefore, 2) << network.Log();
    EXPECT_EQ(LeftOvers(), std::vector<std::string>{});

    // The upgrade drops the folder "old": what a download and a dead process
    // left beside its file goes with it.
    korvotest::WriteFile(Local(platform::PartFileName("old/" + gone)), "part");
    korvotest::WriteFile(Local("old/" + platform::NameWithSuffix(gone, ".999999999.0.0123abcd.tmp")), "tmp");
    auto pCreator = Creator(cuDepot, 2, 1);
    pCreator->Install(false);
    EXPECT_EQ(pCreator->GetKeptFolders(), std::vector<std::string>{});
    EXPECT_FALSE(Exists("old"));
    EXPECT_EQ(LeftOvers(), std::vector<std::string>{});
}

// The folders of the old version that the new one lacks go once its files
// are in place, deepest first, unless they hold something else: the user's
// files, keep-local or backed-up files, copies kept of them, excluded paths.
// Each kept folder is named once; excluded folders are never touched.
TEST_F(DepotShapeTest, UpgradeRemovesObsoleteFoldersUnlessTheyHoldWhatItDidNotInstall) {
    runupdatetest::CNetwork network("ContentServer.1 CellId=1\n");
    StoreVersions(network, {{Dir("old", 1),
                             {"old\\a.txt", 2, "a"},
                             Dir("old\\sub", 3),
                             {"old\\sub\\b.txt", 4, "b"},
                             Dir("old\\empty", 5),
                             Dir("mine", 6),
                             {"mine\\m.txt", 7, "m"},
                             Dir("cfg", 8),
                             {"cfg\\user.cfg", 9, "defaults", cuKeepLocal},
                             Dir("saves", 10),
                             {"saves\\s.dat", 11, "save", cuBackedUp},
                             Dir("outer", 12),
                             Dir("outer\\inner", 13),
                             {"outer\\inner\\i.txt", 14, "i"},
                             Dir("maps", 15),
                             {"maps\\m.bsp", 16, "map"},
                             Dir("stays", 17),
                             {"stays\\s.txt", 18, "s"}},
                            {Dir("reslists", 20),
                             Dir("reslists\\game", 21),
                             {"reslists\\game\\exclude.lst", 22, "maps\n"},
                             Dir("stays", 17),
                             {"stays\\s.txt", 18, "s"}}});
    Start(network);
    Install(cuDepot, 1, 1, false);
    // What an interrupted download and a dead process left, and what the
    // user added.
    Damage("echo part > old/sub/c.txt.korvo-part && echo tmp > old/x.txt.999999999.0.0123abcd.tmp && "
           "echo notes > mine/notes.txt && echo note > outer/inner/note.txt && echo mine > saves/s.dat");

    auto pCreator = Creator(cuDepot, 2, 1);
    pCreator->Install(false);
    std::vector<std::string> kept = pCreator->GetKeptFolders();
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{Local("cfg"), Local("mine"), Local("outer/inner"), Local("saves")}));
    // The purge list removed the excluded folder's file; the folder itself
    // stays, empty.
    const std::string expected = network.MakeTree("expected", {{"cfg/user.cfg", "defaults"},
                                                               {"mine/notes.txt", "notes\n"},
                                                               {"outer/inner/note.txt", "note\n"},
                                                               {"saves/Copy of s.dat", "mine\n"},
                                                               {"reslists/game/exclude.lst", "maps\n"},
                                                               {"stays/s.txt", "s"}});
    fs::create_directory(expected + "/maps");
    EXPECT_EQ(korvotest::TreeListing(Root()), korvotest::TreeListing(expected));
    EXPECT_EQ(LeftOvers(), std::vector<std::string>{});
}

}  // namespace
