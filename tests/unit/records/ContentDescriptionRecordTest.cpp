/*
 * Tests parsing and field validation of content description records and the application, version
 * and subscription records nested in them. Each test builds an image with CRecordBuilder, usually
 * from the sample applications. It edits one field, serializes, and checks either the values read
 * back or the exact message the constructor throws. Table-driven tests name each case with
 * SCOPED_TRACE, and a null expected message means the image must parse. The final tests feed in a
 * zlib-compressed sub-record and every prefix and single-byte damage of an image, which may fail
 * only with blob exceptions.
 */
#include "records/CContentDescriptionRecord.h"

#include <gtest/gtest.h>

#include <sstream>

#include "records/CRecordBuilder.h"
#include "RecordTestSupport.h"

namespace {

using common::CMultiFieldBlob;
using Varn::CAppRecord;
using Varn::CContentDescriptionRecord;
using Varn::CRecordBuilder;
using CDR = CContentDescriptionRecord;
using recordtest::ExpectThrowWithMessage;

// Every byte of the time value differs, so reading the field at the wrong width or in the wrong
// byte order shows up in the query test.
CRecordBuilder SampleRecord(bool bFull = false) {
    return Varn::MakeContentDescriptionRecordBuilder(recordtest::SampleApps(), bFull, 0x0123456789ABCDEFull);
}

// The first sample application, the game with id 10 and two file systems.
CRecordBuilder SampleAppBuilder() {
    return Varn::MakeAppRecordBuilder(recordtest::SampleApps().front());
}

// The sample record with its applications replaced by the one given.
CRecordBuilder RecordWithApp(const CRecordBuilder& app) {
    CRecordBuilder record = SampleRecord();
    // The applications record is rebuilt with only the given app under key 10, so every other
    // sample app is dropped.
    record.SetRecord(CDR::eAllAppsRecord, CRecordBuilder().SetRecord(10, app));
    return record;
}

// The image is serialized once outside the lambda; catching the CBlobException base lets any
// record's subclass match, and only the message decides the outcome.
void ExpectRecordFailure(const CRecordBuilder& record, CDR::EForm form, const std::string& expected) {
    const std::vector<uint8_t> image = record.Serialize();
    ExpectThrowWithMessage<CMultiFieldBlob::CBlobException>([&] { CDR cdr(image, form); }, expected);
}

TEST(ContentDescriptionRecord, AnswersTheUpdatersQueries) {
    // The sample image is stripped-down, so it must be opened in the stripped-down form.
    CDR record(SampleRecord().Serialize(), CDR::eStrippedDownRecord);
    EXPECT_EQ(record.GetVersionNum(), 10u);
    EXPECT_EQ(record.GetLastChangedExistingAppOrSubscriptionTime(), 0x0123456789ABCDEFull);
    EXPECT_EQ(record.GetAppIds(), (std::vector<uint32_t>{10, 11, 20}));
    EXPECT_TRUE(record.HasApp(11));
    EXPECT_FALSE(record.HasApp(12));

    CAppRecord game = record.GetAppRecord(10);
    EXPECT_EQ(game.GetAppId(), 10u);
    EXPECT_EQ(game.GetName(), "Sample Game");
    EXPECT_EQ(game.GetInstallDirName(), "samplegame");
    // The sample never sets a legacy directory, so it reads back as an empty string.
    EXPECT_EQ(game.GetLegacyInstallDirName(), "");
    EXPECT_EQ(game.GetCurrentVersionId(), 3u);
    EXPECT_EQ(game.GetBetaVersionId(), 4u);
    EXPECT_EQ(game.GetBetaVersionPassword(), "letmein");
    // The game's key is looked up by version id 3, its current version; the content app at 11 was
    // built with an empty key.
    EXPECT_EQ(game.GetDepotEncryptionKey(3), std::string(32, 'k'));
    EXPECT_TRUE(game.GetVersionRecord(2).IsEncryptionKeyAvailable());

    const std::vector<Varn::TAppFilesystem> filesystems = game.GetFilesystems();
    ASSERT_EQ(filesystems.size(), 2u);
    EXPECT_EQ(filesystems[0].uAppId, 10u);
    EXPECT_EQ(filesystems[0].mountName, "");
    EXPECT_FALSE(filesystems[0].bIsOptional);
    EXPECT_EQ(filesystems[1].uAppId, 11u);
    EXPECT_EQ(filesystems[1].mountName, "content");
    EXPECT_TRUE(filesystems[1].bIsOptional);

    EXPECT_EQ(record.GetAppRecord(11).GetDepotEncryptionKey(3), "");
    // Public keys are read from the record itself: app 11 has the text built for it, and app 20
    // has none, so it reads back empty.
    EXPECT_EQ(record.GetAppPublicKeyText(11), "30819d300e");
    EXPECT_EQ(record.GetAppPublicKeyText(20), "");
    EXPECT_EQ(record.GetAllSubscriptions().GetRecord<Varn::CSubscriptionRecord>(1).GetAppIds(),
              (std::vector<uint32_t>{10, 11, 20}));

    // Asking for an absent application or version raises the field-missing exception, not an empty
    // result.
    ExpectThrowWithMessage<CMultiFieldBlob::CFieldDoesNotExistException>([&] { record.GetAppRecord(12); },
                                                                         "Field does not exist");
    ExpectThrowWithMessage<CMultiFieldBlob::CFieldDoesNotExistException>([&] { game.GetVersionRecord(9); },
                                                                         "Field does not exist");
}

TEST(ContentDescriptionRecord, FullAndStrippedDownForms) {
    CDR full(SampleRecord(true).Serialize(), CDR::eFullRecord);
    EXPECT_EQ(full.GetForm(), CDR::eFullRecord);
    // The full image holds a field that the stripped-down form does not allow.
    ExpectRecordFailure(SampleRecord(true), CDR::eStrippedDownRecord,
                        "Excess field in StrippedDown CContentDescriptionRecord");
    // Fields 0-3 and 5 present, 6 missing: 0x2F.
    CRecordBuilder stripped = SampleRecord();
    stripped.Remove(CDR::eIndexAppIdToSubscriptionIdsRecord);
    ExpectRecordFailure(stripped, CDR::eFullRecord, "Missing field in ContentDescriptionRecord: 47");
    // Without the index field, the image still parses in the stripped-down form.
    CDR withoutIndex(stripped.Serialize(), CDR::eStrippedDownRecord);  // field 4 is optional
    stripped.Remove(CDR::eAllAppsPublicKeysRecord);
    // Dropping field 5 as well leaves fields 0-3, which reads as the mask 15.
    ExpectRecordFailure(stripped, CDR::eStrippedDownRecord, "Missing field in ContentDescriptionRecord: 15");
}

TEST(ContentDescriptionRecord, VersionAndTimeFields) {
    struct TCase {
        const char* name;
        std::function<void(CRecordBuilder&)> edit;
        const char* expected;  // null: valid
    };
    // Version 9 fails while 10 and 65535 pass, so any 16-bit value from 10 up is accepted. Both
    // the version and the time fields must also have their exact width. Unknown numeric ids and
    // named fields are ignored.
    const std::vector<TCase> cases = {
        {"version 9", [](CRecordBuilder& b) { b.SetU16(CDR::eVersionNum, 9); },
         "ContentDescriptionRecord is version 9 but required to be 10"},
        {"version 10", [](CRecordBuilder& b) { b.SetU16(CDR::eVersionNum, 10); }, nullptr},
        {"version 65535", [](CRecordBuilder& b) { b.SetU16(CDR::eVersionNum, 0xFFFF); }, nullptr},
        {"version of 4 bytes", [](CRecordBuilder& b) { b.SetU32(CDR::eVersionNum, 10); },
         "Bad VersionNum field in CContentDescriptionRecord"},
        {"time of 4 bytes", [](CRecordBuilder& b) { b.SetU32(CDR::eLastChangedExistingAppOrSubscriptionTime, 1); },
         "Bad LastChangedExistingAppOrSubscriptionTime field in CContentDescriptionRecord"},
        {"unknown ids", [](CRecordBuilder& b) { b.SetU16(7, 1).SetBytes(1000, "x", 1).SetNamedBytes("abc", "", 0); },
         nullptr},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRecordBuilder record = SampleRecord();
        c.edit(record);
        const std::vector<uint8_t> image = record.Serialize();
        // Each case parses in the stripped-down form, the form the manager uses.
        recordtest::ExpectOutcome([&] { CDR cdr(image, CDR::eStrippedDownRecord); }, c.expected);
    }
}

// Faults deep in the tree surface when the whole record is built, with the
// message of the record that holds the bad field.
TEST(ContentDescriptionRecord, NestedFaultsNameTheirRecord) {
    using A = CAppRecord;
    struct TCase {
        const char* name;
        std::function<void(CRecordBuilder& app, CRecordBuilder& record)> edit;
        const char* expected;
    };
    // Builds a single launch option under key 0 with fields 1 to 6 set; the case's edit runs
    // before it is wrapped.
    auto launchOptions = [](const std::function<void(CRecordBuilder&)>& edit) {
        CRecordBuilder option;
        option.SetText(1, "Play").SetText(2, "game.exe").SetU32(3, 0).SetBool(4, true).SetBool(5, true).SetBool(6, false);
        edit(option);
        return CRecordBuilder().SetRecord(0, option);
    };
    // Builds a single file system under key 0 for app 10, with an empty mount name and not
    // optional.
    auto filesystems = [](const std::function<void(CRecordBuilder&)>& edit) {
        CRecordBuilder fs;
        fs.SetU32(1, 10).SetText(2, "").SetBool(3, false);
        edit(fs);
        return CRecordBuilder().SetRecord(0, fs);
    };
    // Each message names the innermost record class whose field is bad, even though the failure
    // comes from building the whole record.
    const std::vector<TCase> cases = {
        // Fields 1-15 present, 16 missing.
        {"app without BetaVersionId", [](CRecordBuilder& app, CRecordBuilder&) { app.Remove(A::eBetaVersionId); },
         "Missing field in CAppRecord: 49150"},
        {"app without AppId and Name",
         [](CRecordBuilder& app, CRecordBuilder&) { app.Remove(A::eAppId); app.Remove(A::eName); },
         "Missing field in CAppRecord: 114680"},
        {"app name empty", [](CRecordBuilder& app, CRecordBuilder&) { app.SetText(A::eName, ""); },
         "Empty Description in CAppRecord"},
        {"bool of 4 bytes", [](CRecordBuilder& app, CRecordBuilder&) { app.SetU32(A::eIsBandwidthGreedy, 1); },
         "Bad IsBandwidthGreedy field in CAppRecord"},
        {"optional legacy dir empty", [](CRecordBuilder& app, CRecordBuilder&) { app.SetText(A::eLegacyInstallDirName, ""); },
         "Empty LegacyInstallDirName in CAppRecord"},
        {"no versions", [](CRecordBuilder& app, CRecordBuilder&) { app.SetRecord(A::eAppVersionsRecord, CRecordBuilder()); },
         "Empty CAppVersionsRecord"},
        {"no applications",
         [](CRecordBuilder&, CRecordBuilder& record) { record.SetRecord(CDR::eAllAppsRecord, CRecordBuilder()); },
         "Empty CAllAppsRecord"},
        {"no subscriptions",
         [](CRecordBuilder&, CRecordBuilder& record) { record.SetRecord(CDR::eAllSubscriptionsRecord, CRecordBuilder()); },
         "Empty CAllSubscriptionsRecord"},
        {"empty index",
         [](CRecordBuilder&, CRecordBuilder& record) {
             record.SetRecord(CDR::eIndexAppIdToSubscriptionIdsRecord, CRecordBuilder());
         },
         "Empty IndexAppIdToSubscriptionIdsRecord"},
        {"application key not a number",
         [](CRecordBuilder& app, CRecordBuilder& record) {
             // The named field "ten" sits beside app 10, and the applications record rejects any
             // key that is not numeric.
             record.SetRecord(CDR::eAllAppsRecord, CRecordBuilder().SetRecord(10, app).SetNamedBytes("ten", "", 0));
         },
         "Bad field in CAllAppsRecord"},
        {"public key name not a number",
         [](CRecordBuilder&, CRecordBuilder& record) {
             // Public key entries must also be keyed by number, so a named entry fails.
             record.SetRecord(CDR::eAllAppsPublicKeysRecord, CRecordBuilder().SetNamedBytes("k", "30", 3));
         },
         "Bad field in CAllAppsPublicKeysRecord"},
        {"icon name not a number",
         [](CRecordBuilder& app, CRecordBuilder&) {
             app.SetRecord(A::eAppIconsRecord, CRecordBuilder().SetNamedBytes("icon0", "x", 1));
         },
         "Bad field in CAppIconsRecord"},
        {"launch option without AppIconIdx",
         [&](CRecordBuilder& app, CRecordBuilder&) {
             // Fields 1, 2, 4, 5 and 6 remain, and the mask 2+4+16+32+64 gives the 118 in the
             // message.
             app.SetRecord(A::eAppLaunchOptionsRecord, launchOptions([](CRecordBuilder& o) { o.Remove(3); }));
         },
         "Missing field in CAppLaunchOption: 118"},
        {"launch option bool of 2 bytes",
         [&](CRecordBuilder& app, CRecordBuilder&) {
             // The shortcut flag must be a one-field bool, so a 16-bit value is rejected as a bad
             // field.
             app.SetRecord(A::eAppLaunchOptionsRecord, launchOptions([](CRecordBuilder& o) { o.SetU16(5, 1); }));
         },
         "Bad bStartMenuDesktopShortcut field in CAppLaunchOption"},
        {"mount name zero-length",
         [&](CRecordBuilder& app, CRecordBuilder&) {
             // A zero-length field has no terminator, so the text read fails before any empty-name
             // check.
             app.SetRecord(A::eFilesystemsRecord, filesystems([](CRecordBuilder& f) { f.SetBytes(2, nullptr, 0); }));
         },
         "GetFieldDataAsCString() zero-length or not null-terminated"},
        {"mount name unterminated",
         [&](CRecordBuilder& app, CRecordBuilder&) {
             // Three bytes with no trailing zero fail the same terminator check.
             app.SetRecord(A::eFilesystemsRecord, filesystems([](CRecordBuilder& f) { f.SetBytes(2, "bin", 3); }));
         },
         "GetFieldDataAsCString() zero-length or not null-terminated"},
        {"file system without IsOptional",
         [&](CRecordBuilder& app, CRecordBuilder&) {
             app.SetRecord(A::eFilesystemsRecord, filesystems([](CRecordBuilder& f) { f.Remove(3); }));
         },
         "Missing field in CAppFilesystemRecord: 6"},
        {"file system AppId of 2 bytes",
         [&](CRecordBuilder& app, CRecordBuilder&) {
             // The file system's AppId must be 32-bit, so a 16-bit value is rejected.
             app.SetRecord(A::eFilesystemsRecord, filesystems([](CRecordBuilder& f) { f.SetU16(1, 10); }));
         },
         "Bad eAppId field in CAppFilesystemRecord"},
        {"sub-record that is no blob",
         [](CRecordBuilder& app, CRecordBuilder&) { app.SetBytes(A::eAppIconsRecord, "xyz", 3); },
         "CMultiFieldBlob(pSerialized): Invalid ExpectedSizeOfSerializedImage"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // First the application's edits, then the record's over the result.
        CRecordBuilder app = SampleAppBuilder();
        CRecordBuilder unused;
        // The first call edits app, and any record edits go to a throwaway builder.
        c.edit(app, unused);
        CRecordBuilder record = RecordWithApp(app);
        // The second call runs once app is in record and applies the record edits; a case such as
        // the non-numeric application key rebuilds the applications from the edited app.
        c.edit(app, record);
        ExpectRecordFailure(record, CDR::eStrippedDownRecord, c.expected);
    }
}

TEST(ContentDescriptionRecord, FaultsRaiseTheHoldingClassException) {
    CRecordBuilder app = SampleAppBuilder();
    app.Remove(CAppRecord::eBetaVersionId);
    const std::vector<uint8_t> image = RecordWithApp(app).Serialize();
    // A fault inside a nested app raises CAppRecord's exception type even when the content
    // description record is being built.
    EXPECT_THROW(CDR(image, CDR::eStrippedDownRecord), CAppRecord::CValidateFieldsException);
    // Parsed on its own, the same app image throws the same type.
    EXPECT_THROW(CAppRecord record(app.Serialize()), CAppRecord::CValidateFieldsException);

    CRecordBuilder record = SampleRecord();
    record.SetU16(CDR::eVersionNum, 1);
    // A fault in the record's own field raises the record's own exception type.
    EXPECT_THROW(CDR(record.Serialize(), CDR::eStrippedDownRecord), CDR::CValidateFieldsException);
}

TEST(AppVersionInfoRecord, DepotEncryptionKeyIsEmptyOrThirtyTwoCharacters) {
    using V = Varn::CAppVersionInfoRecord;
    const char* const cszBadKey = "Bad field size for DepotEncryptionKey in CAppVersionInfoRecord";
    struct TCase {
        const char* name;
        std::function<void(CRecordBuilder&)> edit;
        const char* expected;
    };
    // The key passes only when it is empty or exactly 32 characters with a terminator; 31, 33, 32
    // unterminated and zero-length all fail with the same message.
    const std::vector<TCase> cases = {
        {"empty", [](CRecordBuilder& b) { b.SetText(V::eDepotEncryptionKey, ""); }, nullptr},
        {"32 characters", [](CRecordBuilder& b) { b.SetText(V::eDepotEncryptionKey, std::string(32, 'a')); }, nullptr},
        {"31 characters", [](CRecordBuilder& b) { b.SetText(V::eDepotEncryptionKey, std::string(31, 'a')); }, cszBadKey},
        {"33 characters", [](CRecordBuilder& b) { b.SetText(V::eDepotEncryptionKey, std::string(33, 'a')); }, cszBadKey},
        {"32 unterminated", [](CRecordBuilder& b) { b.SetBytes(V::eDepotEncryptionKey, std::string(32, 'a').data(), 32); },
         cszBadKey},
        {"zero-length", [](CRecordBuilder& b) { b.SetBytes(V::eDepotEncryptionKey, nullptr, 0); }, cszBadKey},
        {"without IsRebased", [](CRecordBuilder& b) { b.Remove(V::eIsRebased); },
         "Missing field in CAppVersionInfoRecord: 126"},
        {"long roll of 2 bytes", [](CRecordBuilder& b) { b.SetU16(V::eIsLongVersionRoll, 1); },
         "Bad eOptionalIsLongVersionRoll field in CAppVersionInfoRecord"},
        {"launch option id name not a number",
         [](CRecordBuilder& b) { b.SetRecord(V::eLaunchOptionIdsRecord, CRecordBuilder().SetNamedBytes("x", "", 0)); },
         "Bad field in CAppVersionLaunchOptionIdsRecord"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A valid base version record, with launch option id 0, that each case then edits.
        CRecordBuilder version;
        version.SetText(V::eDescription, "v1").SetU32(V::eVersionId, 1).SetBool(V::eIsNotAvailable, false);
        version.SetRecord(V::eLaunchOptionIdsRecord, CRecordBuilder().SetKey(0));
        version.SetText(V::eDepotEncryptionKey, "").SetBool(V::eIsEncryptionKeyAvailable, false).SetBool(V::eIsRebased, false);
        c.edit(version);
        const std::vector<uint8_t> image = version.Serialize();
        recordtest::ExpectOutcome([&] { V record(image); }, c.expected);
    }
}

TEST(SubscriptionRecord, FieldsDiscountsAndQualifiers) {
    using S = Varn::CSubscriptionRecord;
    // A qualifier with a name and a number; removing field 1 leaves only field 2, so the mask in
    // the message is 4.
    auto qualifier = [] { return CRecordBuilder().SetText(1, "Owner").SetU32(2, 7); };
    auto discount = [&](const CRecordBuilder& qualifiers) {
        // The qualifiers sit at field 3, so removing it leaves fields 1 and 2 and the mask in the
        // message is 6.
        return CRecordBuilder().SetText(1, "Bundle").SetU32(2, 500).SetRecord(3, qualifiers);
    };
    struct TCase {
        const char* name;
        std::function<void(CRecordBuilder&)> edit;
        const char* expected;
    };
    // An empty discounts record is valid, but a discount with an empty qualifiers record is not; a
    // rate limit needs field 2 as well as field 1.
    const std::vector<TCase> cases = {
        {"no discounts", [](CRecordBuilder& s) { s.SetRecord(S::eAllDiscountsRecord, CRecordBuilder()); }, nullptr},
        {"discount with qualifier",
         [&](CRecordBuilder& s) {
             s.SetRecord(S::eAllDiscountsRecord, CRecordBuilder().SetRecord(1, discount(CRecordBuilder().SetRecord(1, qualifier()))));
         },
         nullptr},
        {"discount without qualifiers",
         [&](CRecordBuilder& s) { s.SetRecord(S::eAllDiscountsRecord, CRecordBuilder().SetRecord(1, discount(CRecordBuilder()))); },
         "Empty CAllDiscountQualifiersRecord"},
        {"discount missing its qualifiers field",
         [&](CRecordBuilder& s) {
             CRecordBuilder d = discount(CRecordBuilder());
             d.Remove(3);
             s.SetRecord(S::eAllDiscountsRecord, CRecordBuilder().SetRecord(1, d));
         },
         "Missing field in CDiscountRecord: 6"},
        {"qualifier without name",
         [&](CRecordBuilder& s) {
             CRecordBuilder q = qualifier();
             q.Remove(1);
             s.SetRecord(S::eAllDiscountsRecord, CRecordBuilder().SetRecord(1, discount(CRecordBuilder().SetRecord(1, q))));
         },
         "Missing field in CDiscountQualifierRecord: 4"},
        {"rate limit without period", [](CRecordBuilder& s) { s.SetRecord(S::eOptionalRateLimitRecord, CRecordBuilder().SetU32(1, 5)); },
         "Missing field in CRateLimitRecord: 2"},
        {"without launch option index", [](CRecordBuilder& s) { s.Remove(S::eOnSubscribeRunLaunchOptionIdx); },
         "Missing field in CSubscriptionRecord: 222"},
        {"billing type of 4 bytes", [](CRecordBuilder& s) { s.SetU32(S::eBillingType, 1); },
         "Bad eBillingType field CSubscriptionRecord"},
        {"unknown billing type is only named in dumps", [](CRecordBuilder& s) { s.SetU16(S::eBillingType, 9); }, nullptr},
        {"game code text empty", [](CRecordBuilder& s) { s.SetText(S::eGameCodeDesc, ""); },
         "Empty GameCodeDesc in CSubscriptionRecord"},
        {"extended info of any named fields",
         [](CRecordBuilder& s) { s.SetRecord(S::eExtendedInfoRecord, CRecordBuilder().SetNamedBytes("Region", "EU", 3)); },
         nullptr},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRecordBuilder subscription;
        // A valid base subscription of billing type gift that each case edits; the
        // run-on-subscribe app and launch option index are both required.
        subscription.SetU32(S::eSubscriptionId, 1).SetText(S::eName, "Sub").SetU16(S::eBillingType, S::eGift);
        subscription.SetU32(S::eCostInCents, 999).SetRecord(S::eSubscriptionAppIdsRecord, CRecordBuilder().SetKey(10));
        subscription.SetU32(S::eOnSubscribeRunAppId, 10).SetU32(S::eOnSubscribeRunLaunchOptionIdx, 0);
        c.edit(subscription);
        const std::vector<uint8_t> image = subscription.Serialize();
        recordtest::ExpectOutcome([&] { S record(image); }, c.expected);
    }
}

TEST(SubscriptionRecord, DumpNamesTheBillingType) {
    using S = Varn::CSubscriptionRecord;
    CRecordBuilder subscription;
    subscription.SetU32(S::eSubscriptionId, 1).SetText(S::eName, "Sub").SetU16(S::eBillingType, S::eGuestPass);
    subscription.SetU32(S::eCostInCents, 0).SetRecord(S::eSubscriptionAppIdsRecord, CRecordBuilder().SetKey(10));
    subscription.SetU32(S::eOnSubscribeRunAppId, 10).SetU32(S::eOnSubscribeRunLaunchOptionIdx, 0);
    S record(subscription.Serialize());
    std::ostringstream dump;
    // With a stream, ValidateFields also writes a dump; the 1 sets the indent, so top-level lines
    // start with two spaces and nested entries with four.
    record.ValidateFields(&dump, 1);
    EXPECT_NE(dump.str().find("  BillingType: GuestPass\n"), std::string::npos) << dump.str();
    EXPECT_NE(dump.str().find("  SubscriptionAppIdsRecord:\n    10: present\n"), std::string::npos) << dump.str();

    subscription.SetU16(S::eBillingType, 8);
    // Billing type 8 passes the constructor's checks.
    S unnamed(subscription.Serialize());
    // Validating while dumping rejects type 8 even though the record was built without error.
    ExpectThrowWithMessage<S::CValidateFieldsException>([&] { unnamed.ValidateFields(&dump, 0); }, "Bad BillingType value");
    EXPECT_STREQ(Varn::GetBillingTypeName(7), "AutoGrant");
}

TEST(ContentDescriptionRecord, CompressedSubRecordsAreRead) {
    std::vector<uint8_t> appImage = SampleAppBuilder().Serialize();
    CMultiFieldBlob compressor(CMultiFieldBlob::eMakeCopyOfSerializedBlob, appImage.data(), uint32_t(appImage.size()));
    // Turning on automatic compression at level 9 makes the serialized copy below a compressed
    // image.
    compressor.SetAutoZLibCompression(9);
    std::vector<uint8_t> compressed = compressor.GetSerializedImageCopy();
    // Confirms the image really was compressed and shrank, so the record read below is fed a
    // compressed sub-record.
    ASSERT_EQ(compressed.at(1), 'C');
    ASSERT_LT(compressed.size(), appImage.size());

    // App 10 is replaced by its compressed image; reading its file systems proves the nested
    // record was expanded.
    CDR record(SampleRecord().SetRecord(CDR::eAllAppsRecord, CRecordBuilder().SetRecord(10, compressed)).Serialize(),
               CDR::eStrippedDownRecord);
    EXPECT_EQ(record.GetAppRecord(10).GetFilesystems().size(), 2u);
}

TEST(ContentDescriptionRecord, DamagedImagesFailWithBlobExceptionsOnly) {
    std::vector<Varn::TAppDescription> apps = recordtest::SampleApps();
    // Keeping one application keeps the image small, because damage runs one parse per prefix plus
    // three per byte.
    apps.resize(1);
    const std::vector<uint8_t> image = Varn::MakeContentDescriptionRecordBuilder(apps).Serialize();
    recordtest::ForEachDamagedImage(image, [](const std::vector<uint8_t>& bytes) {
        recordtest::ExpectBlobExceptionOrSuccess(
            [&] {
                CDR record(bytes, CDR::eStrippedDownRecord);
                // Each app's nested records, versions and public key are read too, so damage deep
                // in the tree is reached as well as at the top.
                for (uint32_t uAppId : record.GetAppIds()) {
                    CAppRecord app = record.GetAppRecord(uAppId);
                    app.GetFilesystems();
                    app.GetDepotEncryptionKey(app.GetCurrentVersionId());
                    record.GetAppPublicKeyText(uAppId);
                }
            },
            "content description record");
    });
}

}  // namespace
