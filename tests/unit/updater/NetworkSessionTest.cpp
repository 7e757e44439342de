#include "updater/CNetworkSession.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/CMainConfigDatabase.h"
#include "net/CNoProgressTimer.h"
#include "support/TestSupport.h"

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(NetworkSettings, TimeoutValuesAndTheirDefault) {
    const struct {
        const char* pszValue;
        milliseconds expected;
    } cases[] = {
        {"1", seconds(1)},   {"15", seconds(15)},  {"86400", seconds(86400)}, {"", seconds(60)},
        {"0", seconds(60)},  {"-5", seconds(60)},  {"86401", seconds(60)},   {"12s", seconds(60)},
        {" 7", seconds(60)}, {"99999999999", seconds(60)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszValue);
        EXPECT_EQ(updater::NetworkNoProgressTimeoutFromText(c.pszValue), c.expected);
    }
}

TEST(NetworkSettings, SessionAppliesTheConfiguredTimeout) {
    korvotest::CTempDir dir;
    korvotest::SetEnv("KORVO_CLIENT_CONFIG_FILE", (dir / "Korvo.cfg").c_str());
    for (const auto& [text, expected] : {std::pair<std::string, milliseconds>{"NetworkNoProgressTimeoutSeconds=7\n", seconds(7)},
                                         {"\n", seconds(60)}}) {
        korvotest::WriteFile(dir / "Korvo.cfg", text);
        common::ResetMainConfigDatabase();
        common::SetNetworkNoProgressTimeout(milliseconds(1234));
        { updater::CNetworkSession session; }
        EXPECT_EQ(common::GetNetworkNoProgressTimeout(), expected) << text;
    }
    korvotest::UnsetEnv("KORVO_CLIENT_CONFIG_FILE");
    common::ResetMainConfigDatabase();
    common::SetNetworkNoProgressTimeout(milliseconds(0));  // the default again
}
