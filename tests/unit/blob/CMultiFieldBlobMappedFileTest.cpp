// Blobs over memory-mapped files: growth area, final file length, exclusive
// open (in this process and from another), read-only views and errors.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "BlobTestImages.h"
#include "blob/CMultiFieldBlob.h"
#include "platform/MappedFile.h"
#include "support/TestSupport.h"

using common::CMultiFieldBlob;
using namespace blobtest;

namespace {

uint64_t FileLength(const std::string& path) { return std::filesystem::file_size(path); }

using korvotest::MessageOf;

}  // namespace

// Expected sizes rest on a field taking 6 bytes plus its name plus its data, after a ten-byte
// header.
TEST(CMultiFieldBlobMappedFile, GrowsWithinTheGrowthAreaAndIsCutToSizePlusSpare) {
    korvotest::CTempDir dir;
    const std::string path = dir / "reg.blob";
    const uint32_t G = 4096;
    {
        // A new file starts as the ten-byte empty image with all G bytes of growth area behind it,
        // so the buffer is 10 + G.
        CMultiFieldBlob blob(path, CMultiFieldBlob::eReadWrite, G);
        EXPECT_EQ(blob.GetMemoryOwnership(), CMultiFieldBlob::eMemoryMappedFile);
        EXPECT_EQ(blob.GetSizeOfBlobBufferIncludingUnusedAreaAtEnd(), 10u + G);
        EXPECT_EQ(blob.GetSizeOfUnusedAreaAfterEndOfBlob(), G);
        blob.AddField("TopKey", std::string(1000, 'k').data(), 1000);
        // TopKey takes 6 + 6 + 1000 = 1012 bytes and "more" takes 6 + 4 + (G - 1022) = G - 1012,
        // so together they use exactly G.
        blob.AddField("more", std::string(G - 1012 - 10, 'm').data(), G - 1012 - 10);  // exactly fills G
        EXPECT_EQ(blob.GetSizeOfUnusedAreaAfterEndOfBlob(), 0u);
        EXPECT_EQ(blob.GetSizeOfBlobBufferIncludingUnusedAreaAtEnd(), 10u + G);  // never reallocated
        // No unused area is left and a mapped blob cannot reallocate, so even an 8-byte field must
        // throw.
        try {
            blob.AddField("x", "1", 1);
            ADD_FAILURE() << "grew past the growth area";
        } catch (const CMultiFieldBlob::CUnableToGrowBlobException& e) {
            EXPECT_STREQ(e.what(), "CMultiFieldBlob: Unable to grow blob");
        }
        blob.DeleteField("more");  // shrinking turns the bytes into spare
        // On close the file is cut to size plus spare, 10 + 1012 + (G - 1012) = 10 + G; the growth
        // area is not kept.
        blob.FlushMemoryMappedFile();
    }
    // size + spare: the deleted field's bytes stay as zero spare.
    EXPECT_EQ(FileLength(path), 10u + G);
    {
        // The G - 1012 spare kept in the file is found again, and the new growth area of 100 lies
        // behind it.
        CMultiFieldBlob blob(path, CMultiFieldBlob::eReadWrite, 100);
        EXPECT_EQ(blob.GetSizeOfSpareCapacity(), G - 1012);
        EXPECT_EQ(blob.GetSizeOfUnusedAreaAfterEndOfBlob(), 100u);
        uint32_t n = 0;
        ASSERT_NE(blob.FindField("TopKey", &n), nullptr);
        EXPECT_EQ(n, 1000u);
    }
    EXPECT_EQ(FileLength(path), 10u + G);
    // A new file with nothing added is the empty image.
    const std::string fresh = dir / "fresh.blob";
    { CMultiFieldBlob blob(fresh, CMultiFieldBlob::eReadWrite, 1 << 20); }
    // Nothing was added, so the whole 1 << 20 growth area is dropped and the file holds the same
    // ten bytes as an in-memory empty blob.
    EXPECT_EQ(korvotest::ReadFile(fresh), Str(Bytes{0x01, 0x50, 0x0A, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(CMultiFieldBlobMappedFile, ExtraBytesLeftBehindByACrashBecomeGrowthRoom) {
    korvotest::CTempDir dir;
    const std::string path = dir / "crashed.blob";
    Bytes image = Image({{"a", "1"}});
    Bytes file = image;
    file.resize(image.size() + 50, 0xCC);  // a holder died before cutting the file
    korvotest::WriteFile(path, Str(file));
    {
        // With zero growth requested, the 50 trailing bytes are not rejected but become unused
        // area.
        CMultiFieldBlob blob(path, CMultiFieldBlob::eReadWrite, 0);
        EXPECT_EQ(blob.GetSizeOfUnusedAreaAfterEndOfBlob(), 50u);
        // "b" needs 6 + 1 + 1 = 8 of the 50 bytes; closing cuts the file to the image, so no 0xCC
        // filler remains.
        blob.AddField("b", "2", 1);
    }
    EXPECT_EQ(korvotest::ReadFile(path), Str(Image({{"a", "1"}, {"b", "2"}})));
}

TEST(CMultiFieldBlobMappedFile, OpenIsExclusiveInThisProcessAndAcrossProcesses) {
    korvotest::CTempDir dir;
    const std::string path = dir / "locked.blob";
    {
        CMultiFieldBlob holder(path, CMultiFieldBlob::eReadWrite, 64);
        const std::string expected =
            "CMultiFieldBlob(mem-mapped file): Failed to open existing file, Win32 Error 32 "
            "\"The process cannot access the file because it is being used by another process.\"";
        // Both access modes are refused with the same exact message while the holder lives.
        for (auto mode : {CMultiFieldBlob::eReadWrite, CMultiFieldBlob::eReadOnly}) {
            EXPECT_EQ(MessageOf([&] { CMultiFieldBlob second(path, mode, 64); }), expected);
        }
        // The failure is thrown as CFailedToOpenMemoryMappedFileException even for a read-only
        // open with no growth area.
        EXPECT_THROW(CMultiFieldBlob(path, CMultiFieldBlob::eReadOnly, 0), CMultiFieldBlob::CFailedToOpenMemoryMappedFileException);
        // Another process is refused too.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child reports through its exit code, 1 if it opened the held file and 0 if refused;
        // _exit skips the parent's atexit handlers and static destructors.
        if (pid == 0) {
            platform::CMappedFile file;
            ::_exit(file.OpenExisting(path, platform::CMappedFile::eReadOnly) ? 1 : 0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a second process opened the held file";
    }
    // Released on destruction; and a holder that dies releases it too.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        platform::CMappedFile file;
        if (!file.OpenExisting(path, platform::CMappedFile::eReadWrite)) ::_exit(3);
        ::_exit(0);  // dies holding the lock
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Succeeds only if the lock of the child that exited while holding the file was released.
    CMultiFieldBlob again(path, CMultiFieldBlob::eReadWrite, 64);
}

TEST(CMultiFieldBlobMappedFile, ReadOnlyViewsNeverWriteTheFile) {
    korvotest::CTempDir dir;
    const std::string path = dir / "ro.blob";
    const Bytes image = Image({{"a", "1"}}, 40);
    korvotest::WriteFile(path, Str(image));
    {
        // Read-only opens ignore the requested growth area, so only the image's 40 bytes of spare
        // give room.
        CMultiFieldBlob blob(path, CMultiFieldBlob::eReadOnly, 1000);
        EXPECT_EQ(blob.GetSizeOfUnusedAreaAfterEndOfBlob(), 0u);
        blob.AddField("b", "2", 1);  // within the spare, in memory only
        // "c" needs 6 + 1 + 100 = 107 bytes, but only 40 - 8 = 32 spare remain.
        EXPECT_THROW(blob.AddField("c", std::string(100, 'c').data(), 100), CMultiFieldBlob::CUnableToGrowBlobException);
    }
    EXPECT_EQ(korvotest::ReadFile(path), Str(image));
}

// Every case must throw CInvalidSerializedBlobException with the listed message, including the
// missing-file and too-short cases.
TEST(CMultiFieldBlobMappedFile, FileErrors) {
    korvotest::CTempDir dir;
    struct TCase {
        const char* name;
        std::string content;  // empty: no file
        CMultiFieldBlob::EMemoryMappedFileAccessMode mode;
        const char* message;
    } cases[] = {
        {"missing, read-only", "", CMultiFieldBlob::eReadOnly, "CMultiFieldBlob(mem-mapped file): File does not exist and eReadOnly specified"},
        {"too short", "\x01P\x0A", CMultiFieldBlob::eReadWrite, "CMultiFieldBlob(mem-mapped file): Existing file too short or long to be a blob"},
        {"format code", Str(With(Image({}), [](Bytes& b) { b[0] = 2; })), CMultiFieldBlob::eReadWrite,
         "CMultiFieldBlob(pSerialized): Invalid BinaryFormatCode"},
        {"header past the file", Str(With(Image({}), [](Bytes& b) { SetLE32(b, 6, 1); })), CMultiFieldBlob::eReadWrite,
         "CMultiFieldBlob(mem-mapped file): Bad blob header"},
        {"bad field", Str(With(Image({{"a", "1"}}), [](Bytes& b) { SetLE32(b, 12, 9); })), CMultiFieldBlob::eReadWrite,
         "CMultiFieldBlob(pSerialized): Bad field - extends past end of blob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        // An empty content string writes no file, so the open meets a missing path.
        if (!c.content.empty()) korvotest::WriteFile(path, c.content);
        try {
            CMultiFieldBlob blob(path, c.mode, 1000);
            ADD_FAILURE() << "accepted";
        } catch (const CMultiFieldBlob::CInvalidSerializedBlobException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // A failed open leaves the file as it was.
        if (!c.content.empty()) EXPECT_EQ(korvotest::ReadFile(path), c.content);
        else EXPECT_FALSE(std::filesystem::exists(path));
    }
    // The parent directory does not exist, so creating the file fails with a message distinct from
    // the read-only case.
    EXPECT_EQ(MessageOf([&] { CMultiFieldBlob blob(dir / "no-such-dir/x.blob", CMultiFieldBlob::eReadWrite, 10); }),
              "CMultiFieldBlob(mem-mapped file): File does not exist and failed to create new file");
}

TEST(CMultiFieldBlobMappedFile, CompressedFileIsDecodedInPlace) {
    korvotest::CTempDir dir;
    const std::string path = dir / "zip.blob";
    std::string text(2000, 'w');
    {
        CMultiFieldBlob blob(path, CMultiFieldBlob::eReadWrite, 8192);
        blob.AddField(1u, text.data(), uint32_t(text.size()));
        blob.SetAutoZLibCompression(5);
        uint32_t n = 0;
        // The image itself is unused; asking for it after compression is set is what writes the
        // compressed form into the file.
        blob.GetSerializedImage(&n);  // the compressed form is placed in the file
    }
    const std::string stored = korvotest::ReadFile(path);
    ASSERT_EQ(stored[1], 'C');
    ASSERT_LT(stored.size(), 200u);
    {
        // Reopening decodes into the mapping, which needs the growth area to hold the larger
        // plaintext.
        CMultiFieldBlob blob(path, CMultiFieldBlob::eReadWrite, 8192);
        uint32_t n = 0;
        ASSERT_NE(blob.FindField(1u, &n), nullptr);
        EXPECT_EQ(n, text.size());
        blob.AddField(2u, "x", 1);
    }
    // Closed in plaintext form.
    EXPECT_EQ(korvotest::ReadFile(path)[1], 'P');
    // Without the growth area the plaintext does not fit.
    {
        // Zero growth suffices here because the plaintext already in the file only shrinks when
        // compressed.
        CMultiFieldBlob blob(path, CMultiFieldBlob::eReadWrite, 0);
        blob.SetAutoZLibCompression(5);
        uint32_t n = 0;
        blob.GetSerializedImage(&n);
    }
    // Its decoded plaintext is larger than the file and the mapping cannot grow, so opening fails.
    EXPECT_THROW(CMultiFieldBlob(path, CMultiFieldBlob::eReadWrite, 0), CMultiFieldBlob::CUnableToGrowBlobException);
}
