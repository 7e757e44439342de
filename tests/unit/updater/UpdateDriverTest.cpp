#include "updater/UpdateDriver.h"

#include <gtest/gtest.h>


// The printer's state is process-wide and never reset, so one test covers it
// and the line end that follows it before an error line.
TEST(PrintDownloadProgress, PrintsADotPerElevenPercentagePoints) {
    testing::internal::CaptureStdout();
    for (uint32_t remaining : {1000u, 950u, 880u, 500u, 0u}) updater::PrintDownloadProgress(1000, remaining);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Downloading. . . . . .");

    // The line end comes once, and only while the line is open.
    testing::internal::CaptureStdout();
    updater::EndDownloadProgressLine();
    updater::EndDownloadProgressLine();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n");

    // A download that fails after its first progress: the error line starts
    // on a line of its own; a second error line adds no empty line.
    testing::internal::CaptureStdout();
    updater::PrintDownloadProgress(1000, 1000);  // the percentage fell: one dot
    updater::PrintErrorLine("RunUpdate", "Unable to download package file");
    updater::PrintErrorLine("RunUpdate", "unknown exception");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " .\nERROR: RunUpdate - Unable to download package file\nERROR: RunUpdate - unknown exception\n");
}
