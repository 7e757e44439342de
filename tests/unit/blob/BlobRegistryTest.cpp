/*
 * Tests CBlobRegistry, a file-backed tree of keys and typed values. Each fixture test gets a fresh
 * temporary directory and a registry over Test.blob that is built with false as its second
 * argument, so the file need not exist yet. The tests check the exact on-disk image and its size,
 * round trips through a reopened registry, exception types with their full messages, the ordering
 * of names, the exclusivity of held keys and the retries while the file is held. The last two
 * tests cover LockDigest and CNamedLock on their own.
 */
#include "blob/CBlobRegistry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RegistryTestSupport.h"
#include "blob/CMultiFieldBlob.h"
#include "platform/NamedLock.h"
#include "support/TestSupport.h"

using common::CBlobException;
using common::CBlobRegistry;
using common::CInUseException;
using common::CTypeMismatchException;
using common::CValueDoesNotExistException;
using common::KeyPtr;
using korvotest::CTempDir;
using korvotest::ReadFile;
using registrytest::ExpectThrows;

namespace {

// Member order matters: m_Dir is constructed before m_File reads its path, and it is destroyed
// last, after the registry has gone.
class BlobRegistry : public ::testing::Test {
protected:
    CTempDir m_Dir;
    std::string m_File = m_Dir / "Test.blob";
    CBlobRegistry m_Registry{m_File, false, 1000};
};

TEST_F(BlobRegistry, NewFileIsTheEmptyTopKeyCutToItsImageSize) {
    // Constructing the registry does not create the file; the first access does.
    EXPECT_FALSE(std::filesystem::exists(m_File));
    EXPECT_TRUE(m_Registry.KeyExists(""));
    // Root blob: "TopKey" -> key blob {1: empty subkeys blob, 2: empty values blob}.
    const std::string empty("\x01\x50\x0a\0\0\0\0\0\0\0", 10);
    const std::string key = std::string("\x01\x50\x32\0\0\0\0\0\0\0", 10) +                   //
                            std::string("\x04\0\x0a\0\0\0\x01\0\0\0", 10) + empty +             //
                            std::string("\x04\0\x0a\0\0\0\x02\0\0\0", 10) + empty;
    const std::string expected = std::string("\x01\x50\x48\0\0\0\0\0\0\0", 10) + std::string("\x06\0\x32\0\0\0", 6) +
                                 "TopKey" + key;
    // The whole file is compared byte for byte, so any change to the empty image shows up here.
    EXPECT_EQ(ReadFile(m_File), expected);
}

TEST_F(BlobRegistry, FileIsExactlyImageSizePlusSpareAfterEveryRelease) {
    // Each value is 100 bytes shorter than the one before it, and every third step deletes an
    // earlier value, so the image both grows and gets holes.
    std::vector<uint8_t> blob(3000, 0xab);
    for (int i = 0; i < 20; ++i) {
        m_Registry.SetBinaryValue("", "v" + std::to_string(i), blob.data(), uint32_t(blob.size() - i * 100));
        // i/2 always names a value that was set and is not yet deleted: i = 0 deletes v0 just set,
        // i = 3 deletes v1 and i = 6 deletes v3.
        if (i % 3 == 0) m_Registry.DeleteValue("", "v" + std::to_string(i / 2));
        // Four keys are reused in turn, so their string value s is rewritten with a different
        // length each time.
        KeyPtr key = m_Registry.CreateKey("k" + std::to_string(i % 4) + "\\sub");
        key->SetStringValue("s", std::string(size_t(i * 37), 'x'));
        key.reset();
        std::string bytes = ReadFile(m_File);
        // The size check comes after the key is released, and the file must be exactly the size
        // its header states, at every step.
        ASSERT_EQ(bytes.size(), registrytest::ImageSizeFromHeader(bytes)) << "after step " << i;
    }
}

TEST_F(BlobRegistry, ValuesRoundTripAndPersist) {
    const uint8_t bytes[] = {0, 1, 2, 0xff, 0};
    m_Registry.SetStringValue("", "Text", "hello");
    m_Registry.SetStringValue("", "Empty", "");
    m_Registry.SetNumberValue("", "Number", 0xdeadbeef);
    {
        KeyPtr key = m_Registry.CreateKey("_Users\\alice\\_Apps\\440");
        key->SetBinaryValue("Bytes", bytes, sizeof bytes);
        key->SetNumberValue("Number", 7);
        key->SetNumberValue("Number", 8);  // rewritten in place
    }
    // Passing true means the file must exist. Reading through a new object shows that the values
    // reached the file and were not only held in memory.
    CBlobRegistry reopened(m_File, true, 100);
    EXPECT_EQ(reopened.GetStringValue("", "Text"), "hello");
    EXPECT_EQ(reopened.GetStringValue("", "Empty"), "");
    EXPECT_EQ(reopened.ReadNumberValue("", "Number"), 0xdeadbeefu);
    EXPECT_EQ(reopened.ReadNumberValue("_Users\\alice\\_Apps\\440", "Number"), 8u);
    EXPECT_EQ(reopened.ReadBinaryValue("_Users\\alice\\_Apps\\440", "Bytes"), std::vector<uint8_t>(bytes, bytes + 5));

    // A null buffer asks for the length; a short buffer gets a prefix.
    uint32_t length = 0;
    reopened.GetBinaryValue("_Users\\alice\\_Apps\\440", "Bytes", nullptr, 0, &length);
    EXPECT_EQ(length, 5u);
    uint8_t buffer[8] = {};
    // With a 3-byte buffer, length reports the 3 bytes copied, not the full 5.
    reopened.GetBinaryValue("_Users\\alice\\_Apps\\440", "Bytes", buffer, 3, &length);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::memcmp(buffer, bytes, 3), 0);
    // Byte 3 stays zero, which shows that nothing was written past the given size.
    EXPECT_EQ(buffer[3], 0);

    // A value changes type when set with another.
    reopened.SetStringValue("", "Number", "now text");
    EXPECT_EQ(reopened.GetStringValue("", "Number"), "now text");
}

// The messages are compared in full, separators included: the create, delete and rename failures
// put "\n Details: " before the cause, while the open failures put "Details:" straight after the
// path.
TEST_F(BlobRegistry, ArgumentChecksAndFailuresCarryTheirMessages) {
    m_Registry.SetStringValue("", "s", "text");
    m_Registry.SetBinaryValue("", "b", "xyz", 3);
    m_Registry.CreateKey("parent\\child").reset();
    uint8_t buffer[4];
    uint32_t length = 0;
    uint32_t number = 0;
    auto& r = m_Registry;
    struct Case {
        const char* name;
        std::function<void()> f;
        std::string message;
    };
    // Each case runs under its own SCOPED_TRACE, so a failure names the case it came from.
    const Case blobCases[] = {
        {"trailing backslash", [&] { r.CreateKey("a\\b\\"); }, "Failed to create key a\\b\\\n Details: NoTrailingSlash"},
        {"double backslash", [&] { r.CreateKey("a\\\\b"); }, "Failed to create key a\\\\b\n Details: NoDoubleSlashes"},
        {"leading backslash", [&] { r.CreateKey("\\a"); }, "Failed to create key \\a\n Details: NonNullSubKeyName"},
        {"empty subkey name", [&] { r.OpenKey("")->CreateSubKey("", false); },
         "Failed to create key \n Details: NonNullSubKeyName"},
        {"create existing with fail flag", [&] { r.OpenKey("")->CreateSubKey("parent", true); },
         "Failed to create key parent\n Details: subkey already exists"},
        {"open missing", [&] { r.OpenKey("parent\\nothing"); },
         "Failed to open key parent\\nothingDetails: CMultiFieldBlob(pParent,FieldName): Field does not exist"},
        {"value in missing key", [&] { r.SetNumberValue("nokey", "n", 1); },
         "Failed to open key nokeyDetails: CMultiFieldBlob(pParent,FieldName): Field does not exist"},
        {"empty value name", [&] { r.SetNumberValue("", "", 1); }, "NonNullValueName"},
        {"empty value name on get", [&] { r.ValueExists("", ""); }, "NonNullValueName"},
        {"zero length binary", [&] { r.SetBinaryValue("", "b", "x", 0); }, "PositiveLength"},
        {"null binary data", [&] { r.SetBinaryValue("", "b", nullptr, 3); }, "NonNullCallerDataPtr"},
        {"zero buffer size", [&] { r.GetBinaryValue("", "b", buffer, 0, &length); }, "CallerBufSizeNonZero"},
        {"null length", [&] { r.GetBinaryValue("", "b", buffer, 4, nullptr); }, "NonNullCallerBytesPtr"},
        {"null number", [&] { r.GetNumberValue("", "s", nullptr); }, "NonNullCallersNumberPtr"},
        {"delete root", [&] { r.DeleteKey(""); }, "Cannot delete root key"},
        {"delete root tree", [&] { r.DeleteKeyTree(""); }, "Cannot delete root key"},
        {"delete key with subkeys", [&] { r.DeleteKey("parent"); }, "key has subkeys"},
        {"delete missing", [&] { r.DeleteKey("parent\\nothing"); },
         "Failed to delete key parent\\nothing\n Details: CMultiFieldBlob(pParent,FieldName): Field does not exist"},
        {"rename nested", [&] { r.OpenKey("")->RenameSubKey("parent\\child", "x"); }, "Can only rename immediate subkeys"},
        {"rename to empty", [&] { r.OpenKey("")->RenameSubKey("parent", ""); }, "NonNullNewSubKeyName"},
        {"rename onto existing", [&] { r.OpenKey("parent")->RenameSubKey("child", "child"); },
         "Failed to rename key child\n Details: subkey already exists"},
    };
    for (const Case& c : blobCases) {
        SCOPED_TRACE(c.name);
        // Every case here must throw CBlobException carrying exactly its message.
        ExpectThrows<CBlobException>(c.f, c.message);
    }
    // These cases throw a separate exception type. Note that setting a string that contains a zero
    // byte is reported as a string-versus-binary mismatch.
    const Case typeCases[] = {
        {"string read as number", [&] { r.GetNumberValue("", "s", &number); },
         "Type mismatch on value \"s\", expected unsigned number but got string"},
        {"binary read as string", [&] { r.GetStringValue("", "b"); },
         "Type mismatch on value \"b\", expected string but got binary"},
        {"string with embedded zero", [&] { r.SetStringValue("", "z", std::string("a\0b", 3)); },
         "Type mismatch on value \"z\", expected string but got binary"},
    };
    for (const Case& c : typeCases) {
        SCOPED_TRACE(c.name);
        ExpectThrows<CTypeMismatchException>(c.f, c.message);
    }
    // Names are case-sensitive, so "S" does not find the value "s".
    ExpectThrows<CValueDoesNotExistException>([&] { r.GetStringValue("", "S"); }, "Value \"S\" does not exist");
    ExpectThrows<CValueDoesNotExistException>([&] { r.DeleteValue("", "gone"); }, "Value \"gone\" does not exist");

    // The never-throwing forms return quietly and change nothing.
    r.DeleteKeyNoThrow("");
    r.DeleteKeyTreeNoThrow("");
    r.DeleteKeyNoThrow("parent");
    r.DeleteValueNoThrow("", "gone");
    // parent still has child, so this delete is refused as well.
    r.OpenKey("")->DeleteSubKeyNoThrow("parent");
    EXPECT_TRUE(r.KeyExists("parent\\child"));
    // Setting z was refused earlier, so no value was written.
    EXPECT_FALSE(r.ValueExists("", "z"));
    std::string bytes = ReadFile(m_File);
    // The failed operations must also leave the file at its header size.
    EXPECT_EQ(bytes.size(), registrytest::ImageSizeFromHeader(bytes));
}

TEST_F(BlobRegistry, NamesAreCaseSensitiveAndIterateByLengthThenBytes) {
    for (const char* name : {"bb", "a", "c", "B", "A"}) m_Registry.SetStringValue("", name, name);
    for (const char* name : {"zz", "y", "Y"}) m_Registry.CreateKey(name).reset();
    EXPECT_EQ(m_Registry.GetStringValue("", "a"), "a");
    EXPECT_EQ(m_Registry.GetStringValue("", "A"), "A");
    // Key lookup is case-sensitive too, so "zz" does not answer to "ZZ".
    EXPECT_FALSE(m_Registry.KeyExists("ZZ"));

    KeyPtr top = m_Registry.OpenKey("");
    std::vector<std::string> values, keys;
    for (auto it = top->ValuesBegin(); it != top->ValuesEnd(); ++it) values.push_back((*it).name);
    for (auto it = top->SubKeysBegin(); it != top->SubKeysEnd(); ++it) keys.push_back(*it);
    // Names sort by length first, then by bytes, so upper case comes before lower case: A, B, a, c
    // (length 1), then bb.
    EXPECT_EQ(values, (std::vector<std::string>{"A", "B", "a", "c", "bb"}));
    EXPECT_EQ(keys, (std::vector<std::string>{"Y", "y", "zz"}));
}

TEST_F(BlobRegistry, ValueIteratorGivesTheDumpForms) {
    KeyPtr key = m_Registry.CreateKey("k");
    key->SetStringValue("1s", "some text");
    key->SetNumberValue("2n", 42);
    const uint8_t bytes[] = {0x00, 0xff, 0x10};
    key->SetBinaryValue("3b", bytes, 3);
    std::vector<std::string> texts;
    for (auto it = key->ValuesBegin(), end = key->ValuesEnd(); it != end; ++it) texts.push_back((*it).Text());
    // Numbers are shown as 8 hex digits (42 gives 0x0000002a), and binary values as their bytes in
    // hex.
    EXPECT_EQ(texts, (std::vector<std::string>{"String: some text", "Number: 0x0000002a", "Binary: 0x00ff10"}));
}

TEST_F(BlobRegistry, HeldKeysAreExclusiveAndKeepTheFileHeld) {
    m_Registry.CreateKey("p\\held").reset();
    KeyPtr held = m_Registry.OpenKey("p\\held");
    EXPECT_EQ(held->GetName(), "held");
    // While held is alive, a second open or create of the same key fails.
    ExpectThrows<CBlobException>([&] { m_Registry.OpenKey("p\\held"); },
                                 "Failed to open key p\\heldDetails: key is already open");
    ExpectThrows<CBlobException>([&] { m_Registry.CreateKey("p\\held"); },
                                 "Failed to create key p\\held\n Details: key is already open");
    // The key can be neither deleted nor renamed while it is held, and neither can any of its
    // ancestors.
    ExpectThrows<CBlobException>([&] { m_Registry.DeleteKey("p\\held"); }, "key is in use");
    ExpectThrows<CBlobException>([&] { m_Registry.DeleteKeyTree("p"); }, "key is in use");
    ExpectThrows<CBlobException>([&] { m_Registry.OpenKey("")->RenameSubKey("p", "q"); }, "key is in use");
    // The by-path value operations work on a held key.
    m_Registry.SetNumberValue("p\\held", "n", 5);
    EXPECT_EQ(held->ReadNumberValue("n"), 5u);

    // While a key is held the file stays open: another registry object over
    // the same file (same lock) cannot get in.
    CBlobRegistry other(m_Dir / "./Test.blob", false, 0);
    // other was built with 0 as its last argument and fails at once with the timeout message.
    ExpectThrows<CInUseException>([&] { other.KeyExists(""); },
                                  "The registry is in use by another process, timeout expired");
    held.reset();
    // Once the key is released, the other object gets in and sees the value written through the
    // first one.
    EXPECT_EQ(other.ReadNumberValue("p\\held", "n"), 5u);
    // The rename now succeeds, because no key below p is held any longer.
    m_Registry.OpenKey("")->RenameSubKey("p", "q");
    EXPECT_EQ(m_Registry.ReadNumberValue("q\\held", "n"), 5u);
    m_Registry.DeleteKeyTree("q");
    EXPECT_FALSE(m_Registry.KeyExists("q"));
}

TEST_F(BlobRegistry, KeysCreateDeleteRenameAndExist) {
    auto& r = m_Registry;
    r.CreateKey("a\\b\\c").reset();
    r.SetNumberValue("a\\b", "n", 1);
    EXPECT_TRUE(r.KeyExists("a\\b\\c"));
    EXPECT_FALSE(r.KeyExists("a\\c"));
    EXPECT_TRUE(r.ValueExists("a\\b", "n"));
    EXPECT_FALSE(r.ValueExists("a\\x", "n"));  // missing key: false, not an error

    // c has no subkeys, so DeleteKey is allowed here; a itself is deleted at the end, once its
    // subtree is gone.
    r.DeleteKey("a\\b\\c");
    EXPECT_FALSE(r.KeyExists("a\\b\\c"));
    r.CreateKey("a\\b\\c\\d").reset();
    {
        KeyPtr a = r.OpenKey("a");
        // Existence checks accept nested paths below the opened key, unlike RenameSubKey, which
        // refuses them.
        EXPECT_TRUE(a->SubKeyExists("b\\c\\d"));
        a->RenameSubKey("b", "renamed");
        EXPECT_FALSE(a->SubKeyExists("b"));
        EXPECT_TRUE(a->SubKeyExists("renamed\\c\\d"));
        EXPECT_EQ(a->OpenSubKey("renamed")->ReadNumberValue("n"), 1u);
        a->DeleteSubKeyTree("renamed");
        EXPECT_FALSE(a->SubKeyExists("renamed"));
        // The NoThrow tree delete of a key that is already gone passes quietly.
        a->DeleteSubKeyTreeNoThrow("renamed");
        a->SetNumberValue("x", 1);
        a->DeleteValue("x");
        EXPECT_FALSE(a->ValueExists("x"));
    }
    r.DeleteKey("a");
    EXPECT_FALSE(r.KeyExists("a"));
}

TEST_F(BlobRegistry, CopyToWritesValuesAndSubKeysIntoAnotherRegistry) {
    {
        KeyPtr source = m_Registry.CreateKey("src");
        source->SetStringValue("s", "text");
        source->SetNumberValue("n", 9);
        source->SetBinaryValue("b", "\x01\x02", 2);
        // The nested path creates child on the way. false, unlike the true in the failure cases,
        // does not ask for a failure when the key already exists.
        KeyPtr child = source->CreateSubKey("child\\grandchild", false);
        child->SetNumberValue("deep", 3);
    }
    CBlobRegistry target(m_Dir / "Target.blob", false, 1000);
    {
        KeyPtr source = m_Registry.OpenKey("src");
        KeyPtr destination = target.CreateKey("dst");
        // The copy goes across two registry files and carries the whole subtree, down to
        // grandchild.
        source->CopyTo(*destination);
    }
    EXPECT_EQ(target.GetStringValue("dst", "s"), "text");
    EXPECT_EQ(target.ReadNumberValue("dst", "n"), 9u);
    EXPECT_EQ(target.ReadBinaryValue("dst", "b"), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(target.ReadNumberValue("dst\\child\\grandchild", "deep"), 3u);
}

TEST_F(BlobRegistry, IteratorsOutlivingTheirKeyReadAsEnded) {
    m_Registry.SetNumberValue("", "n", 1);
    common::CValueIterator it;
    {
        KeyPtr top = m_Registry.OpenKey("");
        it = top->ValuesBegin();
        EXPECT_EQ((*it).name, "n");
    }
    // Once the KeyPtr is gone, the iterator compares equal to a default-constructed one, that is,
    // it reads as ended.
    EXPECT_TRUE(it == common::CValueIterator());
}

TEST_F(BlobRegistry, AFileHeldWithoutTheLockIsRetriedForASecond) {
    m_Registry.SetNumberValue("", "n", 1);
    // An opener that does not take the registry's lock: the registry gets
    // the lock, finds the file busy and tries again every 100 ms.
    auto holder = std::make_unique<common::CMultiFieldBlob>(m_File, common::CMultiFieldBlob::eReadWrite, 0);
    // The holder is released after 300 ms, inside the second of retries, so the read below must
    // succeed.
    std::thread release([&holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.reset();
    });
    EXPECT_EQ(m_Registry.ReadNumberValue("", "n"), 1u);
    release.join();

    // This holder stays open for the rest of the test, so the retries run out and the open error
    // surfaces.
    common::CMultiFieldBlob stays(m_File, common::CMultiFieldBlob::eReadWrite, 0);
    try {
        m_Registry.ReadNumberValue("", "n");
        ADD_FAILURE() << "no exception";
    } catch (const CBlobException& e) {
        // rfind(..., 0) == 0 checks only that the message starts with this text; what follows is
        // not compared.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot open blob archive file: CMultiFieldBlob(mem-mapped file): "
                                              "Failed to open existing file, Win32 Error 32 ", 0),
                  0u)
            << e.what();
    }
}

TEST_F(BlobRegistry, MustExistRefusesAMissingFile) {
    // true: the file must already exist.
    CBlobRegistry registry(m_Dir / "Missing.blob", true, 100);
    // The error comes on first use, not at construction.
    ExpectThrows<CBlobException>([&] { registry.KeyExists(""); }, "File does not exist: " + (m_Dir / "Missing.blob"));
    // The failed open must not create the file.
    EXPECT_FALSE(std::filesystem::exists(m_Dir / "Missing.blob"));
}

TEST(BlobRegistryLock, DigestIsUpperHexMd5OfTheLowerCasedFullPath) {
    // Where "/x/y.blob" is a full path by itself (not on Windows, where the
    // drive is added), the digest is that of exactly this text.
    const std::string expected = std::filesystem::path("/x/y.blob").is_absolute()
                                     ? "67CD0B16EAF4006457D38874529C9847"
                                     : CBlobRegistry::LockDigest("/x/y.blob");
    // Whichever branch was taken, the digest is 32 upper-case hex characters.
    EXPECT_EQ(expected.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(expected.size(), 32u);
    // Case is folded before hashing, so an upper-case spelling gives the same digest.
    EXPECT_EQ(CBlobRegistry::LockDigest("/X/Y.BLOB"), expected);
    // The path is normalised first, so a z/.. step collapses to the same text.
    EXPECT_EQ(CBlobRegistry::LockDigest("/x/z/../y.blob"), expected);
    CTempDir dir;
    korvotest::CChangeDir cd(dir.Path());
    // Relative names are resolved against the current directory, which cd has set to the temporary
    // directory.
    EXPECT_EQ(CBlobRegistry::LockDigest("Reg.blob"), CBlobRegistry::LockDigest(dir / "Reg.blob"));
    EXPECT_EQ(CBlobRegistry::LockDigest("./sub/../Reg.blob"), CBlobRegistry::LockDigest(dir / "Reg.blob"));
    EXPECT_NE(CBlobRegistry::LockDigest("Other.blob"), CBlobRegistry::LockDigest(dir / "Reg.blob"));
}

TEST(NamedLock, ExcludesOtherObjectsAndThreadsOfTheProcess) {
    // A name of its own, so that other runs of this test cannot interfere.
    const std::string name = "KorvoTestLock_" + std::to_string(std::random_device{}());
    // Two objects with the same name exclude each other even within one process.
    platform::CNamedLock a(name), b(name);
    ASSERT_TRUE(a.Valid());
    ASSERT_TRUE(a.TryLock());
    EXPECT_FALSE(b.TryLock());
    // Lock with a limit returns false once the limit runs out while a still holds the lock.
    EXPECT_FALSE(b.Lock(30));
    a.Unlock();
    EXPECT_TRUE(b.Lock(1000));
    b.Unlock();

    // Threads add to a counter only while holding the lock; a lost update
    // shows as a short count.
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&counter, &name] {
            platform::CNamedLock lock(name);
            for (int i = 0; i < 200; ++i) {
                ASSERT_TRUE(lock.Lock(10000));
                // Reading, yielding and then writing widens the window in which an update would be
                // lost if the lock did not exclude the other threads.
                int seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
                lock.Unlock();
            }
        });
    for (auto& t : threads) t.join();
    // 4 threads times 200 increments gives 800.
    EXPECT_EQ(counter, 800);
    // The entry at Path() is removed, so repeated runs with random names do not pile up.
    std::filesystem::remove(a.Path());

    // A name containing a parent-directory step is rejected: the object is invalid and cannot be
    // locked.
    platform::CNamedLock bad("../escape");
    EXPECT_FALSE(bad.Valid());
    EXPECT_FALSE(bad.TryLock());
}

}  // namespace
