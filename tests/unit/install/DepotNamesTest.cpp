#include "install/DepotNames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/CManifestBin.h"
#include "formats/CManifestWriter.h"
#include "formats/ExcludeList.h"
#include "formats/ManifestFormat.h"
#include "unit/formats/FormatTestSupport.h"
#include "core/PortableName.h"
#include "platform/LocalName.h"
#include "support/TestSupport.h"

namespace {

// A depot checked against the Windows rule, whichever system runs the test.
std::string RefusalOf(const Varn::CManifestWriter& writer, bool bLowerCase = false,
                      const std::vector<std::string>& exclude = {}) {
    const std::vector<uint8_t> image = writer.Build();
    const Varn::CManifestBin manifest(image.data(), image.size());
    return korvotest::MessageOf([&] {
        Varn::CheckManifestPaths(manifest, 7, bLowerCase, exclude, common::WindowsNameProblem);
    });
}

TEST(DepotNamesTest, EveryNameTheSystemCannotHoldIsListedOnce) {
    Varn::CManifestWriter writer;
    writer.AddFile("CON", 1, 1);
    writer.AddDirectory("ok", 2);
    writer.AddFile("ok\\fine.txt", 1, 3);
    writer.AddFile("ok\\a?b", 1, 4);
    // A refused directory is named once, not with everything below it.
    writer.AddDirectory("Bad.", 5);
    writer.AddFile("Bad.\\aux.txt", 1, 6);
    // Never created, so never checked: excluded paths and encrypted files.
    writer.AddDirectory("skip", 7);
    writer.AddFile("skip\\PRN", 1, 8);
    writer.AddFile("secret|", 1, 9, Varn::cuManifestNodeEncrypted);
    EXPECT_EQ(RefusalOf(writer, false, Varn::ParseExcludeList("skip\\\n", false)),
              "Depot 7 holds names this system cannot hold: CON (the name is a device name on Windows); ok/a?b (the "
              "name has the character '?', which Windows does not allow); Bad. (the name ends in a dot, which "
              "Windows drops)");

    // The names checked are the installed ones: lower-cased where the
    // application installs so.
    Varn::CManifestWriter lower;
    lower.AddFile("Aux.TXT", 1, 1);
    EXPECT_EQ(RefusalOf(lower, true), "Depot 7 holds names this system cannot hold: aux.txt (the name is a device "
                                      "name on Windows)");

    Varn::CManifestWriter fine;
    fine.AddDirectory("maps", 1);
    fine.AddFile("maps\\level one.bsp", 1, 2);
    EXPECT_EQ(RefusalOf(fine), "<no exception>");
}

TEST(DepotNamesTest, ALongListIsCut) {
    Varn::CManifestWriter writer;
    for (uint32_t i = 0; i < Varn::cuMaxListedRefusedPaths + 5; ++i)
        writer.AddFile("f" + std::to_string(100 + i) + "*", 1, i + 1);
    const std::string message = RefusalOf(writer);
    EXPECT_NE(message.find("f119* ("), std::string::npos) << message;
    EXPECT_EQ(message.find("f120*"), std::string::npos) << message;
    const std::string tail = "; and 5 more";
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
}

// A name fits when the file system holds it: the download and temporary
// files beside it are shortened to fit (platform/LocalName.h), so they add
// no limit of their own.
TEST(DepotNamesTest, ANameFitsUpToTheFileSystemsLimit) {
    EXPECT_EQ(Varn::InstallPathProblem("dir\\" + std::string(255, 'p'), platform::LocalNameProblem), "");
    EXPECT_NE(Varn::InstallPathProblem("dir\\" + std::string(256, 'n'), platform::LocalNameProblem), "");
    EXPECT_EQ(Varn::InstallPathProblem("a\\..\\b", platform::LocalNameProblem), "the name has a '..' component");
}

// The writer refuses a name twice in one directory, so the second name is
// written apart and then made the first's in the image (re-sealed).
std::string RefusalWithTwins(Varn::CManifestWriter& writer, const std::string& apart, const std::string& twin,
                             bool bLowerCase) {
    std::vector<uint8_t> image = writer.Build();
    const std::string bytes(image.begin(), image.end());
    const size_t at = bytes.find(apart + '\0');
    EXPECT_NE(at, std::string::npos) << apart;
    if (at == std::string::npos) return "";
    std::copy(twin.begin(), twin.end(), image.begin() + std::ptrdiff_t(at));
    formattest::Reseal(image);
    const Varn::CManifestBin manifest(image.data(), image.size());
    return korvotest::MessageOf([&] {
        Varn::CheckManifestPaths(manifest, 7, bLowerCase, {}, common::WindowsNameProblem);
    });
}

// Two entries of one directory with one installed name: two downloads
// would race for it (the second rename finds nothing), so the depot is
// refused before anything changes, whatever the two entries are.
TEST(DepotNamesTest, APathNamedTwiceRefusesTheManifest) {
    const struct {
        const char* pszName;
        std::vector<std::pair<std::string, bool>> entries;  // path, directory
        std::string apart, twin;
        bool bLowerCase;
        std::string expected;
    } cases[] = {
        {"two files", {{"dup.bin", false}, {"dup.biX", false}}, "dup.biX", "dup.bin", false,
         "The manifest of depot 7 names each of these twice: dup.bin"},
        {"a folder and a file, deep down", {{"d", true}, {"d\\x", true}, {"d\\y", false}}, "y", "x", false,
         "The manifest of depot 7 names each of these twice: d/x"},
        // Installed lower-cased, two names of different case are one.
        {"equal once lower-cased", {{"Data.pak", false}, {"data.paX", false}}, "data.paX", "data.pak", true,
         "The manifest of depot 7 names each of these twice: data.pak"},
        {"different case kept as it is", {{"Data.pak", false}, {"data.paX", false}}, "data.paX", "data.pak", false,
         "<no exception>"},
        // Each problem in its own sentence.
        {"with a name the system cannot hold", {{"CON", false}, {"f", false}, {"g", false}}, "g", "f", false,
         "Depot 7 holds names this system cannot hold: CON (the name is a device name on Windows). The manifest of "
         "depot 7 names each of these twice: f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        Varn::CManifestWriter writer;
        uint32_t uId = 0;
        for (const auto& [path, bDirectory] : c.entries) {
            if (bDirectory)
                writer.AddDirectory(path, ++uId);
            else
                writer.AddFile(path, 1, ++uId);
        }
        EXPECT_EQ(RefusalWithTwins(writer, c.apart, c.twin, c.bLowerCase), c.expected);
    }
}

}  // namespace
