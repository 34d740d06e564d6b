// The channel, I/O manager and I/O channels of the DTM as the gateway
// view's tests play them: a board name, a board type and a gateway
// address per I/O channel; each call can be made to fail.
#pragma once

#include "Platform/Com/ComObject.h"
#include "Quamber/Core/QuamberTypeLib.h"

#include <map>
#include <string>
#include <vector>

namespace axtest {

// Failure codes by method name; S_OK for the others.
struct ScriptedFailures {
    // Keys are the method names the getters pass; a method with no entry succeeds.
    std::map<std::string, HRESULT> codes;
    // Returns the scripted code for method, or S_OK when it has none; callers use the code only
    // when FAILED says it is a failure.
    HRESULT operator()(const char* method) const
    {
        auto it = codes.find(method);
        return it == codes.end() ? S_OK : it->second;
    }
};

// Copies text into a new BSTR at *out; returns E_POINTER or E_OUTOFMEMORY when it cannot.
HRESULT CopyText(const std::u16string& text, BSTR* out);

// I/O channel whose answers are the public fields below, which a test may change at any time;
// get_BoardNumber always gives E_NOTIMPL and ignores failures.
class ScriptedIoChannel final : public plat::com::ComObject<IQuamberIOChannel> {
public:
    ScriptedIoChannel(std::u16string boardName, ULONG boardType, std::u16string gatewayAddress)
        : boardName(std::move(boardName)), boardType(boardType), gatewayAddress(std::move(gatewayAddress))
    {
    }
    std::u16string boardName;
    ULONG boardType;
    std::u16string gatewayAddress;
    // Codes by method name, checked before each scripted getter answers.
    ScriptedFailures failures;

    HRESULT get_BoardNumber(LONG*) override { return E_NOTIMPL; }
    HRESULT get_BoardName(BSTR* name) override;
    HRESULT get_BoardTypeId(ULONG* type) override;
    HRESULT get_KolmagateAddress(BSTR* address) override;
};

// I/O manager that lists channels in the order they were added; get_IOChannel's index is the
// position in that order.
class ScriptedIoManager final : public plat::com::ComObject<IQuamberIOManager> {
public:
    // Releases every channel it holds.
    ~ScriptedIoManager() override;
    // Held counted.
    void Add(ScriptedIoChannel* channel);
    ScriptedFailures failures;

    HRESULT get_IOChannelCount(ULONG* count) override;
    HRESULT get_IOChannel(ULONG index, IQuamberIOChannel** channel) override;

private:
    // One counted reference per Add.
    std::vector<ScriptedIoChannel*> m_channels;
};

// Channel that answers only its board name, its I/O channel and QueryInterface; every other
// property and setter gives E_NOTIMPL, so code under test that reaches them sees a failure.
class ScriptedChannel final : public plat::com::ComObject<IQuamberChannel3> {
public:
    ~ScriptedChannel() override;
    std::u16string boardName;
    // The channel's own I/O channel (held counted), or none.
    void SetIoChannel(ScriptedIoChannel* channel);
    ScriptedFailures failures;
    // When false, QueryInterface denies IQuamberChannel3 and IQuamberChannel2 even though the
    // object implements them.
    bool offerChannel3 = true;

    HRESULT QueryInterface(REFIID iid, void** ppv) override;
    HRESULT get_BoardName(BSTR* name) override;
    HRESULT get_IOChannel(IQuamberIOChannel** channel) override;

    HRESULT put_BoardName(BSTR) override { return E_NOTIMPL; }
    HRESULT get_MasterAddress(LONG*) override { return E_NOTIMPL; }
    HRESULT put_MasterAddress(LONG) override { return E_NOTIMPL; }
    HRESULT get_BaudRate(TioBaudRate*) override { return E_NOTIMPL; }
    HRESULT put_BaudRate(TioBaudRate) override { return E_NOTIMPL; }
    HRESULT get_HighestAddress(LONG*) override { return E_NOTIMPL; }
    HRESULT put_HighestAddress(LONG) override { return E_NOTIMPL; }
    HRESULT get_MaxRetryCount(LONG*) override { return E_NOTIMPL; }
    HRESULT put_MaxRetryCount(LONG) override { return E_NOTIMPL; }
    HRESULT get_GapUpdateRate(LONG*) override { return E_NOTIMPL; }
    HRESULT put_GapUpdateRate(LONG) override { return E_NOTIMPL; }
    HRESULT get_SlotTime(LONG*) override { return E_NOTIMPL; }
    HRESULT put_SlotTime(LONG) override { return E_NOTIMPL; }
    HRESULT get_QuietTime(LONG*) override { return E_NOTIMPL; }
    HRESULT put_QuietTime(LONG) override { return E_NOTIMPL; }
    HRESULT get_TargetRotationTime(LONG*) override { return E_NOTIMPL; }
    HRESULT put_TargetRotationTime(LONG) override { return E_NOTIMPL; }
    HRESULT get_SetupTime(LONG*) override { return E_NOTIMPL; }
    HRESULT put_SetupTime(LONG) override { return E_NOTIMPL; }
    HRESULT get_MinDelay(LONG*) override { return E_NOTIMPL; }
    HRESULT put_MinDelay(LONG) override { return E_NOTIMPL; }
    HRESULT get_MaxDelay(LONG*) override { return E_NOTIMPL; }
    HRESULT put_MaxDelay(LONG) override { return E_NOTIMPL; }
    HRESULT SetBoardName(ULONG, BSTR) override { return E_NOTIMPL; }
    HRESULT SetMasterAddress(ULONG, LONG) override { return E_NOTIMPL; }
    HRESULT SetBaudRate(ULONG, TioBaudRate) override { return E_NOTIMPL; }
    HRESULT SetHighestAddress(ULONG, LONG) override { return E_NOTIMPL; }
    HRESULT SetMaxRetryCount(ULONG, LONG) override { return E_NOTIMPL; }
    HRESULT SetGapUpdateRate(ULONG, LONG) override { return E_NOTIMPL; }
    HRESULT SetSlotTime(ULONG, LONG) override { return E_NOTIMPL; }
    HRESULT SetQuietTime(ULONG, LONG) override { return E_NOTIMPL; }
    HRESULT SetTargetRotationTime(ULONG, LONG) override { return E_NOTIMPL; }
    HRESULT SetSetupTime(ULONG, LONG) override { return E_NOTIMPL; }
    HRESULT SetMinDelay(ULONG, LONG) override { return E_NOTIMPL; }
    HRESULT SetMaxDelay(ULONG, LONG) override { return E_NOTIMPL; }
    HRESULT IsDuplicateBoardName(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT IsOnline(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT SetDeviceAddress(BSTR, LONG, LONG, IQuamberSetAddressEvents*) override { return E_NOTIMPL; }
    HRESULT get_LastAddedChild(BSTR*) override { return E_NOTIMPL; }

private:
    // Owned reference, changed only through SetIoChannel and released by the destructor.
    ScriptedIoChannel* m_ioChannel = nullptr;
};

} // namespace axtest
