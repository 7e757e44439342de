#include "updater/UpdateDriver.h"

#include <gtest/gtest.h>

// The printer's state is process-wide and never reset, so one test covers it.
TEST(PrintDownloadProgress, PrintsADotPerElevenPercentagePoints) {
    testing::internal::CaptureStdout();
    for (uint32_t remaining : {1000u, 950u, 880u, 500u, 0u}) updater::PrintDownloadProgress(1000, remaining);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Downloading. . . . . .");
}
