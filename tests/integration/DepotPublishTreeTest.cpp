// korvo-netd depot publish on trees as real systems hold them: every problem
// of a tree listed in one refusal that stores nothing, symbolic links
// followed inside the tree or left out, names that some client cannot
// create, execute bits carried into the manifest, and a tree that changes
// while it is published.
#include <gmock/gmock.h>

#include <filesystem>

#include "DepotPublishFixture.h"
#include "formats/ManifestFormat.h"
#include "core/RelativeName.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;
using netdtest::Quote;
using netdtest::RunNetd;

namespace {

namespace fs = std::filesystem;

// Short names for the two flags the tests below compare most often.
constexpr uint32_t cuExecutable = Varn::cuManifestNodeExecutable;
constexpr uint32_t cuReadOnly = Varn::cuManifestNodeReadOnly;
// The reason before this text opens a parenthesis that the hint closes.
const std::string cWindowsOnlyHint = "; --allow-names-for linux publishes for Linux clients only)";

class DepotPublishTreeTest : public depotpublishtest::CPublishFixture {
protected:
    // Runs shell commands in a directory (made when missing).
    static void RunIn(const std::string& directory, const std::string& commands) {
        // ASSERT_EQ inside a helper ends only the helper on failure; the calling test goes on,
        // with the failure recorded.
        ASSERT_EQ(korvotest::RunCommand("mkdir -p " + Quote(directory) + " && cd " + Quote(directory) + " && " +
                                        commands),
                  0)
            << commands;
    }

    // A copy of the tree, changed by the shell commands.
    std::string CopyOfTree(const std::string& name, const std::string& commands) {
        // cp -a keeps modes and symbolic links as they are, so the copy has the tree's permissions
        // and links.
        const std::string copy = m_Dir / name;
        EXPECT_EQ(korvotest::RunCommand("cp -a " + Quote(Tree()) + " " + Quote(copy)), 0);
        RunIn(copy, commands);
        return copy;
    }

    // The node's flags without the file bit.
    uint32_t FlagsOf(uint32_t uVersion, const std::string& path) const {
        // The manifest is kept in a local for as long as the iterator is used.
        std::unique_ptr<Varn::CManifestBin> pManifest = Manifest(uVersion);
        Varn::CManifestIterator it = pManifest->GetIterator(path);
        EXPECT_TRUE(it.IsValid()) << path;
        return it.IsValid() ? it.GetFlags() & ~Varn::cuManifestNodeIsFile : 0;
    }

    std::string StoredContent(uint32_t uVersion, const std::string& path) const {
        return korvotest::ReadFile(VersionPath(uVersion, "files/" + std::to_string(IdOf(uVersion, path))));
    }

    // Compares the output of id -u, newline included, with "0\n".
    static bool IsRoot() {
        std::string uid;
        korvotest::RunCommand("id -u", &uid);
        return uid == "0\n";
    }
};

// One problem reads "1 problem", any other count takes the plural, e.g. "2 problems".
std::string FirstLine(const std::string& directory, size_t uProblems) {
    return "korvo-netd: Cannot publish " + directory + ": " + std::to_string(uProblems) +
           (uProblems == 1 ? " problem" : " problems") + ", nothing was stored\n";
}

// Each bad entry is checked first alone, then all together in one tree, where every problem must
// still appear once.
TEST_F(DepotPublishTreeTest, EveryProblemOfATreeIsListedInOneRefusalAndNothingIsStored) {
    WriteTree({{"ok.txt", "fine"}, {"sub/deeper/fine.txt", "fine"}});
    Publish();
    const std::string before = RootState();
    struct CBad {
        std::string name;
        std::string setup;  // shell, run in a copy of the tree
        std::string line;   // its line in the refusal, after the copy's path
    };
    std::vector<CBad> bad = {
        {"symbolic link", "ln -s ok.txt link",
         "/link: it is a symbolic link (--follow-links publishes what it points to, --skip-links leaves links out)"},
        {"FIFO", "mkfifo pipe", "/pipe: it is a FIFO, and a depot holds only directories and regular files"},
        {"socket", "python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('sock')\"",
         "/sock: it is a socket, and a depot holds only directories and regular files"},
        {"backslash", "touch 'a\\b'",
         "/a\\b: a manifest cannot hold its name (name \"a\\b\" contains a path separator)"},
        {"control character", "touch \"$(printf 'a\\tb')\"",
         "/a\\x09b: a manifest cannot hold its name (name \"a\\x09b\" contains a control byte)"},
        {"drive prefix", "touch a:b", "/a:b: no client can install its path (the name has a drive prefix)"},
        {"letter case", "touch OK.TXT",
         "/ok.txt: \"OK.TXT\" in its directory differs from it only in letter case, and manifest lookups ignore "
         "letter case"},
        {"Unicode letter case", "touch \"$(printf '\\303\\211COLE.txt')\" \"$(printf '\\303\\251cole.txt')\"",
         "/\\xC3\\xA9cole.txt: \"\\xC3\\x89COLE.txt\" in its directory differs from it only in letter case, and the "
         "case-insensitive file system of a Windows client cannot hold both"},
        {"Windows name deeper down", "touch sub/deeper/CON",
         "/sub/deeper/CON: a Windows client cannot create it (the name is a device name on Windows" + cWindowsOnlyHint},
    };
    // Making a device node needs root, so that case is only added when running as root.
    if (IsRoot())
        bad.push_back({"device", "mknod null c 1 3",
                       "/null: it is a device, and a depot holds only directories and regular files"});

    // Alone, each setup must give exactly one problem line after the first line.
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(bad[i].name);
        const std::string copy = CopyOfTree("alone-" + std::to_string(i), bad[i].setup);
        EXPECT_EQ(RefusedPublish(copy), FirstLine(copy, 1) + "  " + copy + bad[i].line + "\n");
    }

    // The setups are chained with &&, starting from "true" so each can be appended the same way.
    std::string setups = "true";
    for (const CBad& c : bad) setups += " && " + c.setup;
    const std::string all = CopyOfTree("all", setups);
    const std::string output = RefusedPublish(all);
    EXPECT_THAT(output, StartsWith(FirstLine(all, bad.size())));
    for (const CBad& c : bad) EXPECT_THAT(output, HasSubstr("\n  " + all + c.line + "\n")) << c.name;
    // One line per problem plus the first line; no problem may be reported twice or hide another.
    EXPECT_EQ(size_t(std::count(output.begin(), output.end(), '\n')), bad.size() + 1) << output;
    EXPECT_EQ(RootState(), before);
}

TEST_F(DepotPublishTreeTest, ARefusalListsAThousandProblemsAndCountsTheRest) {
    // 1003 names, each ending in '?', one Windows problem each.
    RunIn(Tree(), "for i in $(seq 1 1003); do : > \"name$i?\"; done");
    const std::string output = RefusedPublish(Tree());
    EXPECT_THAT(output, StartsWith(FirstLine(Tree(), 1003)));
    // The first line, 1000 listed problems and one closing line counting the rest.
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1 + 1000 + 1);
    // The 1000th name made must be among those listed.
    EXPECT_THAT(output, HasSubstr("\n  " + Tree() + "/name1000?: a Windows client cannot create it"));
    EXPECT_THAT(output, testing::EndsWith("\n  ... and 3 more\n"));
}

TEST_F(DepotPublishTreeTest, EntriesThePublisherCannotReadAreProblems) {
    WriteTree({{"ok.txt", "fine"}, {"secret.txt", "hidden"}, {"locked/inside.txt", "locked away"}});
    // The publisher can neither read secret.txt nor list locked.
    RunIn(Tree(), "chmod 000 secret.txt locked");
    // Both output streams go to out.txt so the whole refusal can be compared.
    const std::string command = korvotest::BinDir() + "/korvo-netd depot publish " + Quote(Root()) + " 200 " +
                                Quote(Tree()) + " > " + Quote(m_Dir / "out.txt") + " 2>&1";
    int iStatus = 0;
    if (IsRoot()) {
        // Permissions do not stop root: another user owns the tree and the
        // network root and publishes.
        ASSERT_EQ(korvotest::RunCommand("chown -R 65534:65534 " + Quote(m_Dir.Path())), 0);
        iStatus = korvotest::RunAsUser(65534, [&] { return korvotest::RunCommand(command); });
    } else {
        iStatus = korvotest::RunCommand(command);
    }
    EXPECT_EQ(iStatus, 1);
    // Both problems are reported, locked before secret.txt, and inside.txt is never reached.
    EXPECT_EQ(korvotest::ReadFile(m_Dir / "out.txt"), FirstLine(Tree(), 2) + "  " + Tree() +
                                                          "/locked: cannot list it (Permission denied)\n  " + Tree() +
                                                          "/secret.txt: cannot read it (Permission denied)\n");
}

TEST_F(DepotPublishTreeTest, WindowsNamesAreRefusedByDefaultAndPublishedForLinuxClientsOnly) {
    const struct {
        std::string name;
        std::string why;
    } names[] = {
        {"q?", "the name has the character '?', which Windows does not allow"},
        {"star*", "the name has the character '*', which Windows does not allow"},
        {"quo\"te", "the name has the character '\"', which Windows does not allow"},
        {"lt<", "the name has the character '<', which Windows does not allow"},
        {"gt>", "the name has the character '>', which Windows does not allow"},
        {"pi|pe", "the name has the character '|', which Windows does not allow"},
        {"Foo::Bar.3pm.gz", "the name has the character ':', which Windows does not allow"},
        {"dot.", "the name ends in a dot, which Windows drops"},
        {"space ", "the name ends in a space, which Windows drops"},
        {"CON", "the name is a device name on Windows"},
        {"aux.txt", "the name is a device name on Windows"},
        {"NUL", "the name is a device name on Windows"},
        {"COM1", "the name is a device name on Windows"},
        {"\xE9t\xE9.txt", "the name is not UTF-8, which Windows names are made from"},
    };
    // Equal after Unicode case mapping, not after ASCII lower-casing.
    const std::string upper = "\xC3\x89" "COLE.txt", lower = "\xC3\xA9" "cole.txt";
    // Besides the names, a device name one level down and a pair of names equal only under Unicode
    // case mapping.
    std::map<std::string, std::string> files = {{upper, "upper"}, {lower, "lower"}, {"dir/CON", "deeper"}};
    for (const auto& n : names) files[n.name] = "content of " + n.name;
    WriteTree(files);
    const std::string before = RootState();

    const std::string output = RefusedPublish(Tree());
    // 14 names plus dir/CON plus the Unicode case pair make 16 problems, so 17 lines.
    const size_t uProblems = std::size(names) + 2;
    EXPECT_THAT(output, StartsWith(FirstLine(Tree(), uProblems)));
    EXPECT_EQ(size_t(std::count(output.begin(), output.end(), '\n')), uProblems + 1) << output;
    for (const auto& n : names)
        EXPECT_THAT(output, HasSubstr("\n  " + Tree() + "/" + common::PrintableName(n.name) +
                                      ": a Windows client cannot create it (" + n.why + cWindowsOnlyHint + "\n"));
    EXPECT_THAT(output, HasSubstr("\n  " + Tree() + "/dir/CON: a Windows client cannot create it"));
    EXPECT_THAT(output, HasSubstr("\n  " + Tree() + "/" + common::PrintableName(lower) + ": \"" +
                                  common::PrintableName(upper) + "\" in its directory differs from it only in letter "
                                  "case, and the case-insensitive file system of a Windows client cannot hold both\n"));
    // "all" names every client, so it refuses the same names as the default, with identical
    // output.
    EXPECT_EQ(RefusedPublish(Tree(), {"--allow-names-for", "all"}), output);
    EXPECT_EQ(RootState(), before);

    // For Linux clients alone, all these names are published, each with its own content.
    Publish({"--allow-names-for", "linux"});
    for (const auto& [name, content] : files) {
        std::string path = name;
        std::replace(path.begin(), path.end(), '/', '\\');
        // Both Unicode spellings are stored separately, since lookups only fold ASCII letter case.
        EXPECT_EQ(StoredContent(1, path), content) << common::PrintableName(name);
    }

    // What no client can hold stays refused: a drive prefix, and two names
    // that manifest lookups take for one.
    WriteTree({{"a:b", "drive"}, {"foo::bar.3PM.GZ", "twin"}});
    // The second name differs from Foo::Bar.3pm.gz only in ASCII letter case, which manifest
    // lookups ignore, so Linux clients alone do not help.
    EXPECT_EQ(RefusedPublish(Tree(), {"--allow-names-for", "linux"}),
              FirstLine(Tree(), 2) + "  " + Tree() + "/a:b: no client can install its path (the name has a drive "
                                                     "prefix)\n  " +
                  Tree() + "/foo::bar.3PM.GZ: \"Foo::Bar.3pm.gz\" in its directory differs from it only in letter "
                           "case, and manifest lookups ignore letter case\n");
}

TEST_F(DepotPublishTreeTest, FollowedLinksPublishWhatTheyPointToInsideTheTree) {
    WriteTree({{"data/real.txt", "real"}, {"data/run.sh", "#!/bin/sh\n"}});
    // Two links to one directory publish two copies of it; a link may leave
    // the tree on its way as long as it ends inside.
    RunIn(Tree(), "chmod 755 data/run.sh && ln -s data/real.txt file-link && ln -s data dir-link && "
                  "ln -s data again && ln -s file-link chain && ln -s ../tree/data/real.txt out-and-back && "
                  "ln -s real.txt data/sibling");
    // data, dir-link and again each hold real.txt (4), run.sh (10) and sibling (4); with
    // file-link, chain and out-and-back (4 each) that is 12 files and 3 · 18 + 12 = 66 bytes.
    EXPECT_EQ(Publish({"--follow-links"}), "Published depot 200 version 1 (current): 12 files, 3 directories, 66 "
                                           "bytes, 12 new or changed; purge lists: none\n");
    for (const char* directory : {"data", "dir-link", "again"}) {
        SCOPED_TRACE(directory);
        // The manifest is read again each round and outlives the iterator taken from it.
        std::unique_ptr<Varn::CManifestBin> pManifest = Manifest(1);
        Varn::CManifestIterator it = pManifest->GetIterator(directory);
        ASSERT_TRUE(it.IsValid() && it.IsDir());
        EXPECT_EQ(StoredContent(1, directory + std::string("\\real.txt")), "real");
        EXPECT_EQ(StoredContent(1, directory + std::string("\\sibling")), "real");
        EXPECT_EQ(StoredContent(1, directory + std::string("\\run.sh")), "#!/bin/sh\n");
        // A followed link carries the execute bit of what it points to.
        EXPECT_EQ(FlagsOf(1, directory + std::string("\\run.sh")), cuExecutable);
    }
    for (const char* file : {"file-link", "chain", "out-and-back"}) {
        EXPECT_EQ(StoredContent(1, file), "real") << file;
        // The links themselves lead to real.txt, which is not executable, so no flag.
        EXPECT_EQ(FlagsOf(1, file), 0u) << file;
    }
    // A directory reached through two links is stored twice, each copy with its own ids.
    EXPECT_NE(IdOf(1, "dir-link\\real.txt"), IdOf(1, "again\\real.txt"));

    // Links that cannot be followed, all listed in one run.
    const std::string bad = m_Dir / "bad";
    korvotest::WriteFile(m_Dir / "outside.txt", "outside");
    // a/l and b/l point at each other's directory, data/up and data/sub/back point at directories
    // holding them, outside leaves the tree, and self, ping and pong loop: 9 problems.
    RunIn(bad, "mkdir -p a b data/sub && ln -s ../b a/l && ln -s ../a b/l && ln -s .. data/up && "
               "ln -s ../../data data/sub/back && ln -s " + Quote(m_Dir / "outside.txt") +
                   " outside && ln -s missing dangling && ln -s self self && ln -s pong ping && ln -s ping pong");
    // Targets are printed fully resolved, so the expected text resolves the path the same way.
    const std::string canonical = fs::canonical(bad).string();
    const std::string holds = ", a directory that holds it, so the tree would never end\n";
    const std::string loops = ": it is a symbolic link that never resolves (the links loop)\n";
    EXPECT_EQ(RefusedPublish(bad, {"--follow-links"}),
              FirstLine(bad, 9) +
                  "  " + bad + "/a/l/l: it is a symbolic link to " + canonical + "/a" + holds +
                  "  " + bad + "/b/l/l: it is a symbolic link to " + canonical + "/b" + holds +
                  "  " + bad + "/dangling: it is a symbolic link whose target does not exist\n" +
                  "  " + bad + "/data/sub/back: it is a symbolic link to " + canonical + "/data" + holds +
                  "  " + bad + "/data/up: it is a symbolic link to " + canonical + holds +
                  "  " + bad + "/outside: it is a symbolic link to " + fs::canonical(m_Dir / "outside.txt").string() +
                  ", outside the tree (links are followed only inside it)\n" +
                  "  " + bad + "/ping" + loops + "  " + bad + "/pong" + loops + "  " + bad + "/self" + loops);
}

TEST_F(DepotPublishTreeTest, SkippedLinksAreLeftOutAndCounted) {
    WriteTree({{"ok.txt", "fine"}, {"sub/x.txt", "x"}});
    // A skipped link is not published, so its name cannot clash with ok.txt.
    RunIn(Tree(), "ln -s ok.txt file-link && ln -s sub dir-link && ln -s missing dangling && ln -s ok.txt OK.TXT && "
                  "ln -s / sub/outside");
    // All five links are skipped, even the dangling one and the one leaving the tree; the 5 bytes
    // are ok.txt (4) and sub/x.txt (1).
    EXPECT_EQ(Publish({"--skip-links"}), "Skipped 5 symbolic links (--skip-links)\nPublished depot 200 version 1 "
                                         "(current): 2 files, 1 directories, 5 bytes, 2 new or changed; purge "
                                         "lists: none\n");
    // The skipped dir-link adds no directory, so only the root, ok.txt, sub and sub\x.txt remain.
    EXPECT_EQ(Manifest(1)->GetNodeCount(), 4u);  // the root, ok.txt, sub, sub\x.txt
}

TEST_F(DepotPublishTreeTest, AnExecuteBitBecomesTheExecutableFlagAndAModeChangeKeepsTheStoredFile) {
    const struct {
        const char* name;
        const char* mode;
        uint32_t uFlags;
    } files[] = {
        {"tool", "755", cuExecutable},
        {"owner-only", "700", cuExecutable},
        {"group-only", "614", cuExecutable},
        {"other-only", "641", cuExecutable},
        {"plain", "644", 0},
        {"read-only-tool", "555", cuExecutable | cuReadOnly},
        {"read-only", "444", cuReadOnly},
        {"set-ids", "6755", cuExecutable},
        {"sticky", "1644", 0},
        {"flagged", "644", cuExecutable},  // by --flags
        {"bin/nested", "750", cuExecutable},
    };
    // Each file is written and its mode set one at a time.
    for (const auto& f : files) {
        WriteTree({{f.name, std::string("content of ") + f.name}});
        RunIn(Tree(), std::string("chmod ") + f.mode + " " + f.name);
    }
    // The test expects bit 0x100000 to be the executable flag, set here without any execute bit.
    Publish({"--flags", "flagged=0x100000"});
    for (const auto& f : files) {
        std::string path = f.name;
        std::replace(path.begin(), path.end(), '/', '\\');
        // An execute bit for any of owner, group or others gives the executable flag (614 and 641
        // too); no write bit at all gives read-only; set-id and sticky bits add nothing.
        EXPECT_EQ(FlagsOf(1, path), f.uFlags) << f.name;
    }
    // bin has search bits like any directory, yet gets no flag.
    EXPECT_EQ(FlagsOf(1, "bin"), 0u) << "a directory's search bits are not a program's";

    // Only the modes change: same ids, the stored files linked, new flags.
    RunIn(Tree(), "chmod 755 plain && chmod 644 tool");
    // Mode changes alone store no new content; the purge list against version 1 is empty.
    EXPECT_THAT(Publish(), HasSubstr(" 0 new or changed; purge lists: 1.bin=0\n"));
    for (const char* name : {"plain", "tool"}) {
        EXPECT_EQ(IdOf(2, name), IdOf(1, name)) << name;
        // The stored file of version 2 is the very file of version 1, not a copy.
        EXPECT_TRUE(fs::equivalent(VersionPath(1, "files/" + std::to_string(IdOf(1, name))),
                                   VersionPath(2, "files/" + std::to_string(IdOf(2, name)))))
            << name;
    }
    // The flags follow the new modes although ids and stored files stay the same.
    EXPECT_EQ(FlagsOf(2, "plain"), cuExecutable);
    EXPECT_EQ(FlagsOf(2, "tool"), 0u);
}

TEST_F(DepotPublishTreeTest, AFileThatChangesWhileTheTreeIsPublishedFailsThePublishAndNothingIsStored) {
    WriteTree({{"same.txt", "same"}, {"edited.txt", "old"}});
    Publish();
    // Version 2 compares same.txt with the stored copy and copies the others.
    WriteTree({{"edited.txt", "new"}, {"added.txt", "added"}});
    const std::string before = RootState();

    // The publish reads the FIFO to its end after its walk of the tree: the
    // shell holds it open while it changes the tree.
    const std::string pause = m_Dir / "pause";
    // A fresh FIFO each run; the publisher runs in the background, and opening the FIFO for
    // writing blocks until the publisher opens it for reading after its scan, so the change always
    // lands after the scan and before the rest of the publish.
    auto publishWhileChanging = [&](const std::string& tree, const std::string& change, std::string& output) {
        const std::string out = m_Dir / "publish.out";
        EXPECT_EQ(korvotest::RunCommand("rm -f " + Quote(pause) + " && mkfifo " + Quote(pause)), 0);
        // fd 3 holds the FIFO open during the change; when sh exits it closes, the publisher reads
        // end of file and goes on; timeout keeps a stuck run from hanging the test.
        const int iStatus = korvotest::RunCommand(
            "KORVO_NETD_TEST_PAUSE_AFTER_SCAN=" + Quote(pause) + " " + Quote(korvotest::BinDir() + "/korvo-netd") +
            " depot publish " + Quote(Root()) + " 200 " + Quote(tree) + " > " + Quote(out) + " 2>&1 & publisher=$!; " +
            "timeout 60 sh -c " + Quote("exec 3> " + Quote(pause) + " && cd " + Quote(tree) + " && " + change) +
            "; wait $publisher");
        output = korvotest::ReadFile(out);
        // The command ends with wait $publisher, so this is the publisher's exit status.
        return iStatus;
    };
    const struct {
        const char* name;
        const char* change;  // shell, run in the tree
        const char* file;
        const char* why;
    } cases[] = {
        {"a new file grows", "echo more >> added.txt", "added.txt", "it changed while the tree was published"},
        {"a file like the stored one grows", "echo more >> same.txt", "same.txt",
         "it changed while the tree was published"},
        {"same size, another time", "printf ADDED > added.txt && touch -d 2001-01-01 added.txt", "added.txt",
         "it changed while the tree was published"},
        {"a file vanishes", "rm added.txt", "added.txt", "it vanished while the tree was published"},
        {"a file becomes a FIFO", "rm same.txt && mkfifo same.txt", "same.txt",
         "it changed while the tree was published (it is no longer a regular file)"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Each case changes its own copy, so one case's change does not reach the next.
        const std::string copy = CopyOfTree("case-" + std::to_string(i), "true");
        std::string output;
        EXPECT_EQ(publishWhileChanging(copy, cases[i].change, output), 1);
        EXPECT_THAT(output, StartsWith("korvo-netd: Cannot publish " + copy + "/" + cases[i].file + ": " +
                                       cases[i].why));
        EXPECT_THAT(output, testing::EndsWith("nothing was stored\n"));
        // A failed publish leaves the root as it was before the first case.
        EXPECT_EQ(RootState(), before);
    }

    // A tree left alone while paused publishes.
    std::string output;
    // With "true" as the change the tree stays as it was, and version 2 is stored after the pause.
    EXPECT_EQ(publishWhileChanging(Tree(), "true", output), 0) << output;
    EXPECT_EQ(StoredContent(2, "added.txt"), "added");
}

}  // namespace
