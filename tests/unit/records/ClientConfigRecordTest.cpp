/*
 * Checks CClientConfigRecord, which validates a serialized multi-field blob as it is constructed
 * and then answers typed queries. Test images are made either from a CRecordBuilder sample or byte
 * by byte with CByteWriter. Single fields are then broken, and the constructor must throw a
 * validation exception naming the field and the record. Lookups in the nested custom package table
 * match names exactly and throw a runtime error for names they lack. Damaged, truncated or
 * undersized images may fail only with blob exceptions.
 */
#include "records/CClientConfigRecord.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/ByteIO.h"
#include "core/DebugAssert.h"
#include "records/CRecordBuilder.h"
#include "RecordTestSupport.h"

namespace {

using Varn::CClientConfigRecord;
using Varn::CRecordBuilder;
using R = CClientConfigRecord;
using recordtest::ExpectThrowWithMessage;

// The sample holds two custom packages. The required fields, such as VersionNum 3 and the "beta"
// bootstrap password that the dump test reads, come from MakeClientConfigRecordBuilder itself.
CRecordBuilder SampleConfig() {
    return Varn::MakeClientConfigRecordBuilder({{"KorvoAPIUpdater", 7}, {"Other", 0x01020304}});
}

// Serializing first means the only call inside the lambda that can throw is the constructor. The
// thrown type and its exact message are then checked.
void ExpectConfigFailure(CRecordBuilder builder, const std::string& expected) {
    const std::vector<uint8_t> image = builder.Serialize();
    ExpectThrowWithMessage<CClientConfigRecord::CValidateFieldsException>([&] { CClientConfigRecord record(image); },
                                                                          expected);
}

// A record written byte by byte, independently of the blob writer: fields
// 0-13 and a custom package table, in a scrambled stored order.
std::vector<uint8_t> HandWrittenConfigImage() {
    common::CByteWriter fields;
    // Each field is stored as a 2-byte little-endian name length, a 4-byte little-endian data
    // length, the name bytes, and then the data.
    auto field = [&](const std::string& name, const std::vector<uint8_t>& data) {
        fields.LE16(uint16_t(name.size()));
        fields.LE32(uint32_t(data.size()));
        fields.Append(name);
        fields.Append(data.data(), data.size());
    };
    // Little-endian bytes: 0x01020304 becomes 04 03 02 01.
    auto u32 = [](uint32_t v) { return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
    // Text fields are stored with their terminating NUL. The record returns the text without it,
    // as "pw".
    const std::vector<uint8_t> password{'p', 'w', 0};

    // The package table is itself a record in the outer format: byte 1, 'P', a 4-byte total size,
    // a 4-byte zero, then its fields. The size 35 is the 10-byte header, plus the 6-byte field
    // header, plus the 15-byte name, plus the 4-byte value 42.
    common::CByteWriter packages;
    packages.U8(1);
    packages.U8('P');
    packages.LE32(10 + 6 + 15 + 4);
    packages.LE32(0);
    packages.LE16(15);
    packages.LE32(4);
    packages.Append("KorvoAPIUpdater");
    packages.LE32(42);

    // The package table is stored first, as field 14, ahead of fields 13 down to 0, so the stored
    // order differs from id order.
    field(recordtest::NumericName(14), packages.Bytes());
    // The count runs from 13 down to 0. Decrementing 0 wraps to 0xFFFFFFFF, which ends the loop.
    // Fields 7, 9, 11 and 13 get the password text, field 0 holds version 3, and every other field
    // holds 100 + id, so the 102 read below is field 2's value.
    for (uint32_t id = 13; id != 0xFFFFFFFF; --id) {
        bool bText = id == 7 || id == 9 || id == 11 || id == 13;
        field(recordtest::NumericName(id), bText ? password : u32(id == 0 ? 3 : 100 + id));
    }
    common::CByteWriter image;
    image.U8(1);
    image.U8('P');
    // The outer header's total size is the 10 header bytes plus all the field bytes.
    image.LE32(uint32_t(10 + fields.Bytes().size()));
    image.LE32(0);
    image.Append(fields.Bytes().data(), fields.Bytes().size());
    return image.Bytes();
}

TEST(ClientConfigRecord, HandWrittenImageValidatesAndAnswersQueries) {
    CClientConfigRecord record(HandWrittenConfigImage());
    EXPECT_EQ(record.GetVersionNum(), 3u);
    EXPECT_EQ(record.GetCurrentClientAppPackageVersion(), 102u);
    EXPECT_EQ(record.GetBetaClientAppPackagePassword(), "pw");
    EXPECT_EQ(record.GetCustomPackageVersion("KorvoAPIUpdater"), 42u);
}

TEST(ClientConfigRecord, BuiltRecordCarriesTheCustomPackageTable) {
    CClientConfigRecord record(SampleConfig().Serialize());
    EXPECT_EQ(record.GetCustomPackageVersion("KorvoAPIUpdater"), 7u);
    EXPECT_EQ(record.GetCustomPackageVersion("Other"), 0x01020304u);
    // Names match exactly: no prefix, no case folding.
    for (const char* name : {"korvoapiupdater", "KorvoAPIUpdate", "KorvoAPIUpdaterX", ""}) {
        SCOPED_TRACE(name);
        ExpectThrowWithMessage<common::CRuntimeError>([&] { record.GetCustomPackageVersion(name); },
                                                      "Custom client config field not found");
    }
}

TEST(ClientConfigRecord, WithoutCustomPackageTableValidatesButHasNoPackages) {
    // A builder given no packages yields a record that validates. Only the package lookup fails.
    CClientConfigRecord record(Varn::MakeClientConfigRecordBuilder().Serialize());
    ExpectThrowWithMessage<common::CRuntimeError>([&] { record.GetCustomPackageVersion("KorvoAPIUpdater"); },
                                                  "Custom client config field not found");
}

TEST(ClientConfigRecord, MalformedFieldsNameTheFieldAndTheRecord) {
    struct TCase {
        const char* name;
        std::function<void(CRecordBuilder&)> edit;
        const char* expected;
    };
    const std::vector<TCase> cases = {
        {"version 2", [](CRecordBuilder& b) { b.SetU32(R::eVersionNum, 2); },
         "ClientConfigRecord is version 2 but required to be 3"},
        {"version 0", [](CRecordBuilder& b) { b.SetU32(R::eVersionNum, 0); },
         "ClientConfigRecord is version 0 but required to be 3"},
        {"version of 2 bytes", [](CRecordBuilder& b) { b.SetU16(R::eVersionNum, 3); },
         "Bad VersionNum field in ClientConfigRecord"},
        {"field 7 missing", [](CRecordBuilder& b) { b.Remove(R::eBetaClientBootstrapPassword); },
         "Missing field in CClientConfigRecord"},
        {"field 0 missing", [](CRecordBuilder& b) { b.Remove(R::eVersionNum); }, "Missing field in CClientConfigRecord"},
        {"field 7 empty", [](CRecordBuilder& b) { b.SetText(R::eBetaClientBootstrapPassword, ""); },
         "Empty BetaClientBootstrapPassword in CClientConfigRecord"},
        {"field 7 zero-length", [](CRecordBuilder& b) { b.SetBytes(R::eBetaClientBootstrapPassword, nullptr, 0); },
         "Empty BetaClientBootstrapPassword in CClientConfigRecord"},
        {"field 9 unterminated", [](CRecordBuilder& b) { b.SetBytes(R::eBetaClientAppPackagePassword, "abc", 3); },
         "Empty eBetaClientAppPackagePassword in CClientConfigRecord"},
        {"field 11 empty", [](CRecordBuilder& b) { b.SetText(R::eBetaWin32QtorUpdateToolPassword, ""); },
         "Empty eBetaWin32QtorUpdateToolPassword in CClientConfigRecord"},
        {"field 13 empty", [](CRecordBuilder& b) { b.SetText(R::eBetaLinuxQtorUpdateToolPassword, ""); },
         "Empty eBetaLinuxQtorUpdateToolPassword in CClientConfigRecord"},
        {"field 1 of 8 bytes", [](CRecordBuilder& b) { b.SetTime(R::eCurrentClientBootstrapVersion, 1); },
         "Bad eCurrentClientBootstrapVersion field in CClientConfigRecord"},
        {"field 4 of 2 bytes", [](CRecordBuilder& b) { b.SetU16(R::eCurrentWin32QtorUpdateToolVersion, 1); },
         "Bad eCurrentWin32QtorUpdateToolVersion field in CClientConfigRecord"},
        {"field 12 of 1 byte", [](CRecordBuilder& b) { b.SetBool(R::eBetaLinuxQtorUpdateToolVersion, true); },
         "Bad eBetaLinuxQtorUpdateToolVersion field in CClientConfigRecord"},
        {"field 15 of 2 bytes", [](CRecordBuilder& b) { b.SetU16(R::eMinimumRequiredClientAppPackageVersion, 1); },
         "Bad eMinimumClientAppPackageVersion field in CClientConfigRecord"},
        // Stored order decides which fault is reported: field 9 was stored
        // before field 3 although 3 sorts first.
        {"first bad field as stored",
         [](CRecordBuilder& b) {
             // Field 9 is changed in place and keeps its stored position. Field 3 is removed
             // before being set again, which moves it behind field 9 in stored order. That is why
             // the empty field 9, not the short field 3, is reported.
             b.SetText(R::eBetaClientAppPackagePassword, "");
             b.Remove(R::eCurrentLinuxClientVersion);
             b.SetU16(R::eCurrentLinuxClientVersion, 1);
         },
         "Empty eBetaClientAppPackagePassword in CClientConfigRecord"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits a fresh sample, so the edits of earlier cases never carry over.
        CRecordBuilder builder = SampleConfig();
        c.edit(builder);
        ExpectConfigFailure(builder, c.expected);
    }
}

TEST(ClientConfigRecord, OptionalAndUnknownFieldsAreAccepted) {
    CRecordBuilder builder = SampleConfig();
    builder.SetU32(R::eMinimumRequiredClientAppPackageVersion, 5);
    // The record must still validate with an optional field set, an id above 15, a name that is
    // not a number, and a version above 3. The optional value is then readable.
    builder.SetBytes(16, "anything", 8);                 // ids above 15 are ignored
    builder.SetNamedBytes("NotANumber", "x", 1);         // as are names that are no ids
    builder.SetU32(R::eVersionNum, 4);                   // newer versions are fine
    CClientConfigRecord record(builder.Serialize());
    EXPECT_EQ(record.GetU32(R::eMinimumRequiredClientAppPackageVersion), 5u);
}

TEST(ClientConfigRecord, ValidationExceptionIsABlobException) {
    CRecordBuilder builder = SampleConfig();
    builder.SetU32(R::eVersionNum, 1);
    const std::vector<uint8_t> image = builder.Serialize();
    // The same validation failure must be catchable both as a CBlobException and as a
    // CRuntimeError.
    EXPECT_THROW(CClientConfigRecord record(image), common::CMultiFieldBlob::CBlobException);
    EXPECT_THROW(CClientConfigRecord record(image), common::CRuntimeError);
}

TEST(ClientConfigRecord, CustomPackageOfWrongSizeIsReportedAndReadSafely) {
    CRecordBuilder packages;
    // A 2-byte package value is read as little-endian 0x0105, and a 6-byte one by its first four
    // bytes, 6. Each wrong size is reported once to the assertion listener, which is removed
    // before its reports are checked. The first report's source text and line number are then
    // compared exactly.
    packages.SetNamedBytes("Short", "\x05\x01", 2);
    packages.SetNamedBytes("Long", "\x06\x00\x00\x00\xFF\xFF", 6);
    CRecordBuilder builder = Varn::MakeClientConfigRecordBuilder();
    builder.SetRecord(R::eCustomPackageVersionsRecord, packages);
    CClientConfigRecord record(builder.Serialize());

    std::vector<std::pair<std::string, uint32_t>> reports;
    int id = common::AddAssertionListener([&](const char*, const char*, const char*, const char* source, uint32_t line) {
        reports.emplace_back(source, line);
    });
    EXPECT_EQ(record.GetCustomPackageVersion("Short"), 0x105u);
    EXPECT_EQ(record.GetCustomPackageVersion("Long"), 6u);
    common::RemoveAssertionListener(id);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].first, "ClientConfigDBKeyRecord");
    EXPECT_EQ(reports[0].second, 705u);
}

TEST(ClientConfigRecord, DumpListsFieldsAndPackages) {
    CClientConfigRecord record(SampleConfig().Serialize());
    std::ostringstream dump;
    // Passing a stream makes ValidateFields write a text dump. Each field appears as "name:
    // value", text in quotes, and the package entries are indented two spaces under their record's
    // name.
    record.ValidateFields(&dump, 0);
    const std::string text = dump.str();
    EXPECT_NE(text.find("VersionNum: 3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("BetaClientBootstrapPassword: \"beta\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("CustomPackageVersionsRecord:\n  KorvoAPIUpdater: 7\n"), std::string::npos) << text;
}

TEST(ClientConfigRecord, DamagedImagesFailWithBlobExceptionsOnly) {
    // For each damaged variant, construction and the lookup must either succeed or throw a blob
    // exception. The blob exception is rethrown first because it is also a CRuntimeError. Only
    // after that may a runtime error from the lookup, a package lost to the damage, be swallowed.
    recordtest::ForEachDamagedImage(SampleConfig().Serialize(), [](const std::vector<uint8_t>& bytes) {
        recordtest::ExpectBlobExceptionOrSuccess(
            [&] {
                CClientConfigRecord record(bytes);
                try {
                    record.GetCustomPackageVersion("KorvoAPIUpdater");
                } catch (const common::CMultiFieldBlob::CBlobException&) {
                    throw;
                } catch (const common::CRuntimeError&) {  // package absent after the damage
                }
            },
            "client config record");
    });
}

}  // namespace

namespace {

// Headers whose serialized size is smaller than the header itself, with and
// without spare capacity, are rejected before anything is copied.
TEST(ClientConfigRecord, HeaderSizeBelowTenIsRejected) {
    // Total sizes 0 to 9 are all smaller than the 10-byte header. Each is tried with a spare word
    // of 0 and of 4, inside a 32-byte buffer, so the rejection depends on the stated size and not
    // on the buffer being short.
    for (uint32_t uSize = 0; uSize < 10; ++uSize) {
        for (uint32_t uSpare : {0u, 4u}) {
            SCOPED_TRACE(testing::Message() << "size " << uSize << " spare " << uSpare);
            std::vector<uint8_t> image(32, 0);
            image[0] = 1;
            image[1] = 'P';
            common::StoreLE32(image.data() + 2, uSize);
            common::StoreLE32(image.data() + 6, uSpare);
            EXPECT_THROW(CClientConfigRecord record(image), common::CMultiFieldBlob::CInvalidSerializedBlobException);
        }
    }
}

}  // namespace
