/*
 * Tests the content description manager against a scripted fake server and a blob-backed registry
 * kept in a temporary directory. CFakeServer hands out queued replies in order through the fetch
 * callback and logs every digest the manager sends. Each test therefore queues replies first, then
 * drives the manager and checks what was asked for. The cases cover the first fetch, persistence
 * across a second manager on the same registry file, rejection of invalid replies, a damaged
 * stored value, and the online-state callbacks driven by the reply flags.
 */
#include "records/CContentDescriptionManager.h"

#include <gtest/gtest.h>

#include "blob/CBlobRegistry.h"
#include "records/CRecordBuilder.h"
#include "support/TestSupport.h"
#include "RecordTestSupport.h"

namespace {

using Varn::CContentDescriptionManager;
using Varn::TContentDescriptionReply;
using Varn::TSha1Digest;
using Manager = CContentDescriptionManager;

// Serializes the three sample applications as a stripped-down record (bFull false) stamped with
// uTime, so RecordImage(1) and RecordImage(2) differ only in their last-changed time.
std::vector<uint8_t> RecordImage(uint64_t uTime) {
    return Varn::MakeContentDescriptionRecordBuilder(recordtest::SampleApps(), false, uTime).Serialize();
}

// A scripted config server: answers each request with the next reply and
// remembers the digests it was sent.
struct CFakeServer {
    // Consumed from the front, so replies come back in the order they were queued.
    std::vector<TContentDescriptionReply> replies;
    // Every digest the manager sent, in call order, including requests whose reply was missing.
    std::vector<TSha1Digest> digests;

    Manager::FetchFunction Fetch() {
        return [this](const TSha1Digest& digest) {
            digests.push_back(digest);
            // A request with nothing queued throws instead of inventing a reply, so an unexpected
            // extra fetch makes the test fail.
            if (replies.empty()) throw common::CRuntimeError("no reply scripted", common::cStaticText);
            TContentDescriptionReply reply = replies.front();
            replies.erase(replies.begin());
            return reply;
        };
    }
    void SendRecord(std::vector<uint8_t> record) {
        TContentDescriptionReply reply;
        reply.bNewRecord = true;
        reply.record = std::move(record);
        replies.push_back(reply);
    }
    // A default-constructed reply, without bNewRecord set, plays the server saying the held record
    // is unchanged.
    void SendUnchanged() { replies.push_back(TContentDescriptionReply()); }
};

class ContentDescriptionManager : public ::testing::Test {
protected:
    std::shared_ptr<common::IRegistry> OpenRegistry() {
        // Each call opens a new registry object on the same file in the temp dir, so a later open
        // sees what an earlier manager wrote.
        return std::make_shared<common::CBlobRegistry>(m_Dir / "ClientRegistry.blob", false, 1000);
    }
    korvotest::CTempDir m_Dir;
    CFakeServer m_Server;
};

TEST_F(ContentDescriptionManager, DigestIsSha1OfTheBytes) {
    const std::vector<uint8_t> abc{'a', 'b', 'c'};
    const TSha1Digest expected{0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                               0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(Manager::ComputeDigest(abc), expected);
}

TEST_F(ContentDescriptionManager, FetchesOnFirstUseKeepsAndPersistsTheRecord) {
    const std::vector<uint8_t> first = RecordImage(1);
    m_Server.SendRecord(first);
    m_Server.SendUnchanged();
    {
        Manager manager(m_Server.Fetch(), OpenRegistry());
        // The registry file is fresh, so nothing is held until the first request.
        EXPECT_FALSE(manager.HasRecord());
        // GetRecord finds nothing held and makes the first request; the digest it sends is checked
        // after the block.
        EXPECT_EQ(manager.GetRecord()->GetAppIds(), (std::vector<uint32_t>{10, 11, 20}));
        EXPECT_EQ(manager.GetDigest(), Manager::ComputeDigest(first));
        EXPECT_EQ(manager.GetAppPublicKeyText(11), "30819d300e");  // held: no new request
        // Refresh reports false for an unchanged reply and keeps the held bytes.
        EXPECT_FALSE(manager.Refresh());                           // server: unchanged
        EXPECT_EQ(manager.GetRecordBytes(), first);
    }
    // Only GetRecord and Refresh asked the server; the public key lookup used the record already
    // held.
    ASSERT_EQ(m_Server.digests.size(), 2u);
    EXPECT_EQ(m_Server.digests[0], TSha1Digest{});  // nothing held yet
    EXPECT_EQ(m_Server.digests[1], Manager::ComputeDigest(first));

    // A new process starts from the stored record and sends its digest.
    const std::vector<uint8_t> second = RecordImage(2);
    m_Server.SendRecord(second);
    // This manager opens the file the first one persisted, so it holds a record before making any
    // request.
    Manager restarted(m_Server.Fetch(), OpenRegistry());
    EXPECT_TRUE(restarted.HasRecord());
    EXPECT_EQ(restarted.GetDigest(), Manager::ComputeDigest(first));
    // Refresh sends the stored record's digest and gets a new record back, so it returns true.
    EXPECT_TRUE(restarted.Refresh());
    EXPECT_EQ(m_Server.digests.back(), Manager::ComputeDigest(first));
    EXPECT_EQ(restarted.GetRecord()->GetLastChangedExistingAppOrSubscriptionTime(), 2u);
    // The new record has replaced the stored value as well as the held one.
    EXPECT_EQ(OpenRegistry()->ReadBinaryValue("", Manager::cszRegistryValueName), second);
}

TEST_F(ContentDescriptionManager, InvalidRecordIsNeverUsedOrStored) {
    const std::vector<uint8_t> good = RecordImage(1);
    m_Server.SendRecord(good);
    Manager manager(m_Server.Fetch(), OpenRegistry());
    // This first fetch gives the manager a good record to keep while the bad replies below arrive.
    manager.Refresh();

    Varn::CRecordBuilder stale = Varn::MakeContentDescriptionRecordBuilder(recordtest::SampleApps());
    stale.SetU16(Varn::CContentDescriptionRecord::eVersionNum, 9);
    m_Server.SendRecord(stale.Serialize());
    // A full-form image, rejected because the manager reads replies as stripped-down records.
    m_Server.SendRecord(Varn::MakeContentDescriptionRecordBuilder(recordtest::SampleApps(), true).Serialize());
    m_Server.SendRecord({1, 2, 3});
    // Each Refresh consumes one queued reply, so the three checks meet the version-9, full-form
    // and three-byte replies in that order.
    recordtest::ExpectThrowWithMessage<Varn::CContentDescriptionRecord::CValidateFieldsException>(
        [&] { manager.Refresh(); }, "ContentDescriptionRecord is version 9 but required to be 10");
    recordtest::ExpectThrowWithMessage<Varn::CContentDescriptionRecord::CValidateFieldsException>(
        [&] { manager.Refresh(); }, "Excess field in StrippedDown CContentDescriptionRecord");
    EXPECT_THROW(manager.Refresh(), common::CMultiFieldBlob::CInvalidSerializedBlobException);

    // After three failed refreshes, the held bytes, digest and stored value all still belong to
    // the good record.
    EXPECT_EQ(manager.GetRecordBytes(), good);
    EXPECT_EQ(manager.GetDigest(), Manager::ComputeDigest(good));
    EXPECT_EQ(OpenRegistry()->ReadBinaryValue("", Manager::cszRegistryValueName), good);
}

TEST_F(ContentDescriptionManager, DamagedStoredRecordCountsAsNone) {
    const std::vector<uint8_t> junk{1, 'P', 0x0A, 0, 0, 0, 0, 0, 0, 0};  // an empty blob: no fields
    // Written before the manager opens the registry, so the constructor reads this value as its
    // stored record.
    OpenRegistry()->SetBinaryValue("", Manager::cszRegistryValueName, junk.data(), uint32_t(junk.size()));
    m_Server.SendRecord(RecordImage(3));
    Manager manager(m_Server.Fetch(), OpenRegistry());
    EXPECT_FALSE(manager.HasRecord());
    EXPECT_EQ(manager.GetRecord()->GetLastChangedExistingAppOrSubscriptionTime(), 3u);
    // The damaged value is treated as absent, so the first request carries the empty default
    // digest.
    EXPECT_EQ(m_Server.digests.at(0), TSha1Digest{});
}

TEST_F(ContentDescriptionManager, OfflineStateAndReplyFlags) {
    uint32_t uState = 1;
    std::vector<uint32_t> states;
    auto getState = [&] { return uState; };
    // Logs each state value the manager sets, so a test can see both the values and how many were
    // set.
    auto setState = [&](uint32_t u) { states.push_back(u); };
    // No registry is passed, so nothing is loaded or persisted; the two callbacks read and record
    // the state.
    Manager manager(m_Server.Fetch(), nullptr, getState, setState);

    // Forced offline: no request at all.
    EXPECT_THROW(manager.GetRecord(), Varn::CMustBeOnlineException);
    EXPECT_THROW(manager.Refresh(), Varn::CMustBeOnlineException);
    EXPECT_TRUE(m_Server.digests.empty());

    uState = 2;  // any other state may ask
    // An unchanged reply while nothing is held leaves GetRecord with no record, so it throws.
    m_Server.SendUnchanged();  // "unchanged" while nothing is held
    EXPECT_THROW(manager.GetRecord(), common::CRuntimeError);

    struct TCase {
        bool bFlag1, bFlag2;
        std::vector<uint32_t> expected;
    };
    // A set bFlag1 sets state 2 whether or not bFlag2 is set; bFlag2 alone sets 3; with neither
    // flag, no state is set.
    const std::vector<TCase> cases = {{true, false, {2}}, {false, true, {3}}, {true, true, {2}}, {false, false, {}}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bFlag1 << c.bFlag2);
        m_Server.SendRecord(RecordImage(4));
        m_Server.replies.back().bFlag1 = c.bFlag1;
        m_Server.replies.back().bFlag2 = c.bFlag2;
        // Cleared per case so each expectation sees only the states set by its own Refresh.
        states.clear();
        manager.Refresh();
        EXPECT_EQ(states, c.expected);
    }
}

}  // namespace
