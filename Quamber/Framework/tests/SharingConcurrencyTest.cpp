// Counted objects and shared payloads used from several threads at once:
// counts are atomic, and copies of one payload may be unshared concurrently.
#include "Quamber/Framework/CmArray.h"
#include "Quamber/Framework/CmBuffer.h"
#include "Quamber/Framework/CmList.h"
#include "Quamber/Framework/CmMap.h"
#include "FrameworkTestSupport.h"

#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <thread>
#include <vector>

using cmtest::Probe;
using cmtest::ProbeLog;
using cmtest::Str;

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 200;

// Runs body(thread, round) on kThreads threads, all starting each round
// together after prepare(round) ran.
void RunRounds(const std::function<void(int)>& prepare, const std::function<void(int, int)>& body)
{
    std::barrier sync(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                sync.arrive_and_wait(); // prepared
                body(t, round);
                sync.arrive_and_wait(); // done
            }
        });
    }
    for (int round = 0; round < kRounds; ++round) {
        prepare(round);
        sync.arrive_and_wait();
        sync.arrive_and_wait();
    }
    for (std::thread& thread : threads)
        thread.join();
}

} // namespace

TEST(SharingConcurrencyTest, ReferencesTakenAndDroppedOnManyThreads)
{
    ProbeLog log;
    CCmRef<Probe> shared(new Probe(log));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([copy = shared] {
            for (int i = 0; i < 10000; ++i) {
                CCmRef<Probe> mine(copy);
                CCmRef<CCmObject> base(mine);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(cmtest::CountOf(shared), 1u);
    shared = nullptr;
    EXPECT_EQ(log.destroyed, 1);
}

TEST(SharingConcurrencyTest, CopiesOfOnePayloadChangedOnSeveralThreads)
{
    ProbeLog log;
    CCmList<CCmRef<Probe>> list;
    CCmMap<CCmString, CCmRef<Probe>> map;
    CCmArray<CCmString> array;
    CCmString text;
    CCmByteBuffer bytes;
    std::vector<CCmList<CCmRef<Probe>>> lists(kThreads);
    std::vector<CCmMap<CCmString, CCmRef<Probe>>> maps(kThreads);
    std::vector<CCmArray<CCmString>> arrays(kThreads);
    std::vector<CCmString> texts(kThreads);
    std::vector<CCmByteBuffer> buffers(kThreads);

    RunRounds(
        [&](int round) {
            list.RemoveAll();
            map.RemoveAll();
            array.RemoveAll();
            for (int i = 0; i < 8; ++i) {
                list.Add(CCmRef<Probe>(new Probe(log, i)));
                CCmString key;
                key.Format(u"key%d", i);
                map.SetAt(key, CCmRef<Probe>(new Probe(log, i)));
                array.Append(key);
            }
            text.Format(u"round %d", round);
            bytes.SetHexText(u"00010203");
            for (int t = 0; t < kThreads; ++t) {
                lists[t] = list;
                maps[t] = map;
                arrays[t] = array;
                texts[t] = text;
                buffers[t] = bytes;
            }
        },
        [&](int t, int) {
            // Each thread unshares its own copy while the others do the same.
            CCmListRwIterator<CCmRef<Probe>> it(lists[t]);
            it.Remove(CM_REMOVE_MOVE_NEXT);
            maps[t].RemoveKey(CCmString(u"key3"));
            arrays[t].RemoveAt(0);
            texts[t] += u"!";
            buffers[t].SetUInt16(static_cast<USHORT>(t), 0, true);
        });

    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(lists[t].GetCount(), 7u);
        EXPECT_EQ(maps[t].GetCount(), 7u);
        EXPECT_EQ(arrays[t].GetCount(), 7u);
        EXPECT_EQ(Str(texts[t]), Str(text) + u"!");
        EXPECT_EQ(buffers[t].GetUInt16(0, true), t);
    }
    EXPECT_EQ(list.GetCount(), 8u);
    EXPECT_EQ(map.GetCount(), 8u);
    EXPECT_EQ(array.GetCount(), 8u);
    EXPECT_EQ(bytes.GetUInt16(0, true), 0x0001);
}
