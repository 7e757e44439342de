// Where a setting was written, and which names the library reads: the line
// numbers of a loaded configuration, the file and line in a file's format
// errors, the "did you mean" of a mistyped name, and the table of Korvo.cfg
// names against the constants each library reads them by.
#include "config/ClientSettingNames.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/CConfigDatabase.h"
#include "config/ConfigExceptions.h"
#include "config/OfflineState.h"
#include "config/SettingNameSuggestion.h"
#include "discovery/ConfigServerCommands.h"
#include "discovery/GeneralDirectoryServer.h"
#include "session/CTicketCache.h"
#include "support/TestSupport.h"
#include "updater/CNetworkSession.h"
#include "updater/app/UpdateSettings.h"

using common::CHierarchicalNamedArgs;
using korvotest::CTempDir;

namespace {

// Every malformed kind, loaded from a file: the message gains the file and
// the line (blank, comment and CRLF lines counted), the type stays.
TEST(ConfigFileErrors, NameTheFileAndLineAndKeepTheirType) {
    CTempDir dir;
    const std::string file = dir / "Korvo.cfg";
    struct CCase {
        std::string text;
        bool bTokens;  // CGetTokensException, else CNamedArgsInsertException
        std::string expected;  // after "<file> "
    };
    const std::vector<CCase> cases = {
        {"A=1\n\n# note\nthis is = not valid\n", false,
         "line 4: Missing key/value separator ('=') in line: this is = not valid"},
        {"A=1\r\nB=\r\n", false, "line 2: Missing value in line: B="},
        {"net A=1\nnet A=2\n", false, "line 2: Failed to insert A=2 - already defined to: 1"},
        {"A=1 A=2\n", false, "line 1: Failed to insert A=2 - already defined to: 1"},
        {"x=1\ny=2\nA=%x\n", false, "line 3: Badly formed '%' value (only one '%') in line: A=%x"},
        {"x=1\nA='a b", true, "line 2: Missing end-quote in: A='a b"},  // no line feed at the end
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.text);
        korvotest::WriteFile(file, c.text);
        try {
            common::CConfigDatabase db(file, true);
            ADD_FAILURE() << "loaded";
        } catch (const common::CGetTokensException& e) {
            EXPECT_TRUE(c.bTokens);
            EXPECT_EQ(std::string(e.what()), file + " " + c.expected);
        } catch (const common::CNamedArgsInsertException& e) {
            EXPECT_FALSE(c.bTokens);
            EXPECT_EQ(std::string(e.what()), file + " " + c.expected);
        }
        // Text without a source keeps the message as it always was.
        const std::string bare = c.expected.substr(c.expected.find(": ") + 2);
        EXPECT_EQ(korvotest::MessageOf([&] { CHierarchicalNamedArgs().LoadText(c.text); }), bare);
    }
}

TEST(ConfigLines, EachPairKnowsTheLineThatDefinedIt) {
    CHierarchicalNamedArgs config;
    config.LoadText("# head\n\nA=1 B=2\nnet X=1\r\nnet Y=2\nnet.sub !X=3\n\nC=4");
    EXPECT_EQ(config.LineOf("", "A"), 3u);
    EXPECT_EQ(config.LineOf("", "B"), 3u);
    EXPECT_EQ(config.LineOf("", "C"), 8u);
    EXPECT_EQ(config.LineOf("net", "X"), 4u);
    EXPECT_EQ(config.LineOf("net", "Y"), 5u);
    EXPECT_EQ(config.LineOf("net.sub", "!X"), 6u);  // as stored, marker included
    EXPECT_EQ(config.LineOf("net.sub", "X"), 0u);
    EXPECT_EQ(config.LineOf("other", "A"), 0u);
    config.AddLine("D=5");  // not read from a text: no line
    EXPECT_EQ(config.LineOf("", "D"), 0u);
}

TEST(SettingNameSuggestion, OffersANameWithinTwoEdits) {
    const std::vector<std::string> known = {"DirectoryServerPort", "ConfigServerPort", "CellId", "Port", "Fault"};
    struct CCase {
        const char* pszName;
        const char* pszExpected;
    };
    const std::vector<CCase> cases = {
        {"DirectoryServerPortt", "DirectoryServerPort"},  // one inserted
        {"DirectorySrverPort", "DirectoryServerPort"},    // one dropped
        {"Prot", "Port"},                                 // neighbours swapped: one edit
        {"cellid", "CellId"},                             // letter case only
        {"CellIdd", "CellId"},
        {"Cel", ""},                                      // three away from "cellid"
        {"Pt", "Port"},                                   // two dropped
        {"Faults", "Fault"},
        {"DirectoryServerPortXYZ", ""},                   // three away
        {"Timeout", ""},
        {"CellId", ""},                                   // known: nothing to offer
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(common::NearestSettingName(c.pszName, known), c.pszExpected);
    }
    EXPECT_EQ(common::SettingNameDistance("abcd", "badc"), 2u);
    EXPECT_EQ(common::SettingNameDistance("", "abc"), 3u);
    // Of two at the same distance, the first listed.
    EXPECT_EQ(common::NearestSettingName("Pirt", {"Port", "Part"}), "Port");
}

// The table of Korvo.cfg names holds every constant a library reads a
// setting by; a name added to a library without the table fails here.
TEST(ClientSettingNames, EveryNameTheLibraryReadsIsKnown) {
    const std::vector<std::string> read = {
        updater::cszNetworkNoProgressTimeoutKey,  updater::cszNetworkConnectTimeoutKey,
        updater::cszDownloadRateLimitKey,         updater::cszRetryPauseKey,
        updater::cszSessionsPerDepotKey,          updater::cszRequestsInFlightKey,
        "BootStrapperInhibitCustomChecksum",      Varn::cszRootPublicKeyConfigKey,
        Varn::cszFindServerIPAddrPortsKey,        Varn::cszUseDNSFallbacksKey,
        Varn::cszSdkContentServerAdrsKey,         Varn::cszPreferredContentServerIDsKey,
        Varn::cszForceOfflineModeKey,           std::string(Varn::cszRootPublicKeyConfigKey) + "_2",
        std::string(Varn::cszRootPublicKeyConfigKey) + "_12",
        std::string(Varn::cszSpecifiedContentServerIdForAppIdKey) + "200",
        std::string(Varn::cszSpecifiedContentServerIdForAppIdKey) + "0",
        "ActivityLogEnable",  // a name of the built-in default text
        "!ContentSessionsPerDepot",  // the override marker is no part of the name
    };
    for (const std::string& name : read) EXPECT_TRUE(common::IsKnownClientSetting("", name)) << name;

    const std::vector<std::pair<std::string, std::string>> unread = {
        {"", "KorvoRootPublicKey_1"},  // continuations start at 2
        {"", "KorvoRootPublicKey_02"},
        {"", "SpecifiedContentServerIdForAppId"},
        {"", "SpecifiedContentServerIdForAppIdx"},
        {"", "SpecifiedContentServerIdForAppId4294967296"},
        {"", "FutureSetting"},
        {"net", "ContentSessionsPerDepot"},  // only the root is read
    };
    for (const auto& [space, name] : unread) EXPECT_FALSE(common::IsKnownClientSetting(space, name)) << space << " " << name;
}

TEST(ClientSettingNames, UnknownNamesComeByLineWithASuggestion) {
    CHierarchicalNamedArgs config;
    config.LoadText("ContentSessionsPerDepot=2\n# newer\nNewerSetting=1\nnet NetworkConnectTimeoutSeconds=5\n"
                    "UpdateRetryPauseSecond=3\n");
    const std::vector<common::CUnknownSetting> unknown = common::FindUnknownClientSettings(config);
    ASSERT_EQ(unknown.size(), 3u);
    EXPECT_EQ(unknown[0].uLine, 3u);
    EXPECT_EQ(unknown[0].name, "NewerSetting");
    EXPECT_EQ(unknown[0].suggestion, "");
    EXPECT_EQ(unknown[1].uLine, 4u);
    EXPECT_EQ(unknown[1].nameSpace, "net");
    EXPECT_EQ(unknown[1].suggestion, "NetworkConnectTimeoutSeconds");
    EXPECT_EQ(unknown[2].uLine, 5u);
    EXPECT_EQ(unknown[2].suggestion, "UpdateRetryPauseSeconds");
}

}  // namespace
