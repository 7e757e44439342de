// Cell selection: when a selection is due, which query finds the candidates,
// the probes' stop rules, and what is stored.
#include <gtest/gtest.h>

#include "CsdsTestSupport.h"
#include "blob/CBlobRegistry.h"
#include "discovery/CellSelection.h"
#include "net/SocketOps.h"
#include "time/CTime.h"
#include "time/CUnpackedTime.h"

namespace {

using namespace csdstest;

// One day in microseconds, for the stored ages below.
constexpr int64_t ci64DayUs = BSL::CTime::ciMicrosecondsPerDay;

// The cell-id state is reset before and after each test, so an answer held in memory cannot carry
// over between tests.
class CellSelectionTest : public discoverytest::CDiscoveryTest {
protected:
    void SetUp() override {
        CDiscoveryTest::SetUp();
        Varn::ResetCellIdState();
    }
    void TearDown() override {
        Varn::ResetCellIdState();
        CDiscoveryTest::TearDown();
    }
    // Writes the cell id with a last-update time i64AgeUs in the past.
    void Store(uint32_t uCellId, int64_t i64AgeUs) {
        m_pRegistry->SetNumberValue("", "CellId", uCellId);
        m_pRegistry->SetStringValue("", "TimeLastUpdatedCellId", (BSL::CTime::Now() - i64AgeUs).ToString());
    }
    // Positive when the stored time lies in the past.
    int64_t StoredAgeUs() {
        std::string text = m_pRegistry->GetStringValue("", "TimeLastUpdatedCellId");
        return BSL::CTime::Now() - BSL::CTime(BSL::CUnpackedTime::FromString(text));
    }
};

TEST_F(CellSelectionTest, RecentCellIdIsUsedWithoutTraffic) {
    // The reply lists no candidates, so any query at all would find nothing; the test expects none
    // to be made.
    CScriptedCSDS csds(Reply(BE16(0)));
    SetCSDSCache({csds.Endpoint()});
    Store(7, 3 * ci64DayUs);
    EXPECT_EQ(Varn::GetCellId(Varn::ci64CellIdMaxAgeUs, nullptr), 7u);
    EXPECT_EQ(csds.Connections(), 0);
}

TEST_F(CellSelectionTest, DueSelectionAsksTheRightQueryAndStoresTheAnswer) {
    struct CCase {
        const char* name;
        uint32_t uStoredCell;
        int64_t i64AgeUs;
        std::string expectedRequest;
    };
    // Cell 0 stored two days ago is due, although a three-day-old cell 7 was not. Cell 7 at eight
    // days is due, and its request names cell 7.
    const std::vector<CCase> cases = {
        {"cell 0 two days old: query 3", 0, 2 * ci64DayUs, BE32(1) + "\x03"},
        {"cell 7 eight days old: form A, 40 of cell 7", 7, 8 * ci64DayUs,
         BE32(21) + std::string(11, '\0') + BE16(40) + BE32(7) + BE32(0xFFFFFFFF)},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, otherwise the previous case's answer held in memory would be
        // returned without a query.
        Varn::ResetCellIdState();
        // This probe target answers with cell 42.
        CScriptedCellServer cellServer(42);
        common::CIPAddrPort e = cellServer.Endpoint();
        // Both queries' replies decode to the one candidate.
        std::string body = c.uStoredCell == 0 ? BE16(1) + Endpoint6(e) : BE16(1) + Entry(1, e, e);
        CScriptedCSDS csds(Reply(body));
        SetCSDSCache({csds.Endpoint()});
        Store(c.uStoredCell, c.i64AgeUs);
        EXPECT_EQ(Varn::GetCellId(Varn::ci64CellIdMaxAgeUs, nullptr), 42u);
        // Exactly one request is sent, in the form the case expects.
        EXPECT_EQ(csds.Requests(), std::vector<std::string>{c.expectedRequest});
        EXPECT_EQ(m_pRegistry->ReadNumberValue("", "CellId"), 42u);
        // Backdated by 0-1439 whole minutes.
        int64_t age = StoredAgeUs();
        // The stored time is backdated by up to 1439 minutes, and 2 seconds of slack on each side
        // cover the run time.
        EXPECT_GE(age, -2 * BSL::CTime::ciMicrosecondsPerSecond);
        EXPECT_LT(age, 1440 * 60 * BSL::CTime::ciMicrosecondsPerSecond + 2 * BSL::CTime::ciMicrosecondsPerSecond);
        // Held in memory: the next call asks nobody.
        EXPECT_EQ(Varn::GetCellId(Varn::ci64CellIdMaxAgeUs, nullptr), 42u);
        // The second call made no new connection.
        EXPECT_EQ(csds.Connections(), 1);
    }
}

TEST_F(CellSelectionTest, NoReachableCandidateStoresCellZero) {
    common::CIPAddrPort refusing = discoverytest::RefusingEndpoint();
    // Both candidates refuse the connection, so cell 0 is stored as the answer.
    CScriptedCSDS csds(Reply(BE16(2) + Endpoint6(refusing) + Endpoint6(refusing)));
    SetCSDSCache({csds.Endpoint()});
    EXPECT_EQ(Varn::GetCellId(Varn::ci64CellIdMaxAgeUs, nullptr), 0u);
    EXPECT_EQ(m_pRegistry->ReadNumberValue("", "CellId"), 0u);
}

TEST_F(CellSelectionTest, CandidateQueryFailureWritesNothing) {
    // The directory lists no servers, so the candidate query fails and neither value is written.
    discoverytest::CScriptedDirectory directory(discoverytest::DirectoryReply({}));
    UseDirectoryServers({directory.Endpoint()});
    EXPECT_THROW(Varn::GetCellId(Varn::ci64CellIdMaxAgeUs, nullptr), common::CRuntimeError);
    EXPECT_FALSE(m_pRegistry->ValueExists("", "CellId"));
    EXPECT_FALSE(m_pRegistry->ValueExists("", "TimeLastUpdatedCellId"));
}

TEST_F(CellSelectionTest, ProbesPickTheServerThatConnects) {
    CUnreachableServer slow1, slow2;
    CScriptedCellServer fast(1);
    common::CIPAddrPort refusing = discoverytest::RefusingEndpoint();
    common::CIPAddrPort best;
    int64_t i64BestUs = -1;
    // Refused and still-pending connects are passed over, and the server that connects is chosen.
    ASSERT_TRUE(Varn::FindFastestServer({slow1.Endpoint(), refusing, fast.Endpoint(), slow2.Endpoint()}, &best,
                                        &i64BestUs, nullptr));
    EXPECT_EQ(best, fast.Endpoint());
    EXPECT_GE(i64BestUs, 0);

    // Only pending connects: each is given up after half a second, and then
    // nothing is left to wait for.
    EXPECT_FALSE(Varn::FindFastestServer({slow1.Endpoint(), slow2.Endpoint()}, &best, &i64BestUs, nullptr));
}

}  // namespace
