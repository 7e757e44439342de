/*
 * Checks a depot's paths against a file-name rule before anything is installed. RefusalOf builds a
 * manifest with CManifestWriter, reads the bytes back as a CManifestBin and runs
 * CheckManifestPaths for depot 7, returning the thrown message, or "<no exception>" when nothing
 * is thrown. The cases cover listing each refused name once, skipping excluded and encrypted
 * entries, checking the lower-cased installed names, cutting a long list, and InstallPathProblem's
 * extra check for a file's download name.
 */
#include "content/DepotNames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/CManifestBin.h"
#include "content/CManifestWriter.h"
#include "content/ExcludeList.h"
#include "content/ManifestFormat.h"
#include "core/PortableName.h"
#include "platform/LocalName.h"
#include "support/TestSupport.h"

namespace {

// A depot checked against the Windows rule, whichever system runs the test.
std::string RefusalOf(const Varn::CManifestWriter& writer, bool bLowerCase = false,
                      const std::vector<std::string>& exclude = {}) {
    // The image is declared before the manifest and stays alive through the whole check.
    const std::vector<uint8_t> image = writer.Build();
    const Varn::CManifestBin manifest(image.data(), image.size());
    return korvotest::MessageOf([&] {
        // The rule is passed in, so the Windows rule applies on any system; 7 is the depot number
        // the message names.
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
    // The encrypted flag alone keeps "secret|" out of the message, although '|' is refused.
    writer.AddFile("secret|", 1, 9, Varn::cuManifestNodeEncrypted);
    // Refused names come in manifest order, joined by "; ", each with its reason and with '/'
    // between components. Bad.\aux.txt is absent because its directory is already listed.
    EXPECT_EQ(RefusalOf(writer, false, Varn::ParseExcludeList("skip\\\n", false)),
              "Depot 7 holds names this system cannot hold: CON (the name is a device name on Windows); ok/a?b (the "
              "name has the character '?', which Windows does not allow); Bad. (the name ends in a dot, which "
              "Windows drops)");

    // The names checked are the installed ones: lower-cased where the
    // application installs so.
    Varn::CManifestWriter lower;
    lower.AddFile("Aux.TXT", 1, 1);
    // With bLowerCase the checked and reported name is aux.txt, not Aux.TXT.
    EXPECT_EQ(RefusalOf(lower, true), "Depot 7 holds names this system cannot hold: aux.txt (the name is a device "
                                      "name on Windows)");

    Varn::CManifestWriter fine;
    fine.AddDirectory("maps", 1);
    fine.AddFile("maps\\level one.bsp", 1, 2);
    EXPECT_EQ(RefusalOf(fine), "<no exception>");
}

TEST(DepotNamesTest, ALongListIsCut) {
    Varn::CManifestWriter writer;
    // Every name ends in '*', so every file is refused. The expectations hold for a limit of 20:
    // f100 to f119 are listed, and f120 to f124 appear only as the count in the tail.
    for (uint32_t i = 0; i < Varn::cuMaxListedRefusedPaths + 5; ++i)
        writer.AddFile("f" + std::to_string(100 + i) + "*", 1, i + 1);
    const std::string message = RefusalOf(writer);
    // The name must be followed by its reason, not only mentioned.
    EXPECT_NE(message.find("f119* ("), std::string::npos) << message;
    EXPECT_EQ(message.find("f120*"), std::string::npos) << message;
    const std::string tail = "; and 5 more";
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
}

// A file's download file "<name>.korvo-part" must fit too; a directory has
// none.
TEST(DepotNamesTest, AFileNeedsRoomForItsDownloadFileName) {
    // With the 11 characters of ".korvo-part" the download name has 261 characters. The test
    // expects that length to be refused, while the 250-character name itself fits.
    const std::string name(250, 'p');
    const std::string why = Varn::InstallPathProblem("dir\\" + name, true, platform::LocalNameProblem);
    // rfind at position 0 is a starts-with test.
    EXPECT_EQ(why.rfind("its download file " + name + ".korvo-part: ", 0), 0u) << why;
    EXPECT_EQ(Varn::InstallPathProblem("dir\\" + name, false, platform::LocalNameProblem), "");
    EXPECT_NE(Varn::InstallPathProblem(std::string(256, 'n'), false, platform::LocalNameProblem), "");
    // The '..' refusal carries the same text that NormaliseRelativeName gives.
    EXPECT_EQ(Varn::InstallPathProblem("a\\..\\b", false, platform::LocalNameProblem),
              "the name has a '..' component");
}

}  // namespace
