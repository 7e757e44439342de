/*
 * Tests that the two timeout settings are read from text as plain whole numbers within a range,
 * and that creating a network session applies both values from the configuration file. The
 * no-progress timeout falls back to its default for anything outside its range. The connect
 * timeout caps values above its range. A third test writes a Korvo.cfg in a temporary directory
 * and points KORVO_CLIENT_CONFIG_FILE at it. For each case it reloads the configuration, lets a
 * session come and go, and then reads the process-wide timeouts it left behind.
 */
#include "updater/CNetworkSession.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/CMainConfigDatabase.h"
#include "net/CNoProgressTimer.h"
#include "support/TestSupport.h"

using std::chrono::milliseconds;
using std::chrono::seconds;

// Accepted values run from 1 to 86400 seconds. Anything else, including 86401, a leading space, a
// unit suffix or a number too long for any integer, gives the 60-second default rather than a
// capped value.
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

// The connect timeout: 0 or no whole number gives the default, and values
// past the cap are capped, however many digits they have.
TEST(NetworkSettings, ConnectTimeoutValuesTheirDefaultAndCap) {
    const struct {
        const char* pszValue;
        milliseconds expected;
    } cases[] = {
        {"1", seconds(1)},     {"3", seconds(3)},      {"10", seconds(10)},          {"120", seconds(120)},
        {"", seconds(10)},     {"0", seconds(10)},     {"-5", seconds(10)},          {"2.5", seconds(10)},
        {"12s", seconds(10)},  {" 7", seconds(10)},    {"121", seconds(120)},        {"86400", seconds(120)},
        {"99999999999999999999999", seconds(120)},     {"007", seconds(7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszValue);
        EXPECT_EQ(updater::NetworkConnectTimeoutFromText(c.pszValue), c.expected);
    }
}

// Each case is the text of the file and the no-progress and connect timeouts the session must then
// have set; a missing key gives that key's default on its own.
TEST(NetworkSettings, SessionAppliesTheConfiguredTimeout) {
    korvotest::CTempDir dir;
    korvotest::SetEnv("KORVO_CLIENT_CONFIG_FILE", (dir / "Korvo.cfg").c_str());
    const struct {
        const char* pszText;
        milliseconds noProgress;
        milliseconds connect;
    } cases[] = {
        {"NetworkNoProgressTimeoutSeconds=7\n", seconds(7), seconds(10)},
        {"NetworkConnectTimeoutSeconds=3\n", seconds(60), seconds(3)},
        {"NetworkNoProgressTimeoutSeconds=7\nNetworkConnectTimeoutSeconds=500\n", seconds(7), seconds(120)},
        {"\n", seconds(60), seconds(10)},
    };
    for (const auto& c : cases) {
        korvotest::WriteFile(dir / "Korvo.cfg", c.pszText);
        // Dropping the loaded database makes the next session read the file just written rather
        // than the previous case's contents.
        common::ResetMainConfigDatabase();
        // 1234 ms matches no expected value, so a timeout the session failed to set would show up
        // as a failure instead of passing by chance.
        common::SetNetworkNoProgressTimeout(milliseconds(1234));
        common::SetNetworkConnectTimeout(milliseconds(1234));
        { updater::CNetworkSession session; }
        EXPECT_EQ(common::GetNetworkNoProgressTimeout(), c.noProgress) << c.pszText;
        EXPECT_EQ(common::GetNetworkConnectTimeout(), c.connect) << c.pszText;
    }
    // The environment and the process-wide timeouts are put back so later tests in the same
    // process do not see this test's file or values.
    korvotest::UnsetEnv("KORVO_CLIENT_CONFIG_FILE");
    common::ResetMainConfigDatabase();
    common::SetNetworkNoProgressTimeout(milliseconds(0));  // the defaults again
    common::SetNetworkConnectTimeout(milliseconds(0));
}
