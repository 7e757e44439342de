// Damaged and hostile registry files: each fails with an exception and its
// message, leaves the lock free, and never crashes (the sanitizer build runs
// these too).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "RegistryTestSupport.h"
#include "blob/CBlobRegistry.h"
#include "blob/CMultiFieldBlob.h"
#include "platform/NamedLock.h"
#include "support/TestSupport.h"

using common::CBlobRegistry;
using common::CMultiFieldBlob;
using common::KeyPtr;
using korvotest::CTempDir;
using registrytest::CImage;
using registrytest::KeyImage;
using registrytest::RegistryImage;
using registrytest::ValueImage;

namespace {

// Reads every value of the key and of the keys below it.
void ReadTree(common::IKey& key, int depth = 0) {
    // Calling Text() on every value forces each one to be decoded, so damage in any value comes to
    // light. Subkeys are not opened below depth 8, which bounds the walk whatever nesting a file
    // claims.
    for (auto it = key.ValuesBegin(), end = key.ValuesEnd(); it != end; ++it) (*it).Text();
    for (auto it = key.SubKeysBegin(), end = key.SubKeysEnd(); it != end; ++it)
        if (depth < 8) ReadTree(*key.OpenSubKey(*it), depth + 1);
}

// One row of the table: the file bytes, the operation to run on the opened registry, and the exact
// exception type and what() text expected.
struct CDamagedCase {
    const char* name;
    std::string bytes;
    std::function<void(CBlobRegistry&)> operation;
    // Compared with the typeid of the caught exception, so a base or derived type does not count
    // as a match.
    const std::type_info& type;
    std::string message;
};

TEST(RegistryDamagedFile, FailsWithTheExpectedExceptionAndMessage) {
    const std::string key = KeyImage();
    // Field "a" holds a 12-byte image whose header declares 0x40 = 64 bytes, more than the field
    // gives it.
    const std::string badSubKeys = CImage().Field("a", std::string("\x01\x50\x40\0\0\0\0\0\0\0\0\0", 12)).Bytes();
    const auto getNumber = [](CBlobRegistry& r) { r.ReadNumberValue("", "n"); };
    const auto getString = [](CBlobRegistry& r) { r.GetStringValue("", "s"); };
    const std::string cannotOpen = "Cannot open blob archive file: ";
    const std::string missing = "CMultiFieldBlob(pParent,FieldName): Field does not exist";
    // The rows break the file one layer deeper each time: the file header, the outer fields,
    // TopKey, the key's subkey and values blobs, a value's type and data, and a value met while
    // iterating. In "field past the end" the header declares 0x14 = 20 bytes, but its one field
    // needs 10+6+5+9 = 30. A number must be four bytes and a string must end in its only zero
    // byte; otherwise the value counts as binary and the getter throws a type mismatch.
    const CDamagedCase cases[] = {
        {"text file", "this is not a blob at all", getNumber, typeid(common::CBlobException),
         cannotOpen + "CMultiFieldBlob(pSerialized): Invalid BinaryFormatCode"},
        {"five bytes", std::string("\x01\x50\x0a\0\0", 5), getNumber, typeid(common::CBlobException),
         cannotOpen + "CMultiFieldBlob(mem-mapped file): Existing file too short or long to be a blob"},
        {"header larger than file", std::string("\x01\x50\xff\0\0\0\0\0\0\0", 10), getNumber,
         typeid(common::CBlobException), cannotOpen + "CMultiFieldBlob(mem-mapped file): Bad blob header"},
        {"field past the end", CImage().Bytes().substr(0, 2) + std::string("\x14\0\0\0\0\0\0\0", 8) + std::string("\x05\0\x09\0\0\0TopKeyxyz", 15),
         getNumber, typeid(common::CBlobException),
         cannotOpen + "CMultiFieldBlob(pSerialized): Bad field - extends past end of blob"},
        {"no TopKey", CImage().Field("Other", key).Bytes(), getNumber, typeid(CMultiFieldBlob::CFieldDoesNotExistException),
         missing},
        {"TopKey not a blob", RegistryImage("xyz"), getNumber, typeid(CMultiFieldBlob::CInvalidSerializedBlobException),
         "CMultiFieldBlob(pSerialized): Invalid ExpectedSizeOfSerializedImage"},
        {"key without values blob", RegistryImage(CImage().Field(1, CImage().Bytes()).Bytes()), getNumber,
         typeid(CMultiFieldBlob::CFieldDoesNotExistException), missing},
        {"subkey image claims more than its field", RegistryImage(KeyImage(badSubKeys)),
         [](CBlobRegistry& r) { r.OpenKey("a"); }, typeid(common::CBlobException),
         "Failed to open key aDetails: CMultiFieldBlob(pSerialized): BlobHeader says larger than "
         "SizeOfBlobBufferIncludingUnusedGrowthArea"},
        {"value without data field", RegistryImage(KeyImage(CImage().Bytes(), CImage().Field("n", CImage().Field(1, CImage::Numeric(1)).Bytes()).Bytes())),
         getNumber, typeid(CMultiFieldBlob::CFieldDoesNotExistException), missing},
        {"number of three bytes", RegistryImage(KeyImage(CImage().Bytes(), CImage().Field("n", ValueImage(1, "abc")).Bytes())),
         getNumber, typeid(common::CTypeMismatchException),
         "Type mismatch on value \"n\", expected unsigned number but got binary"},
        {"string without terminator", RegistryImage(KeyImage(CImage().Bytes(), CImage().Field("s", ValueImage(0, "abc")).Bytes())),
         getString, typeid(common::CTypeMismatchException), "Type mismatch on value \"s\", expected string but got binary"},
        {"string with inner zero", RegistryImage(KeyImage(CImage().Bytes(), CImage().Field("s", ValueImage(0, std::string("a\0b\0", 4))).Bytes())),
         getString, typeid(common::CTypeMismatchException), "Type mismatch on value \"s\", expected string but got binary"},
        {"unknown type", RegistryImage(KeyImage(CImage().Bytes(), CImage().Field("s", ValueImage(7, "x")).Bytes())),
         getString, typeid(common::CTypeMismatchException), "Type mismatch on value \"s\", expected string but got unknown"},
        {"value that is not a blob while iterating",
         RegistryImage(KeyImage(CImage().Bytes(), CImage().Field("v", "junk").Bytes())),
         [](CBlobRegistry& r) { ReadTree(*r.OpenKey("")); }, typeid(common::CBlobException),
         "Failed to query key TopKey for value info"},
    };
    for (const CDamagedCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTempDir dir;
        std::string file = dir / "Damaged.blob";
        korvotest::WriteFile(file, c.bytes);
        // Each row gets a new registry with a timeout of 0, which, as the process tests show,
        // fails at once instead of waiting for a held lock.
        CBlobRegistry registry(file, true, 0);
        try {
            c.operation(registry);
            // ADD_FAILURE, unlike FAIL, does not return, so the lock check below still runs for
            // this row.
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_EQ(typeid(e), c.type) << typeid(e).name();
            EXPECT_EQ(e.what(), c.message);
        }
        // The failure let the file and the lock go.
        platform::CNamedLock lock("BlobRegistryMutex_" + CBlobRegistry::LockDigest(file));
        EXPECT_TRUE(lock.TryLock());
    }
}

// Every prefix and many single-byte corruptions of a real registry file:
// each read either works or throws; nothing crashes, hangs or leaks.
TEST(RegistryDamagedFile, CorruptedAndTruncatedCopiesOfARealFileOnlyThrow) {
    CTempDir dir;
    std::string original = dir / "Original.blob";
    {
        CBlobRegistry registry(original, false, 1000);
        registry.SetStringValue("", "CellId", "cell");
        registry.SetNumberValue("", "KorvoIsOffline", 1);
        KeyPtr apps = registry.CreateKey("_Users\\bob\\_Apps\\7");
        apps->SetBinaryValue("Ticket", "\x01\x02\x03\x04\x05", 5);
        apps->SetNumberValue("When", 99);
    }
    const std::string bytes = korvotest::ReadFile(original);
    std::vector<std::string> variants;
    // Every proper prefix, from the empty file up to one byte short of the whole.
    for (size_t length = 0; length < bytes.size(); ++length) variants.push_back(bytes.substr(0, length));
    // Each byte is flipped in its lowest bit and in all eight bits, so a file of N bytes yields N
    // prefixes plus 2N corrupted copies.
    for (size_t at = 0; at < bytes.size(); ++at)
        for (uint8_t flip : {0x01, 0xff}) {
            std::string damaged = bytes;
            damaged[at] = char(uint8_t(damaged[at]) ^ flip);
            variants.push_back(damaged);
        }
    std::string file = dir / "Damaged.blob";
    size_t failures = 0;
    for (const std::string& variant : variants) {
        korvotest::WriteFile(file, variant);
        // Each variant gets its own registry, destroyed at the end of the iteration before the
        // next file is written.
        CBlobRegistry registry(file, true, 0);
        try {
            // One held key keeps the file open for the whole sequence.
            KeyPtr top = registry.OpenKey("");
            ReadTree(*top);
            top->ReadNumberValue("KorvoIsOffline");
            KeyPtr app = top->OpenSubKey("_Users\\bob\\_Apps\\7");
            app->ReadBinaryValue("Ticket");
            // The write and the tree deletion below reach code that changes the file, not only
            // code that reads it.
            app->SetNumberValue("When", 100);
            // The handle on the key inside _Users is dropped before that subtree is deleted.
            app.reset();
            top->DeleteSubKeyTree("_Users");
        } catch (const std::exception&) {
            // Any std::exception counts as a clean failure; a crash or a hang would end the whole
            // run instead.
            ++failures;
        }
    }
    // With 3N variants, more than 1.5N must throw, so most of the damage has to be detected rather
    // than read as if it were valid.
    EXPECT_GT(failures, variants.size() / 2);
    // After the last registry has gone out of scope, the lock for the file must be free.
    platform::CNamedLock lock("BlobRegistryMutex_" + CBlobRegistry::LockDigest(file));
    EXPECT_TRUE(lock.TryLock());
}

}  // namespace
