#include "updater/self/UpdateDriver.h"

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
    // on a line of its own; a second error line adds no empty line. The
    // download starting again from nothing prints no dot of its own.
    testing::internal::CaptureStdout();
    updater::PrintDownloadProgress(1000, 1000);
    updater::PrintDownloadProgress(1000, 500);
    updater::PrintErrorLine("RunUpdate", "Unable to download package file");
    updater::PrintErrorLine("RunUpdate", "unknown exception");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " .\nERROR: RunUpdate - Unable to download package file\nERROR: RunUpdate - unknown exception\n");
}

// Sizes above 4 GiB, and done bytes whose hundredfold passes 32 bits (from
// about 43 MB on), give the true percentage.
TEST(DownloadProgressPrinter, PercentageIsExactForLargeDownloads) {
    constexpr uint64_t cu64Total = 5'000'000'000ull;
    struct {
        uint64_t u64Total;
        uint64_t u64Remaining;
        uint32_t uPercent;
    } cases[] = {
        {cu64Total, cu64Total, 0},
        {cu64Total, cu64Total - 50'000'000, 1},  // 50 MB done
        {cu64Total, cu64Total / 2, 50},
        {cu64Total, 1, 99},
        {cu64Total, 0, 100},
        {cu64Total, cu64Total + 1, 0},  // more remaining than the total: nothing done
        {0, 0, 100},
        {UINT64_MAX, UINT64_MAX / 2, 50},
        {100'000'000, 57'000'000, 43},  // done * 100 just above 2^32
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.u64Total) + " " + std::to_string(c.u64Remaining));
        EXPECT_EQ(updater::CDownloadProgressPrinter::Percent(c.u64Total, c.u64Remaining), c.uPercent);
    }

    // 5%, 20%, 50%: dots at 20 and 50; a restart at 0 prints none; 15% after
    // it is a dot again, and 100% the last.
    updater::CDownloadProgressPrinter printer;
    testing::internal::CaptureStdout();
    const uint64_t au64Done[] = {0, 250'000'000, 1'000'000'000, 2'500'000'000, 0, 750'000'000, cu64Total};
    for (uint64_t u64Done : au64Done) printer.Print(cu64Total, cu64Total - u64Done);
    printer.EndLine();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Downloading. . . . . . .\n");
}
