// The ticket cache: refills from a scripted content-server directory, their
// spacing on an injected clock, dropping, persistence and the
// per-application lock shared between processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../discovery/CsdsTestSupport.h"
#include "blob/ClientRegistry.h"
#include "config/MachinePassphrase.h"
#include "config/OfflineState.h"
#include "SessionTestSupport.h"
#include "session/ContentServerExceptions.h"
#include "discovery/CellSelection.h"
#include "platform/NamedLock.h"
#include "support/TestSupport.h"
#include "time/CTime.h"

using Varn::CClientContentTicket;
using Varn::CTicketCache;
using namespace sessiontest;

namespace {

// The application and version appear in the refill failure text "No CS online with App 10 Ver 4".
constexpr uint32_t cuApp = 10;
constexpr uint32_t cuVersion = 4;
// Times on the injected clock are in microseconds, so this is one second.
constexpr int64_t ci64Second = 1000000;

class TicketCacheTest : public CSessionTest {
protected:
    void SetUp() override {
        CSessionTest::SetUp();
        // Reinstalls the seal captured in m_DefaultCipher, so a test that sets its own cipher
        // cannot pass it on to the next test.
        Varn::SetTicketStoreCipher(m_DefaultCipher);
        // A known cell, recently chosen: the refill asks no one for it.
        Varn::ResetCellIdState();
        // Cell 7 is the one that reappears in the directory request below.
        m_pRegistry->SetNumberValue("", Varn::cszCellIdValue, 7);
        m_pRegistry->SetStringValue("", Varn::cszTimeLastUpdatedCellIdValue, BSL::CTime::Now().ToString());
    }
    // Shared state is reset before the base fixture tears down, mirroring SetUp in reverse.
    void TearDown() override {
        Varn::ResetCellIdState();
        Varn::SetTicketStoreCipher(m_DefaultCipher);
        CSessionTest::TearDown();
    }
    // The machine-passphrase seal every test starts with.
    const Varn::CTicketStoreCipher m_DefaultCipher = Varn::SetTicketStoreCipher({});
    // The failure of GetContentTicket: its message, or "" when it succeeded.
    static std::string Failure(CTicketCache& cache) {
        try {
            cache.GetContentTicket(cuApp, cuVersion);
            return "";
        } catch (const Varn::CNoContentServerAvailableException& e) {
            return e.what();
        }
    }
    static CClientContentTicket Ticket(uint8_t uOctet, int64_t i64ValidUntilUs = ci64TestNowUs + 100 * ci64Second) {
        return CClientContentTicket(cuApp, uOctet, common::CIPAddrPort::FromOctets(10, 0, 0, uOctet, 27030),
                                    common::CIPAddrPort(), ci64TestNowUs, i64ValidUntilUs);
    }
};

TEST_F(TicketCacheTest, AnEmptyRefillThrowsAndTheNextOneWaits) {
    // The directory answers with an empty server list, so every refill fails.
    csdstest::CScriptedCSDS csds(csdstest::Reply(""));
    csdstest::SetCSDSCache({csds.Endpoint()});
    auto pCache = Login();

    EXPECT_EQ(Failure(*pCache), "No CS online with App 10 Ver 4");
    EXPECT_EQ(csds.Connections(), 1);
    // 29 s after the failure the refill is still held back. The directory is not asked again, and
    // the caller gets the general message instead.
    m_i64NowUs += 29 * ci64Second;
    EXPECT_EQ(Failure(*pCache), "No Korvo Content Servers are available");
    EXPECT_EQ(csds.Connections(), 1);

    // With r = 7 the n-th attempt waits 37 * n seconds, at most 370.
    std::vector<int64_t> spacing;
    // Each round reads the back-off, moves the clock to its earliest refill time, and fails once
    // more.
    for (int i = 0; i < 12; ++i) {
        CTicketCache::CBackOff backOff;
        ASSERT_TRUE(pCache->GetBackOff(cuApp, cuVersion, &backOff));
        // Spacing is measured from the previous failure. That failure was 29 s before now in round
        // 0 and exactly at now afterwards, since the clock was set to the earliest time. For
        // example, round 0 gives (t0 + 37 s) − t0 = 37.
        spacing.push_back((backOff.m_i64EarliestRefillUs - (m_i64NowUs - (i == 0 ? 29 : 0) * ci64Second)) / ci64Second);
        m_i64NowUs = backOff.m_i64EarliestRefillUs;
        EXPECT_EQ(Failure(*pCache), "No CS online with App 10 Ver 4");
    }
    // Twelve further refills plus the first makes 13 directory connections.
    EXPECT_EQ(spacing, (std::vector<int64_t>{37, 74, 111, 148, 185, 222, 259, 296, 333, 370, 370, 370}));
    EXPECT_EQ(csds.Connections(), 13);

    // More than 300 s after the earliest time the count starts again.
    CTicketCache::CBackOff backOff;
    ASSERT_TRUE(pCache->GetBackOff(cuApp, cuVersion, &backOff));
    // Waiting 301 s beyond the earliest time resets the count, so the next failure is attempt 1
    // with a 37 s wait.
    m_i64NowUs = backOff.m_i64EarliestRefillUs + 301 * ci64Second;
    EXPECT_EQ(Failure(*pCache), "No CS online with App 10 Ver 4");
    ASSERT_TRUE(pCache->GetBackOff(cuApp, cuVersion, &backOff));
    EXPECT_EQ(backOff.m_uAttempts, 1u);
    EXPECT_EQ(backOff.m_i64EarliestRefillUs - m_i64NowUs, 37 * ci64Second);
}

TEST_F(TicketCacheTest, RefillAsksTheDirectoryAndPutsPreferredServersFirst) {
    const common::CIPAddrPort none;
    auto server = [](uint8_t u) { return common::CIPAddrPort::FromOctets(10, 0, 0, u, 27030); };
    csdstest::CScriptedCSDS csds(csdstest::Reply(csdstest::BE16(3) + csdstest::Entry(10, none, server(1)) +
                                                 csdstest::Entry(20, none, server(2)) +
                                                 csdstest::Entry(30, none, server(3))));
    csdstest::SetCSDSCache({csds.Endpoint()});
    // Preferred ids 30 then 10 go first. Server 20, specified for application 10, comes after
    // them, giving the order 30, 10, 20.
    WriteConfig("PreferredContentServerIDs=\"30 10\"\nSpecifiedContentServerIdForAppId10=20\n");
    auto pCache = Login();

    const CClientContentTicket first = pCache->GetContentTicket(cuApp, cuVersion);
    EXPECT_TRUE(first.NamesServer(server(3)));
    const std::vector<CClientContentTicket> list = pCache->GetContentTickets(cuApp);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].GetContentServerId(), 10u);
    EXPECT_EQ(list[2].GetContentServerId(), 20u);
    // Validity is counted from the injected clock plus the fixed ticket lifetime.
    EXPECT_EQ(list[0].GetValidUntilUs(), m_i64NowUs + Varn::ci64ContentTicketLifetimeUs);
    // Form B for 30 servers of cell 7, naming server 20.
    EXPECT_EQ(csds.Requests().at(0), csdstest::BE32(25) + std::string("\0\0\1", 3) + csdstest::BE32(cuApp) +
                                         csdstest::BE32(cuVersion) + csdstest::BE16(30) + csdstest::BE32(7) +
                                         csdstest::BE32(0xFFFFFFFF) + csdstest::BE32(20));
}

TEST_F(TicketCacheTest, DroppingAndExpiry) {
    auto pCache = Login();
    // Dropping from an empty list changes nothing and records no back-off.
    pCache->DropContentTicket(cuApp, nullptr);  // nothing there: nothing changes
    EXPECT_TRUE(pCache->GetContentTickets(cuApp).empty());
    EXPECT_FALSE(pCache->GetBackOff(cuApp, cuVersion, nullptr));

    // Ticket 1 expires exactly at now, so it counts as expired and is discarded on the next
    // hand-out.
    pCache->SetContentTickets(cuApp, {Ticket(1, m_i64NowUs), Ticket(2), Ticket(3), Ticket(4)});
    // The first has just expired: it goes, and the second is handed out.
    EXPECT_TRUE(pCache->GetContentTicket(cuApp, cuVersion).NamesServer(Ticket(2).GetClientContentIPAddrPort()));
    const common::CIPAddrPort third = Ticket(3).GetClientContentIPAddrPort();
    // Dropping by address removes ticket 3. A second drop of the same address finds nothing and
    // throws.
    pCache->DropContentTicket(cuApp, &third);
    EXPECT_EQ(korvotest::MessageOf([&] { pCache->DropContentTicket(cuApp, &third); }), "Cannot find content ticket");
    // A null address drops the front entry, here ticket 2. Tickets 1, 3 and 2 are now gone, which
    // leaves only ticket 4.
    pCache->DropContentTicket(cuApp, nullptr);
    const std::vector<CClientContentTicket> left = pCache->GetContentTickets(cuApp);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].GetContentServerId(), 4u);
}

TEST_F(TicketCacheTest, ListsPersistSealedAndAnUnreadableListIsDroppedAndRefilled) {
    // A stand-in seal: hex text behind a tag that only this "machine" writes.
    Varn::SetTicketStoreCipher(
        {[](const std::vector<uint8_t>& plain) {
             // Each byte becomes two upper-case hex digits behind the tag.
             std::string text = "M1:";
             for (uint8_t u : plain) text += "0123456789ABCDEF"[u >> 4], text += "0123456789ABCDEF"[u & 15];
             return text;
         },
         [](const std::string& text) {
             // Text without the tag is refused with the error that makes the stored list count as
             // unreadable.
             if (text.rfind("M1:", 0) != 0) throw common::CRuntimeError("Invalid Ciphertext or Key", common::cStaticText);
             std::vector<uint8_t> plain;
             // Pairs of digits are read from just after the three-character tag.
             for (size_t i = 3; i + 1 < text.size(); i += 2) plain.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
             return plain;
         }});
    auto pCache = Login();
    {
        auto pLock = pCache->LockApplication(cuApp);
        pCache->SetContentTickets(cuApp, {Ticket(1), Ticket(2)});
    }  // written as the lock goes
    // The list is stored per user, under a value named after the application id.
    const std::string keyPath = "_Users\\user\\ContentTickets";
    ASSERT_TRUE(m_pRegistry->ValueExists(keyPath, "10"));
    EXPECT_EQ(m_pRegistry->GetStringValue(keyPath, "10").substr(0, 3), "M1:");

    // A fresh cache for the same user loads the sealed list back from the registry.
    auto pLater = Login();  // a new run of the same user
    const std::vector<CClientContentTicket> loaded = pLater->GetContentTickets(cuApp);
    ASSERT_EQ(loaded.size(), 2u);
    // Comparing serialized forms checks that every field survives the round trip, not just the
    // address.
    EXPECT_EQ(loaded[1].Serialize(), Ticket(2).Serialize());

    // Sealed on another machine: reported, deleted, and refilled.
    m_pRegistry->SetStringValue(keyPath, "10", "M2:whatever");
    // After the drop, the refill comes from this configured address on port 27030, without asking
    // a directory.
    WriteConfig("SdkContentServerAdrs=10.0.0.9\n");
    const std::string log = m_Dir / "assert.log";
    // Reported checks go to this file, so the drop message can be looked for afterwards.
    korvotest::SetEnv("KORVO_ASSERT_LOG", log.c_str());
    auto pElsewhere = Login();
    EXPECT_TRUE(pElsewhere->GetContentTicket(cuApp, cuVersion).NamesServer(common::CIPAddrPort::FromOctets(10, 0, 0, 9, 27030)));
    korvotest::UnsetEnv("KORVO_ASSERT_LOG");
    EXPECT_NE(korvotest::ReadFile(log).find("stored content tickets unreadable, dropped"), std::string::npos);
    EXPECT_FALSE(m_pRegistry->ValueExists(keyPath, "10"));  // the refilled list is written with the next release
}

// The three machine properties of a simulated machine.
class CFakeMachine : public common::IMachinePropertySource {
public:
    // Only the machine id varies between fake machines; the installation id and user value stay
    // fixed.
    explicit CFakeMachine(std::string id) : m_Id(std::move(id)) {}
    std::string MachineId() override { return m_Id; }
    std::string InstallationId() override { return "install-1"; }
    std::string UserValue() override { return ""; }

private:
    std::string m_Id;
};

TEST_F(TicketCacheTest, TicketsSealedOnOneMachineAreDroppedAndRefilledOnAnother) {
    // The previous property source is kept so it can be put back at the end.
    auto pPrevious = common::SetMachinePropertySource(std::make_shared<CFakeMachine>("machine-A"));
    {
        // Leaving this scope releases the lock, which writes the list.
        auto pCache = Login();
        auto pLock = pCache->LockApplication(cuApp);
        pCache->SetContentTickets(cuApp, {Ticket(1), Ticket(2)});
    }
    const std::string keyPath = "_Users\\user\\ContentTickets";
    ASSERT_TRUE(m_pRegistry->ValueExists(keyPath, "10"));
    const std::string sealed = m_pRegistry->GetStringValue(keyPath, "10");
    EXPECT_EQ(sealed.find_first_not_of("0123456789ABCDEF"), std::string::npos);  // upper-case hex cipher text
    EXPECT_EQ(Login()->GetContentTickets(cuApp).size(), 2u);                      // same machine: read back

    // Only the machine id changes, and that alone leaves the stored list unreadable.
    common::SetMachinePropertySource(std::make_shared<CFakeMachine>("machine-B"));
    WriteConfig("SdkContentServerAdrs=10.0.0.9\n");
    auto pElsewhere = Login();
    EXPECT_TRUE(pElsewhere->GetContentTicket(cuApp, cuVersion).NamesServer(common::CIPAddrPort::FromOctets(10, 0, 0, 9, 27030)));
    EXPECT_FALSE(m_pRegistry->ValueExists(keyPath, "10"));  // the unreadable list is gone
    common::SetMachinePropertySource(pPrevious);
}

TEST_F(TicketCacheTest, LocalLoginRegistersTheUserOnce) {
    // The local login reads the server time from the client registry: give
    // it one of its own.
    const char* pOld = std::getenv("KorvoInstallPath");
    const std::string old = pOld != nullptr ? pOld : "";
    // The install path is pointed at the test directory, then the registry and offline state are
    // reset so they read from there.
    korvotest::SetEnv("KorvoInstallPath", m_Dir.Path().c_str());
    common::ResetClientRegistryForTests();
    Varn::ResetOfflineStateForTests();

    // Unregistering first makes the next call the first login for this user.
    Varn::UnregisterTicketCache("user");
    EXPECT_FALSE(Varn::IsTicketCacheRegistered("user"));
    auto pCache = Varn::EnsureLocalLogin("user");
    EXPECT_EQ(Varn::GetTicketCache("user"), pCache);
    EXPECT_EQ(pCache->GetAuthenticationTicketVersion(), 1u);
    EXPECT_TRUE(pCache->IsTicketValid());
    // A second local login returns the already registered cache rather than making a new one.
    EXPECT_EQ(Varn::EnsureLocalLogin("user"), pCache);

    // Cleanup undoes the registration and resets, then restores the install path or removes it if
    // it was unset.
    Varn::UnregisterTicketCache("user");
    common::ResetClientRegistryForTests();
    Varn::ResetOfflineStateForTests();
    if (pOld != nullptr) korvotest::SetEnv("KorvoInstallPath", old.c_str());
    else korvotest::UnsetEnv("KorvoInstallPath");
}

// The lock of application 10 between processes: a second process waits for
// the first, and gets in promptly when the first is killed.
TEST_F(TicketCacheTest, TheApplicationLockPassesBetweenProcessesAndOutlivesNoHolder) {
    korvotest::CTempDir markers;
    auto holdInChild = [&](const std::string& marker, bool bHoldForever) {
        // The child builds its own cache, takes the lock and writes its marker. It then either
        // pauses until killed or leaves through _exit(0).
        pid_t pid = ::fork();
        if (pid == 0) {
            CTicketCache cache("user", Varn::MakeLocalAuthenticationTicket("user", 1, 0), {1});
            auto pLock = cache.LockApplication(cuApp);
            korvotest::WriteFile(markers / marker, "held");
            while (bHoldForever) ::pause();
            ::_exit(0);
        }
        return pid;
    };
    // Polls every 2 ms for the marker and returns false once the limit passes.
    auto waitFor = [&](const std::string& marker, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!std::filesystem::exists(markers / marker)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    };

    const pid_t first = holdInChild("first", true);
    ASSERT_TRUE(waitFor("first", std::chrono::seconds(20)));
    // The lock is a file named after application 10 in the named-lock directory.
    EXPECT_TRUE(std::filesystem::exists(platform::NamedLockDirectory() + "/TicketCacheAppMutex_10.lock"));
    const pid_t second = holdInChild("second", false);
    // The second child is blocked on the lock, so no marker appears within 500 ms.
    EXPECT_FALSE(waitFor("second", std::chrono::milliseconds(500)));

    ::kill(first, SIGKILL);
    // The wait is timed from the kill, so the check measures how fast the lock frees after its
    // holder dies.
    const auto killed = std::chrono::steady_clock::now();
    int status = 0;
    ::waitpid(first, &status, 0);
    // The second child gets in within a second, showing the lock dies with the process that held
    // it.
    EXPECT_TRUE(waitFor("second", std::chrono::seconds(1)));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(1));
    ::waitpid(second, &status, 0);
    // The second child must have exited normally with status 0 after taking and releasing the
    // lock.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
