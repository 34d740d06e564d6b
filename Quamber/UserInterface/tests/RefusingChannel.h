// The DTM's channel as a control sees it, passed through to a real channel,
// with a way to make single methods refuse: the refusal carries COM error
// information with its own text, as the channel's own failures do. Its
// device communication and bus scan go to the real channel too, or to
// stand-ins a test puts in their place.
#pragma once

#include "Platform/Com/ComObject.h"
#include "Quamber/Core/QuamberTypeLib.h"
#include "Quamber/Framework/CmErrorInfo.h"

#include <map>
#include <string>

namespace axtest {

// The channel, error-info, communication and bus-scan interfaces all sit on this one object. A
// control holding this wrapper therefore reaches the real objects only through Forward.
class RefusingChannel final
    : public plat::com::ComObject<IQuamberChannel4, ISupportErrorInfo, IQuamberCommunication, IQuamberBusScan> {
public:
    // communication and busScan are filled once, here, from the wrapped channel. A test may
    // overwrite either one afterwards to route those calls to another implementation.
    explicit RefusingChannel(IQuamberChannel4* channel) : m_channel(channel)
    {
        communication = m_channel.As<IQuamberCommunication>();
        busScan = m_channel.As<IQuamberBusScan>();
    }

    // Connect through Write use communication, and StartScan and StopScan use busScan, never
    // m_channel. Replacing these pointers changes only those seven methods.
    plat::com::ComPtr<IQuamberCommunication> communication;
    plat::com::ComPtr<IQuamberBusScan> busScan;

    // code is the HRESULT given to the error, and text becomes its description. A key in refusals
    // must be the exact string a forwarder passes: "get_SlotTime" for the getter, "put_SlotTime"
    // for the setter, "SetSlotTime" for the variant with a modification context. An entry refuses
    // every later call until it is erased.
    struct Refusal {
        HRESULT code;
        std::u16string text;
    };
    // Methods that fail, by name ("SetSlotTime").
    std::map<std::string, Refusal> refusals;

    // Answers S_OK for every IID, so a caller may read the error info after a failure on any of
    // the four interfaces.
    HRESULT InterfaceSupportsErrorInfo(REFIID) override { return S_OK; }

    // Getters and setters pass straight to the real channel. When refused, the call never reaches
    // it and the out parameter is not written, so a caller sees whatever the parameter held
    // before.
    HRESULT get_BoardName(BSTR* boardName) override { return Forward("get_BoardName", [&] { return m_channel->get_BoardName(boardName); }); }
    HRESULT put_BoardName(BSTR boardName) override { return Forward("put_BoardName", [&] { return m_channel->put_BoardName(boardName); }); }
    HRESULT get_MasterAddress(LONG* value) override { return Forward("get_MasterAddress", [&] { return m_channel->get_MasterAddress(value); }); }
    HRESULT put_MasterAddress(LONG value) override { return Forward("put_MasterAddress", [&] { return m_channel->put_MasterAddress(value); }); }
    HRESULT get_BaudRate(TioBaudRate* value) override { return Forward("get_BaudRate", [&] { return m_channel->get_BaudRate(value); }); }
    HRESULT put_BaudRate(TioBaudRate value) override { return Forward("put_BaudRate", [&] { return m_channel->put_BaudRate(value); }); }
    HRESULT get_HighestAddress(LONG* value) override { return Forward("get_HighestAddress", [&] { return m_channel->get_HighestAddress(value); }); }
    HRESULT put_HighestAddress(LONG value) override { return Forward("put_HighestAddress", [&] { return m_channel->put_HighestAddress(value); }); }
    HRESULT get_MaxRetryCount(LONG* value) override { return Forward("get_MaxRetryCount", [&] { return m_channel->get_MaxRetryCount(value); }); }
    HRESULT put_MaxRetryCount(LONG value) override { return Forward("put_MaxRetryCount", [&] { return m_channel->put_MaxRetryCount(value); }); }
    HRESULT get_GapUpdateRate(LONG* value) override { return Forward("get_GapUpdateRate", [&] { return m_channel->get_GapUpdateRate(value); }); }
    HRESULT put_GapUpdateRate(LONG value) override { return Forward("put_GapUpdateRate", [&] { return m_channel->put_GapUpdateRate(value); }); }
    HRESULT get_SlotTime(LONG* value) override { return Forward("get_SlotTime", [&] { return m_channel->get_SlotTime(value); }); }
    HRESULT put_SlotTime(LONG value) override { return Forward("put_SlotTime", [&] { return m_channel->put_SlotTime(value); }); }
    HRESULT get_QuietTime(LONG* value) override { return Forward("get_QuietTime", [&] { return m_channel->get_QuietTime(value); }); }
    HRESULT put_QuietTime(LONG value) override { return Forward("put_QuietTime", [&] { return m_channel->put_QuietTime(value); }); }
    HRESULT get_TargetRotationTime(LONG* value) override { return Forward("get_TargetRotationTime", [&] { return m_channel->get_TargetRotationTime(value); }); }
    HRESULT put_TargetRotationTime(LONG value) override { return Forward("put_TargetRotationTime", [&] { return m_channel->put_TargetRotationTime(value); }); }
    HRESULT get_SetupTime(LONG* value) override { return Forward("get_SetupTime", [&] { return m_channel->get_SetupTime(value); }); }
    HRESULT put_SetupTime(LONG value) override { return Forward("put_SetupTime", [&] { return m_channel->put_SetupTime(value); }); }
    HRESULT get_MinDelay(LONG* value) override { return Forward("get_MinDelay", [&] { return m_channel->get_MinDelay(value); }); }
    HRESULT put_MinDelay(LONG value) override { return Forward("put_MinDelay", [&] { return m_channel->put_MinDelay(value); }); }
    HRESULT get_MaxDelay(LONG* value) override { return Forward("get_MaxDelay", [&] { return m_channel->get_MaxDelay(value); }); }
    HRESULT put_MaxDelay(LONG value) override { return Forward("put_MaxDelay", [&] { return m_channel->put_MaxDelay(value); }); }
    // The modification context is passed through untouched. Refusing one of these, such as
    // "SetMasterAddress", leaves the value in the real channel as it was.
    HRESULT SetBoardName(ULONG modificationContext, BSTR boardName) override { return Forward("SetBoardName", [&] { return m_channel->SetBoardName(modificationContext, boardName); }); }
    HRESULT SetMasterAddress(ULONG modificationContext, LONG masterAddress) override { return Forward("SetMasterAddress", [&] { return m_channel->SetMasterAddress(modificationContext, masterAddress); }); }
    HRESULT SetBaudRate(ULONG modificationContext, TioBaudRate baudRate) override { return Forward("SetBaudRate", [&] { return m_channel->SetBaudRate(modificationContext, baudRate); }); }
    HRESULT SetHighestAddress(ULONG modificationContext, LONG highestAddress) override { return Forward("SetHighestAddress", [&] { return m_channel->SetHighestAddress(modificationContext, highestAddress); }); }
    HRESULT SetMaxRetryCount(ULONG modificationContext, LONG maxRetryCount) override { return Forward("SetMaxRetryCount", [&] { return m_channel->SetMaxRetryCount(modificationContext, maxRetryCount); }); }
    HRESULT SetGapUpdateRate(ULONG modificationContext, LONG gapUpdateRate) override { return Forward("SetGapUpdateRate", [&] { return m_channel->SetGapUpdateRate(modificationContext, gapUpdateRate); }); }
    HRESULT SetSlotTime(ULONG modificationContext, LONG slotTime) override { return Forward("SetSlotTime", [&] { return m_channel->SetSlotTime(modificationContext, slotTime); }); }
    HRESULT SetQuietTime(ULONG modificationContext, LONG quietTime) override { return Forward("SetQuietTime", [&] { return m_channel->SetQuietTime(modificationContext, quietTime); }); }
    HRESULT SetTargetRotationTime(ULONG modificationContext, LONG targetRotationTime) override { return Forward("SetTargetRotationTime", [&] { return m_channel->SetTargetRotationTime(modificationContext, targetRotationTime); }); }
    HRESULT SetSetupTime(ULONG modificationContext, LONG setupTime) override { return Forward("SetSetupTime", [&] { return m_channel->SetSetupTime(modificationContext, setupTime); }); }
    HRESULT SetMinDelay(ULONG modificationContext, LONG minDelay) override { return Forward("SetMinDelay", [&] { return m_channel->SetMinDelay(modificationContext, minDelay); }); }
    HRESULT SetMaxDelay(ULONG modificationContext, LONG maxDelay) override { return Forward("SetMaxDelay", [&] { return m_channel->SetMaxDelay(modificationContext, maxDelay); }); }
    // The VARIANT_BOOL result is set only when the call is forwarded.
    HRESULT IsDuplicateBoardName(VARIANT_BOOL* duplicate) override { return Forward("IsDuplicateBoardName", [&] { return m_channel->IsDuplicateBoardName(duplicate); }); }
    HRESULT IsOnline(VARIANT_BOOL* online) override { return Forward("IsOnline", [&] { return m_channel->IsOnline(online); }); }
    // The events pointer goes through as given. On refusal, the real channel never receives the
    // request or the events pointer.
    HRESULT SetDeviceAddress(BSTR invokeId, LONG oldAddress, LONG newAddress, IQuamberSetAddressEvents* events) override { return Forward("SetDeviceAddress", [&] { return m_channel->SetDeviceAddress(invokeId, oldAddress, newAddress, events); }); }
    HRESULT get_LastAddedChild(BSTR* systemTag) override { return Forward("get_LastAddedChild", [&] { return m_channel->get_LastAddedChild(systemTag); }); }
    // The IO channel returned is whatever the real channel writes, not a wrapper. Its own methods
    // therefore cannot be refused through refusals.
    HRESULT get_IOChannel(IQuamberIOChannel** ioChannel) override { return Forward("get_IOChannel", [&] { return m_channel->get_IOChannel(ioChannel); }); }
    // The scan range uses BYTE rather than LONG and follows the same get_, put_ and Set naming for
    // its refusal keys.
    HRESULT get_ScanStartAddress(BYTE* address) override { return Forward("get_ScanStartAddress", [&] { return m_channel->get_ScanStartAddress(address); }); }
    HRESULT put_ScanStartAddress(BYTE address) override { return Forward("put_ScanStartAddress", [&] { return m_channel->put_ScanStartAddress(address); }); }
    HRESULT get_ScanEndAddress(BYTE* address) override { return Forward("get_ScanEndAddress", [&] { return m_channel->get_ScanEndAddress(address); }); }
    HRESULT put_ScanEndAddress(BYTE address) override { return Forward("put_ScanEndAddress", [&] { return m_channel->put_ScanEndAddress(address); }); }
    HRESULT SetScanStartAddress(ULONG modificationContext, BYTE address) override { return Forward("SetScanStartAddress", [&] { return m_channel->SetScanStartAddress(modificationContext, address); }); }
    HRESULT SetScanEndAddress(ULONG modificationContext, BYTE address) override { return Forward("SetScanEndAddress", [&] { return m_channel->SetScanEndAddress(modificationContext, address); }); }

    // Uses whatever communication holds at call time, so a pointer replaced after construction
    // takes effect on the next call.
    HRESULT Connect(BSTR invokeId, BYTE address, BYTE api, IQuamberCommunicationEvents* callback) override { return Forward("Connect", [&] { return communication->Connect(invokeId, address, api, callback); }); }
    HRESULT Disconnect(BSTR invokeId, BSTR reference) override { return Forward("Disconnect", [&] { return communication->Disconnect(invokeId, reference); }); }
    HRESULT AbortConnection(BSTR reference) override { return Forward("AbortConnection", [&] { return communication->AbortConnection(reference); }); }
    HRESULT Read(BSTR invokeId, BSTR reference, BYTE slot, BYTE index) override { return Forward("Read", [&] { return communication->Read(invokeId, reference, slot, index); }); }
    HRESULT Write(BSTR invokeId, BSTR reference, BYTE slot, BYTE index, BSTR value) override { return Forward("Write", [&] { return communication->Write(invokeId, reference, slot, index, value); }); }
    // The address array and callback are passed on unchanged to busScan.
    HRESULT StartScan(BSTR invokeId, SAFEARRAY* addresses, IQuamberBusScanEvents* callback) override { return Forward("StartScan", [&] { return busScan->StartScan(invokeId, addresses, callback); }); }
    HRESULT StopScan() override { return Forward("StopScan", [&] { return busScan->StopScan(); }); }

private:
    // The lambdas capture by reference and run inside this call before it returns, so arguments
    // and out parameters stay valid. Without a matching entry, the call's own HRESULT is returned
    // unchanged.
    template <class F>
    HRESULT Forward(const char* method, F&& call)
    {
        auto it = refusals.find(method);
        if (it == refusals.end())
            return call();
        // Builds an error with the configured code and text and records it against
        // IQuamberChannel::Iid, even for communication and bus-scan methods. The HRESULT returned
        // is what FSetErrorInfoWithoutSource gives back.
        CCmRef<CCmError> error(new CCmError(it->second.code, CCmString(it->second.text.c_str())));
        return FSetErrorInfoWithoutSource(IQuamberChannel::Iid, CCmErrorException(error));
    }

    // Held for the wrapper's whole life; every channel property and Set call goes through it.
    plat::com::ComPtr<IQuamberChannel4> m_channel;
};

} // namespace axtest
