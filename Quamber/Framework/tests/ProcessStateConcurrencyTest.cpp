// The framework's process-wide state (trace, dump, encodings, open keys) used
// from several threads, also while it is started and ended.
#include "Quamber/Framework/CmDump.h"
#include "Quamber/Framework/CmEncoding.h"
#include "Quamber/Framework/CmRegKey.h"
#include "Quamber/Framework/CmToolkit.h"
#include "Quamber/Framework/CmTrace.h"

#include "DumpTestSupport.h"
#include "FrameworkTestSupport.h"
#include "TraceTestSupport.h"
#include "Platform/Testing/TempSystemRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace cmtest;

TEST(ProcessStateConcurrencyTest, TwoThreadsDumpingWriteTwoWholeSections)
{
    plat::testing::TempSystemRoot root;
    SetDumpSwitch(u"DumpTransactionRequest", 2);
    DumpSession session;
    const std::u16string xml(2000, u'x');
    std::vector<std::thread> threads;
    for (char16_t id : {u'1', u'2'}) {
        threads.emplace_back([&, id] {
            for (int i = 0; i < 20; ++i)
                DumpWriteTransactionRequest(CCmString(std::u16string(1, id).c_str()), CCmString(xml.c_str()));
        });
    }
    for (auto& t : threads)
        t.join();
    // Every section is header, preamble, document and separator, unbroken.
    const std::string text = DumpText();
    const std::regex section("TransactionRequest \\([^)]*\\)\r\n\r\nInvoke Id: [12]\r\n\r\nx{2000}\r\n-{75}\r\n\r\n");
    const std::string rest = std::regex_replace(text, section, "");
    EXPECT_EQ("", rest);
    EXPECT_EQ(40u * 2000u, static_cast<size_t>(std::count(text.begin(), text.end(), 'x')));
}

TEST(ProcessStateConcurrencyTest, TracingGoesOnSafelyWhileTheTraceIsStartedAndEnded)
{
    plat::testing::TempSystemRoot root;
    SetTraceSetting(u"Enabled", 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop) {
                TraceEnter(u"T", u"THR", u"Loop");
                TraceMessage(CM_TRACE_INFO, u"T", u"THR", u"Loop", u"line %d", 1);
                TraceIsCategoryEnabled(CM_TRACE_LIVE);
                TraceLeave(u"T", u"THR", u"Loop", 0);
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        StartDtmTrace();
        TraceTerm();
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(TraceGetState().IsInitialized());
}

TEST(ProcessStateConcurrencyTest, LookupsRacingTheToolkitsEndFailCleanly)
{
    plat::testing::TempSystemRoot root;
    // The store's first use stays on this thread.
    CCmRef<CCmRegKey>(new CCmRegKey(CM_REG_CURRENT_USER, CCmString(u"Software"), KEY_READ, true));
    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (!stop) {
                const HRESULT hr = CodeOf([] { CCmEncoding::GetEncoding(1252)->Encode(CCmString(u"a"), true); });
                // Absent registry, or present but not yet filled.
                EXPECT_TRUE(hr == S_OK || hr == E_POINTER || hr == CM_E_NO_CURRENT_ELEMENT) << std::hex << hr;
                if (hr == S_OK)
                    ++found;
                EXPECT_EQ(S_OK, CodeOf([] {
                    CCmRef<CCmRegKey> key(new CCmRegKey(CM_REG_CURRENT_USER, CCmString(u"Software"), KEY_READ, true));
                })) << std::hex;
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        CmToolkitInitialize();
        CmToolkitTerminate();
    }
    stop = true;
    for (auto& t : threads)
        t.join();
}
