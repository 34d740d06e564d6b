// CONCURRENCY: error information belongs to the thread that set it.
#include "Platform/Com/ComObject.h"
#include "Platform/Com/ErrorInfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

class Watched final : public plat::com::ComObject<IErrorInfo> {
public:
    explicit Watched(std::atomic<bool>* gone, const char16_t* text) : gone_(gone), text_(text) {}
    ~Watched() override { gone_->store(true); }
    HRESULT GetGUID(GUID* g) override { *g = GUID_NULL; return S_OK; }
    HRESULT GetSource(BSTR* b) override { *b = nullptr; return S_OK; }
    HRESULT GetDescription(BSTR* b) override
    {
        *b = SysAllocString(text_);
        return S_OK;
    }
    HRESULT GetHelpFile(BSTR* b) override { *b = nullptr; return S_OK; }
    HRESULT GetHelpContext(DWORD* c) override { *c = 0; return S_OK; }

private:
    std::atomic<bool>* gone_;
    const char16_t* text_;
};

std::u16string DescriptionOf(IErrorInfo* info)
{
    BSTR b = nullptr;
    info->GetDescription(&b);
    std::u16string text(b ? b : u"", SysStringLen(b));
    SysFreeString(b);
    return text;
}

TEST(ErrorInfoThreads, EachThreadSeesOnlyItsOwn)
{
    std::atomic<bool> mainGone{false}, workerGone{false};
    auto* mine = new Watched(&mainGone, u"main");
    ASSERT_EQ(SetErrorInfo(0, mine), S_OK);
    mine->Release();

    std::thread worker([&] {
        IErrorInfo* none = nullptr;
        EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);
        auto* its = new Watched(&workerGone, u"worker");
        EXPECT_EQ(SetErrorInfo(0, its), S_OK);
        its->Release();
        IErrorInfo* taken = nullptr;
        ASSERT_EQ(GetErrorInfo(0, &taken), S_OK);
        EXPECT_EQ(DescriptionOf(taken), u"worker");
        EXPECT_EQ(SetErrorInfo(0, taken), S_OK);   // left set when the thread ends
        taken->Release();
    });
    worker.join();
    EXPECT_TRUE(workerGone.load());   // released with its thread
    EXPECT_FALSE(mainGone.load());

    IErrorInfo* taken = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &taken), S_OK);
    EXPECT_EQ(DescriptionOf(taken), u"main");
    taken->Release();
    EXPECT_TRUE(mainGone.load());
}

TEST(ErrorInfoThreads, ManyThreadsSetAndTakeAtOnce)
{
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::u16string text = u"thread " + std::u16string(1, char16_t(u'0' + t));
            for (int i = 0; i < 200; ++i) {
                ICreateErrorInfo* create = nullptr;
                CreateErrorInfo(&create);
                create->SetDescription(const_cast<LPOLESTR>(text.c_str()));
                IErrorInfo* info = nullptr;
                create->QueryInterface(IID_PPV_ARGS(&info));
                create->Release();
                SetErrorInfo(0, info);
                info->Release();
                IErrorInfo* back = nullptr;
                if (GetErrorInfo(0, &back) != S_OK || DescriptionOf(back) != text)
                    ++mismatches;
                if (back)
                    back->Release();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
