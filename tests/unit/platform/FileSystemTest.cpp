#include "platform/FileSystem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "support/TestSupport.h"

namespace {

struct CCloser {
    void operator()(std::FILE* p) const noexcept { std::fclose(p); }
};

// Packages may reach 4 GiB: offsets past 2 GiB and past 4 GiB must seek and
// size exactly (a sparse file costs no disk).
TEST(StreamOffsets, SeekAndSizeBeyondTwoAndFourGiB) {
    korvotest::CTempDir dir;
    const std::string path = dir / "sparse.bin";
    const uint64_t uFar = (uint64_t(4) << 30) + 12345;
    {
        std::unique_ptr<std::FILE, CCloser> out(std::fopen(path.c_str(), "wb"));
        ASSERT_TRUE(out);
        ASSERT_EQ(platform::SeekStream(out.get(), (uint64_t(2) << 30) + 7), 0);
        std::fputc('a', out.get());
        ASSERT_EQ(platform::SeekStream(out.get(), uFar), 0);
        std::fputc('b', out.get());
    }
    int error = 0;
    std::unique_ptr<std::FILE, CCloser> in(platform::OpenRegularFileForReading(path, error));
    ASSERT_TRUE(in) << error;
    uint64_t uSize = 0;
    ASSERT_EQ(platform::StreamFileSize(in.get(), uSize), 0);
    EXPECT_EQ(uSize, uFar + 1);
    ASSERT_EQ(platform::SeekStream(in.get(), uFar), 0);
    EXPECT_EQ(std::fgetc(in.get()), 'b');
    ASSERT_EQ(platform::SeekStream(in.get(), (uint64_t(2) << 30) + 7), 0);
    EXPECT_EQ(std::fgetc(in.get()), 'a');
}

// A file keeps its identity when renamed; a file made anew under its name
// has another one, and a write shows in the stamp however soon it follows.
TEST(FileStamp, FollowsTheFileNotTheName) {
    korvotest::CTempDir dir;
    korvotest::WriteFile(dir / "a", "a");
    korvotest::WriteFile(dir / "b", "b");
    const std::optional<platform::CFileStamp> a = platform::FileStamp(dir / "a");
    ASSERT_TRUE(a.has_value());
    EXPECT_NE(platform::FileStamp(dir / "b")->uId, a->uId);
    ASSERT_TRUE(platform::RenameFile(dir / "a", dir / "c"));
    EXPECT_EQ(platform::FileStamp(dir / "c"), a);
    ASSERT_TRUE(platform::RenameFile(dir / "b", dir / "c"));
    EXPECT_NE(platform::FileStamp(dir / "c")->uId, a->uId);
    EXPECT_EQ(platform::FileStamp(dir / "a"), std::nullopt);
    // Within a second, as a damage and its repair can be.
    const platform::CFileStamp before = *platform::FileStamp(dir / "c");
    for (int i = 0; i < 1000 && platform::FileStamp(dir / "c") == before; ++i) korvotest::WriteFile(dir / "c", "b");
    EXPECT_NE(platform::FileStamp(dir / "c"), before);
    EXPECT_EQ(platform::FileStamp(dir / "c")->uId, before.uId);
}

}  // namespace
