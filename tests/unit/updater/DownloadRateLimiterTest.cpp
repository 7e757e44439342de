#include "updater/app/CDownloadRateLimiter.h"

#include <gtest/gtest.h>

#include <vector>

#include "updater/app/UpdateSettings.h"

using namespace std::chrono;

// The limiter keeps the average rate since the first delivery at the limit:
// it sleeps only what the bytes are ahead of time.
TEST(DownloadRateLimiter, SleepsWhatTheBytesAreAheadOfTheLimit) {
    steady_clock::time_point now{};
    std::vector<microseconds> sleeps;
    updater::CDownloadRateLimiter limiter(
        1000, [&] { return now; },
        [&](microseconds pause) {
            sleeps.push_back(pause);
            now += pause;
        });
    limiter.Account(500);  // due at 0.5 s, now 0
    now += milliseconds(200);
    limiter.Account(500);  // due at 1 s, now 0.7 s
    now += seconds(5);
    limiter.Account(1000);  // due at 2 s, now 6 s: behind, no sleep
    EXPECT_EQ(sleeps, (std::vector<microseconds>{milliseconds(500), milliseconds(300)}));

    updater::CDownloadRateLimiter unlimited(0, [&] { return now; }, [&](microseconds pause) { sleeps.push_back(pause); });
    unlimited.Account(uint64_t(1) << 40);
    EXPECT_EQ(sleeps.size(), 2u);
}

TEST(UpdateSettings, DecimalValues) {
    struct {
        const char* text;
        bool bValid;
        uint64_t u64Value;
    } cases[] = {{"0", true, 0},       {"1048576", true, 1048576}, {"", false, 0},
                 {"12k", false, 0},    {"-5", false, 0},           {" 5", false, 0},
                 {"9999999999999999999", true, 9999999999999999999ull}, {"99999999999999999999", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t value = 7;
        EXPECT_EQ(updater::ParseDecimalSetting(c.text, value), c.bValid);
        EXPECT_EQ(value, c.bValid ? c.u64Value : 7u);
    }
}
