// CioManager: the process-wide owner of one I/O channel per DP-master board
// of the V5 board driver, read from the boards' registry keys at Startup.
// The runtime (Quamber/Core, CMain) starts it with the first DTM object and
// shuts it down with the last; FDT channels find their board's channel in
// GetChannels. Automation: IQuamberIOManager, whose elements are the
// channels' IQuamberIOChannel.
#pragma once

#include "Quamber/Communication/IoChannel.h"
#include "Quamber/Core/Runtime.h"
#include "Quamber/Framework/CmArray.h"
#include "Quamber/Framework/CmRegKey.h"

// The boards' keys under HKEY_LOCAL_MACHINE; on Windows 9x `BoardType`
// stands for `TypeId`.
inline constexpr WCHAR IO_BOARDS_KEY[] = u"SYSTEM\\CurrentControlSet\\Services\\Tavlon\\Parameters";
inline constexpr WCHAR IO_BOARDS_KEY_9X[] = u"System\\CurrentControlSet\\Services\\VxD\\PROFIBUS\\Tavlon\\Parameters";

class CioManager : public CCmObject, public IdtmIoManager, public IQuamberIOManager, public ISupportErrorInfo {
public:
    using ChannelArray = CCmArray<CCmRef<CioChannel>>;

    ULONG AddRef() override { return CCmObject::AddRef(); }
    ULONG Release() override { return CCmObject::Release(); }
    HRESULT QueryInterface(REFIID iid, void** object) override;
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

    // The process-wide manager between Startup and Shutdown, else empty.
    static CCmRef<CioManager> GetInstance();
    // A new manager, as the runtime's I/O manager factory makes one.
    static CCmRef<IdtmIoManager> Create();

    // Reads the boards (none when the key cannot be opened) and becomes the
    // process-wide instance. Never fails.
    void Startup() override;
    // Gives the instance up and drops the channels; it does not stop them
    // (their FDT channels do).
    void Shutdown() override;
    bool IsWorkerThread() const override;
    CCmArray<CCmString> GetBoardNames() const override;
    CCmArray<CCmRef<IdtmIoChannel>> GetIoChannels() const override;
    CCmComPtr<IQuamberIOManager> GetAutomation() override { return this; }

    // A copy sharing the array's payload: readers never see a change.
    ChannelArray GetChannels() const;

    // Reads every board key below the boards' key (Startup's step; the 9x
    // flag picks the key and the type value).
    void ReadBoards(bool windows9x);

    // IQuamberIOManager.
    HRESULT get_IOChannelCount(ULONG* count) override;
    HRESULT get_IOChannel(ULONG index, IQuamberIOChannel** channel) override;

private:
    // One board key; a board that is no DP master, lacks a required value
    // or has a name that is no board number is skipped (false).
    bool ReadBoardFromRegistry(CCmRegKey& key, const CCmString& name, bool windows9x);

    CCmRef<CCmCriticalSection> m_lock{new CCmCriticalSection};
    ChannelArray m_channels;
};
