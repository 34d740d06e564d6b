#include "Platform/Base/Guid.h"
#include "Quamber/Framework/CmObject.h"
#include "FrameworkTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using cmtest::AssertRecorder;
using cmtest::CodeOf;
using cmtest::CountOf;
using cmtest::Probe;
using cmtest::ProbeLog;

namespace {

// Records the order of its end.
class OrderedProbe : public CCmObject {
public:
    explicit OrderedProbe(std::vector<std::string>& events) : m_events(events) {}
    ~OrderedProbe() override { m_events.push_back("destroyed"); }
    void FinalRelease() override
    {
        m_events.push_back("final release");
        // Passing itself to a holder for a moment must not end it again.
        CCmRef<OrderedProbe> self(this);
        self.Release();
        AddRef();
        Release();
    }

private:
    std::vector<std::string>& m_events;
};

// An interface held by reference, like a lockable.
class ICmProbeLockable : public virtual ICmRefCounted {
public:
    virtual void Lock() = 0;
};

class LockableProbe : public Probe, public ICmProbeLockable {
public:
    using Probe::Probe;
    void Lock() override {}
};

// A node that owns its child: assigning r = r->child must keep the child.
class TreeNode : public CCmObject {
public:
    explicit TreeNode(ProbeLog& log) : m_log(log) {}
    ~TreeNode() override { ++m_log.destroyed; }
    CCmRef<TreeNode> child;

private:
    ProbeLog& m_log;
};

} // namespace

TEST(ObjectTest, FirstReferenceCountsOneAndLastRunsFinalReleaseThenDestroys)
{
    std::vector<std::string> events;
    {
        CCmRef<OrderedProbe> ref(new OrderedProbe(events));
        EXPECT_EQ(CountOf(ref), 1u);
        CCmRef<OrderedProbe> copy(ref);
        EXPECT_EQ(CountOf(ref), 2u);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"final release", "destroyed"}));
}

TEST(ObjectTest, AssignmentCases)
{
    ProbeLog log;
    CCmRef<Probe> ref(new Probe(log));
    Probe* raw = ref;

    ref = raw; // own pointer
    CCmRef<Probe>& same = ref;
    ref = same; // itself
    EXPECT_EQ(CountOf(raw), 1u);

    CCmRef<Probe> other;
    EXPECT_EQ(other = ref, raw); // the result is the pointer now held
    EXPECT_EQ(CountOf(raw), 2u);

    other = nullptr;
    EXPECT_EQ(other.Get(), nullptr);
    EXPECT_EQ(CountOf(raw), 1u);
    other.Release(); // empty: nothing
    EXPECT_EQ(CountOf(raw), 1u);

    ref = nullptr;
    EXPECT_EQ(log.destroyed, 1);
    EXPECT_EQ(log.finalReleases, 1);
}

TEST(ObjectTest, AssigningAnObjectKeptAliveOnlyByTheOldOneKeepsIt)
{
    ProbeLog log;
    CCmRef<TreeNode> ref(new TreeNode(log));
    ref->child = new TreeNode(log);
    TreeNode* child = ref->child;

    ref = child; // the parent goes, and with it its reference to the child
    EXPECT_EQ(log.destroyed, 1);
    EXPECT_EQ(ref.Get(), child);
    EXPECT_EQ(CountOf(child), 1u);
    ref = nullptr;
    EXPECT_EQ(log.destroyed, 2);
}

TEST(ObjectTest, FinalReleaseTakingReferencesOnItselfDestroysOnce)
{
    std::vector<std::string> events;
    CCmRef<OrderedProbe> ref(new OrderedProbe(events));
    ref.Release();
    EXPECT_EQ(events, (std::vector<std::string>{"final release", "destroyed"}));
}

TEST(ObjectTest, EmptyReferenceThrowsOnMemberAccessOnly)
{
    CCmRef<Probe> empty;
    EXPECT_EQ(CodeOf([&] { empty->Id(); }), E_POINTER);
    EXPECT_EQ(CodeOf([&] { (void)*empty; }), E_POINTER);
    EXPECT_EQ(CodeOf([&] {
                  if (empty || empty.Get())
                      FAIL();
              }),
              S_OK);
}

TEST(ObjectTest, ObjectHeldThroughTwoInterfacesHasOneCount)
{
    ProbeLog log;
    auto* object = new LockableProbe(log);
    CCmRef<ICmProbeLockable> asLockable(object);
    CCmRef<CCmObject> asObject(object);
    CCmRef<ICmRefCounted> asCounted(asLockable.Get());
    EXPECT_EQ(CountOf(asLockable), 3u);
    EXPECT_EQ(CountOf(asObject), 3u);

    asObject = nullptr;
    asCounted = nullptr;
    EXPECT_EQ(log.destroyed, 0);
    asLockable->Lock();
    asLockable = nullptr;
    EXPECT_EQ(log.destroyed, 1);
}

TEST(ObjectTest, ConvertingReferenceSharesTheCount)
{
    ProbeLog log;
    CCmRef<Probe> derived(new Probe(log));
    CCmRef<CCmObject> base(derived);
    EXPECT_EQ(CountOf(derived), 2u);
    base = derived;
    EXPECT_EQ(CountOf(derived), 2u);
}

TEST(ObjectTest, SurplusReleaseReturnsZeroDestroysNothingAndIsReported)
{
    AssertRecorder recorder;
    ProbeLog log;
    auto* object = new Probe(log);
    EXPECT_EQ(object->Release(), 0u); // never referenced
    EXPECT_EQ(log.destroyed, 0);
    if (CM_DEBUG_CHECKS) {
        EXPECT_EQ(AssertRecorder::Messages().size(), 1u);
    }

    CCmRef<Probe> ref(object);
    EXPECT_EQ(CountOf(object), 1u);
    ref = nullptr;
    EXPECT_EQ(log.destroyed, 1);
}

// ---- COM pointers over stand-in interfaces ----

namespace {

struct IFakeUnknown {
    static constexpr IID Iid = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IFakeUnknown() = default;
};

struct IFakeReader : IFakeUnknown {
    static constexpr IID Iid = {0x1A2B3C4D, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
    virtual int Read() = 0;
};

struct IFakeWriter : IFakeUnknown {
    static constexpr IID Iid = {0x5E6F7A8B, 0x3333, 0x4444, {8, 7, 6, 5, 4, 3, 2, 1}};
};

// Answers IFakeUnknown and IFakeReader; IFakeWriter as configured.
class FakeComObject : public IFakeReader {
public:
    HRESULT writerAnswer = E_NOINTERFACE;
    int refs = 0;

    HRESULT QueryInterface(REFIID iid, void** out) override
    {
        *out = nullptr;
        if (iid == IFakeUnknown::Iid || iid == IFakeReader::Iid) {
            *out = static_cast<IFakeReader*>(this);
            AddRef();
            return S_OK;
        }
        return iid == IFakeWriter::Iid ? writerAnswer : E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    int Read() override { return 42; }
};

} // namespace

TEST(ObjectTest, ComPointerAsksForItsInterface)
{
    FakeComObject object;
    IFakeUnknown* unknown = &object;
    {
        CCmComPtr<IFakeReader> reader(unknown);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->Read(), 42);
        EXPECT_EQ(object.refs, 1);

        CCmComPtr<IFakeWriter> writer(reader);
        EXPECT_FALSE(writer); // E_NOINTERFACE: empty, no exception
        EXPECT_EQ(CodeOf([&] { writer.operator->(); }), E_POINTER);

        object.writerAnswer = E_UNEXPECTED;
        EXPECT_EQ(CodeOf([&] { CCmComPtr<IFakeWriter> failing(unknown); }), E_UNEXPECTED);

        CCmComPtr<IFakeReader> fromNull(static_cast<IFakeUnknown*>(nullptr));
        EXPECT_FALSE(fromNull);

        CCmComPtr<IFakeReader> copy;
        copy = reader;
        copy = reader.Get();
        EXPECT_EQ(object.refs, 2);
        copy = nullptr;
        EXPECT_EQ(object.refs, 1);
    }
    EXPECT_EQ(object.refs, 0);
}
