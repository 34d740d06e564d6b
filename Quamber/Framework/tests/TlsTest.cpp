#include "Quamber/Framework/CmTls.h"

#include "FrameworkTestSupport.h"
#include "Platform/Base/LastError.h"
#include "Platform/Win32/FaultInjection.h"

#include <gtest/gtest.h>

#include <thread>

using cmtest::CodeOf;
using cmtest::CountOf;
using cmtest::Probe;
using cmtest::ProbeLog;

namespace {

const CCmString kName(u"session");

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CmTlsManagerInit();
        manager = CmGetTlsManager();
    }
    void TearDown() override
    {
        manager = nullptr;
        CmTlsManagerTerm();
        plat::fault::DisarmAll();
    }

    // Runs f on a thread of its own and waits for it.
    template <class F>
    static void OnOtherThread(F f)
    {
        std::thread t(f);
        t.join();
    }

    CCmRef<CCmTlsManager> manager;
};

} // namespace

TEST_F(TlsTest, AThreadThatStoredNothingHasNoObjects)
{
    CCmRef<CCmObject> out;
    EXPECT_FALSE(manager->Lookup(kName, out));
    EXPECT_FALSE(manager->Remove(kName));
    EXPECT_EQ(CM_E_NO_THREAD_OBJECT, CodeOf([&] { manager->Get(kName); }));
    ProbeLog log;
    manager->SetAt(CCmString(u"other"), new Probe(log));
    OnOtherThread([&] {
        CCmRef<CCmObject> seen;
        EXPECT_FALSE(manager->Lookup(CCmString(u"other"), seen));
        EXPECT_EQ(CM_E_NO_THREAD_OBJECT, CodeOf([&] { manager->Get(CCmString(u"other")); }));
    });
    manager->ReleaseThread();
}

TEST_F(TlsTest, EachThreadGetsItsOwnObjectUnderOneName)
{
    ProbeLog log;
    CCmRef<Probe> mine(new Probe(log, 1));
    manager->SetAt(kName, mine.Get());
    OnOtherThread([&] {
        CCmRef<Probe> theirs(new Probe(log, 2));
        manager->SetAt(kName, theirs.Get());
        EXPECT_EQ(theirs.Get(), manager->Get(kName).Get());
        manager->ReleaseThread();
    });
    EXPECT_EQ(mine.Get(), manager->Get(kName).Get());
    EXPECT_EQ(1, log.destroyed);
    manager->ReleaseThread();
}

TEST_F(TlsTest, StoringAgainReplacesAndReleasesAndReleaseThreadDropsEverything)
{
    ProbeLog log;
    CCmRef<Probe> first(new Probe(log, 1));
    CCmRef<Probe> second(new Probe(log, 2));
    manager->SetAt(kName, first.Get());
    manager->SetAt(CCmString(u"more"), second.Get());
    EXPECT_EQ(2u, CountOf(first.Get()));
    manager->SetAt(kName, second.Get());
    EXPECT_EQ(1u, CountOf(first.Get()));
    EXPECT_EQ(3u, CountOf(second.Get()));

    manager->ReleaseThread();
    CCmRef<CCmObject> out;
    EXPECT_FALSE(manager->Lookup(kName, out));
    EXPECT_EQ(1u, CountOf(second.Get()));
    EXPECT_TRUE(manager->Remove(kName) == false);
}

TEST_F(TlsTest, TheManagersFinalReleaseDropsTheCallingThreadsObjects)
{
    ProbeLog log;
    manager->SetAt(kName, new Probe(log));
    manager = nullptr;
    CmTlsManagerTerm();
    EXPECT_EQ(1, log.destroyed);
    EXPECT_EQ(nullptr, CmGetTlsManager().Get());
}

TEST_F(TlsTest, SlotValuesAreGoneAfterFree)
{
    CCmRef<CCmTlsSlot> slot(new CCmTlsSlot);
    EXPECT_EQ(CM_E_TLS_NOT_ALLOCATED, CodeOf([&] { slot->GetValue(); }));
    slot->Allocate();
    EXPECT_EQ(nullptr, slot->GetValue());
    int value = 0;
    slot->SetValue(&value);
    EXPECT_EQ(&value, slot->GetValue());
    OnOtherThread([&] { EXPECT_EQ(nullptr, slot->GetValue()); });
    slot->Free();
    EXPECT_EQ(CM_E_TLS_NOT_ALLOCATED, CodeOf([&] { slot->GetValue(); }));
    EXPECT_EQ(CM_E_TLS_NOT_ALLOCATED, CodeOf([&] { slot->SetValue(nullptr); }));
}

TEST_F(TlsTest, SystemFailuresAreThrown)
{
    ProbeLog log;
    {
        plat::fault::ScopedFault fault(plat::fault::Point::TlsAlloc);
        EXPECT_EQ(CM_E_TLS_ALLOC_FAILED, CodeOf([&] { manager->SetAt(kName, new Probe(log)); }));
    }
    EXPECT_EQ(1, log.destroyed);
    manager->SetAt(kName, new Probe(log));   // works once the system does
    {
        plat::fault::ScopedFault fault(plat::fault::Point::TlsGetValue, 1, 0, ERROR_INVALID_PARAMETER);
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), CodeOf([&] { manager->Get(kName); }));
    }
    // A stale last error of another call is no failure of a later read.
    SetLastError(ERROR_ACCESS_DENIED);
    CCmRef<CCmObject> out;
    EXPECT_FALSE(manager->Lookup(CCmString(u"none"), out));
    manager->ReleaseThread();
}
