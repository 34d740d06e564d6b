#include "Platform/Com/ComObject.h"
#include "Platform/Com/ErrorInfo.h"
#include "Platform/Win32/FaultInjection.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using plat::com::ComPtr;
using plat::fault::Point;

std::u16string Text(BSTR b) { return std::u16string(b ? b : u"", SysStringLen(b)); }

constexpr GUID kIid = {0x12345678, 0x9ABC, 0xDEF0, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}};

ComPtr<IErrorInfo> MakeError(const char16_t* description)
{
    ICreateErrorInfo* create = nullptr;
    EXPECT_EQ(CreateErrorInfo(&create), S_OK);
    auto c = ComPtr<ICreateErrorInfo>::Adopt(create);
    c->SetSource(const_cast<LPOLESTR>(u"Quamber.Gate"));
    c->SetGUID(kIid);
    c->SetDescription(const_cast<LPOLESTR>(description));
    return c.As<IErrorInfo>();
}

class ErrorInfoTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        plat::fault::DisarmAll();
        IErrorInfo* left = nullptr;
        if (GetErrorInfo(0, &left) == S_OK)
            left->Release();
    }
};

TEST_F(ErrorInfoTest, NoErrorGivesSFalseAndNull)
{
    IErrorInfo* info = reinterpret_cast<IErrorInfo*>(1);
    EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);
    EXPECT_EQ(info, nullptr);
}

TEST_F(ErrorInfoTest, FieldsReadBack)
{
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    auto c = ComPtr<ICreateErrorInfo>::Adopt(create);
    auto info = c.As<IErrorInfo>();
    ASSERT_TRUE(info);

    BSTR text = reinterpret_cast<BSTR>(1);
    ASSERT_EQ(info->GetDescription(&text), S_OK);
    EXPECT_EQ(text, nullptr);   // never set

    ASSERT_EQ(c->SetSource(const_cast<LPOLESTR>(u"Quamber.DataSet")), S_OK);
    ASSERT_EQ(c->SetDescription(nullptr), S_OK);
    ASSERT_EQ(c->SetGUID(kIid), S_OK);
    ASSERT_EQ(c->SetHelpFile(const_cast<LPOLESTR>(u"help.chm")), S_OK);
    ASSERT_EQ(c->SetHelpContext(17), S_OK);

    ASSERT_EQ(info->GetSource(&text), S_OK);
    EXPECT_EQ(Text(text), u"Quamber.DataSet");
    SysFreeString(text);
    ASSERT_EQ(info->GetDescription(&text), S_OK);
    ASSERT_NE(text, nullptr);   // set to empty
    EXPECT_EQ(SysStringLen(text), 0u);
    SysFreeString(text);
    ASSERT_EQ(info->GetHelpFile(&text), S_OK);
    EXPECT_EQ(Text(text), u"help.chm");
    SysFreeString(text);
    GUID guid{};
    ASSERT_EQ(info->GetGUID(&guid), S_OK);
    EXPECT_EQ(guid, kIid);
    DWORD context = 0;
    ASSERT_EQ(info->GetHelpContext(&context), S_OK);
    EXPECT_EQ(context, 17u);
    EXPECT_EQ(info->GetSource(nullptr), E_INVALIDARG);
}

TEST_F(ErrorInfoTest, GetHandsOverAndClears)
{
    auto info = MakeError(u"device not answering");
    ASSERT_EQ(SetErrorInfo(0, info.Get()), S_OK);
    IErrorInfo* taken = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &taken), S_OK);
    EXPECT_EQ(taken, info.Get());
    auto owned = ComPtr<IErrorInfo>::Adopt(taken);   // the slot's reference, handed over
    BSTR text = nullptr;
    owned->GetDescription(&text);
    EXPECT_EQ(Text(text), u"device not answering");
    SysFreeString(text);
    IErrorInfo* again = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &again), S_FALSE);
    EXPECT_EQ(again, nullptr);
}

TEST_F(ErrorInfoTest, SetReplacesAndNullClears)
{
    bool firstGone = false;
    struct Watched final : plat::com::ComObject<IErrorInfo> {
        explicit Watched(bool* gone) : gone_(gone) {}
        ~Watched() override { *gone_ = true; }
        HRESULT GetGUID(GUID*) override { return E_NOTIMPL; }
        HRESULT GetSource(BSTR*) override { return E_NOTIMPL; }
        HRESULT GetDescription(BSTR*) override { return E_NOTIMPL; }
        HRESULT GetHelpFile(BSTR*) override { return E_NOTIMPL; }
        HRESULT GetHelpContext(DWORD*) override { return E_NOTIMPL; }
        bool* gone_;
    };
    auto* first = new Watched(&firstGone);
    ASSERT_EQ(SetErrorInfo(0, first), S_OK);
    first->Release();
    EXPECT_FALSE(firstGone);   // the thread's slot holds it
    auto second = MakeError(u"second");
    ASSERT_EQ(SetErrorInfo(0, second.Get()), S_OK);
    EXPECT_TRUE(firstGone);
    ASSERT_EQ(SetErrorInfo(0, nullptr), S_OK);
    IErrorInfo* none = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);
}

TEST_F(ErrorInfoTest, ReservedMustBeZero)
{
    auto info = MakeError(u"x");
    EXPECT_EQ(SetErrorInfo(1, info.Get()), E_INVALIDARG);
    IErrorInfo* out = nullptr;
    EXPECT_EQ(GetErrorInfo(1, &out), E_INVALIDARG);
    EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
    EXPECT_EQ(CreateErrorInfo(nullptr), E_INVALIDARG);
}

// Each step of building and publishing error information can be made to fail.
TEST_F(ErrorInfoTest, FaultPoints)
{
    {
        plat::fault::ScopedFault fault(Point::CreateErrorInfo);
        ICreateErrorInfo* create = reinterpret_cast<ICreateErrorInfo*>(1);
        EXPECT_EQ(CreateErrorInfo(&create), E_OUTOFMEMORY);
        EXPECT_EQ(create, nullptr);
    }
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    auto c = ComPtr<ICreateErrorInfo>::Adopt(create);
    {
        plat::fault::ScopedFault fault(Point::ErrorInfoSetSource, 1, 0, static_cast<uint32_t>(E_FAIL));
        EXPECT_EQ(c->SetSource(const_cast<LPOLESTR>(u"s")), E_FAIL);
    }
    {
        plat::fault::ScopedFault fault(Point::ErrorInfoSetGuid);
        EXPECT_EQ(c->SetGUID(kIid), E_OUTOFMEMORY);
    }
    {
        plat::fault::ScopedFault fault(Point::ErrorInfoSetDescription);
        EXPECT_EQ(c->SetDescription(const_cast<LPOLESTR>(u"d")), E_OUTOFMEMORY);
    }
    {
        plat::fault::ScopedFault fault(Point::ErrorInfoQueryInterface);
        EXPECT_FALSE(c.As<IErrorInfo>());
        EXPECT_TRUE(c.As<IUnknown>());   // only the IErrorInfo answer fails
    }
    auto info = c.As<IErrorInfo>();
    {
        plat::fault::ScopedFault fault(Point::SetErrorInfo);
        EXPECT_EQ(SetErrorInfo(0, info.Get()), E_FAIL);
    }
    ASSERT_EQ(SetErrorInfo(0, info.Get()), S_OK);
    {
        plat::fault::ScopedFault fault(Point::GetErrorInfo);
        IErrorInfo* out = nullptr;
        EXPECT_EQ(GetErrorInfo(0, &out), E_FAIL);
        EXPECT_EQ(out, nullptr);
    }
    IErrorInfo* out = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &out), S_OK);   // the failed get kept it
    out->Release();
}

} // namespace
