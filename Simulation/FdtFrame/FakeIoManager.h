// The I/O side of the DTM's runtime as the tests script it: an I/O manager
// with named boards, one fake I/O channel each, that records its start-ups
// and shut-downs and can be made to fail. FakeIoManagerScope makes the
// runtime take it.
#pragma once

#include "Platform/Com/ComObject.h"
#include "Quamber/Core/Runtime.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace fdtframe {

// One request the FDT channel made of a fake I/O channel.
struct FakeIoRequest {
    enum Kind { Connect, Disconnect, Read, Write, RunScan, StopScan, SetAddress };
    Kind kind = Connect;
    LONG transactionId = 0;
    TioStationAddress station;
    ULONG slot = 0;
    ULONG index = 0;
    ULONG length = 0;
    std::vector<BYTE> data;
    std::vector<UCHAR> addresses;
    ULONG oldAddress = 0;
    ULONG newAddress = 0;
};

// Answers a request inside the call: the HRESULT the I/O channel returns;
// it may report through the sink before returning, as the board's channel
// does for what it completes at once.
using FakeIoResponder = std::function<HRESULT(const FakeIoRequest&, CioResponseSink&)>;

// A board's I/O channel: Run keeps the sink and the bus parameters and
// refuses a second run (E_ACCESSDENIED) as the board's channel does; Run
// and Stop can be made to fail, and a hook runs inside each (before it
// answers) so a test can act while the FDT channel waits for it. Requests
// are recorded and answered by the responder (none: S_OK, and the test
// reports later through Sink()).
class FakeIoChannel : public CCmObject, public IdtmIoChannel {
public:
    explicit FakeIoChannel(std::u16string boardName) : m_boardName(std::move(boardName)) {}

    HRESULT Run(const TdtmBusParameters& parameters, CCmRef<CioResponseSink> sink) override;
    HRESULT Stop() override;
    CCmString GetBoardName() override;
    HRESULT Connect(LONG transactionId, const TioStationAddress& station) override;
    HRESULT Disconnect(LONG transactionId, const TioStationAddress& station) override;
    HRESULT Read(LONG transactionId, const TioStationAddress& station, ULONG slot, ULONG index,
                 ULONG length) override;
    HRESULT Write(LONG transactionId, const TioStationAddress& station, ULONG slot, ULONG index,
                  const CCmByteBuffer& value) override;
    HRESULT RunScan(const CCmArray<UCHAR>& addresses) override;
    HRESULT StopScan() override;
    HRESULT SetAddress(LONG transactionId, ULONG oldAddress, ULONG newAddress) override;

    void SetResponder(FakeIoResponder responder);
    std::vector<FakeIoRequest> Requests() const;
    std::vector<FakeIoRequest> RequestsOf(FakeIoRequest::Kind kind) const;

    bool IsRunning() const;
    CCmRef<CioResponseSink> Sink() const;
    TdtmBusParameters Parameters() const;
    int Runs() const { return m_runs; }
    int Stops() const { return m_stops; }
    // The next Run or Stop answers this code (S_OK: it works).
    void FailRun(HRESULT code) { m_runFailure = code; }
    void FailStop(HRESULT code) { m_stopFailure = code; }
    // Called inside every Run or Stop before it answers (on its thread).
    void OnRun(std::function<void()> hook);
    void OnStop(std::function<void()> hook);

private:
    // Records the request and answers it outside the lock.
    HRESULT Request(FakeIoRequest request);

    std::u16string m_boardName;
    mutable std::mutex m_lock;
    bool m_running = false;
    CCmRef<CioResponseSink> m_sink;
    TdtmBusParameters m_parameters{};
    std::function<void()> m_onRun;
    std::function<void()> m_onStop;
    FakeIoResponder m_responder;
    std::vector<FakeIoRequest> m_requests;
    std::atomic<int> m_runs{0};
    std::atomic<int> m_stops{0};
    std::atomic<HRESULT> m_runFailure{S_OK};
    std::atomic<HRESULT> m_stopFailure{S_OK};
};

// The manager's automation interface as the controls see it: the number of
// its boards (its I/O channels' own automation is not played).
class FakeIoManagerAutomation final : public plat::com::ComObject<IQuamberIOManager> {
public:
    explicit FakeIoManagerAutomation(ULONG boards) : m_boards(boards) {}
    HRESULT get_IOChannelCount(ULONG* count) override;
    HRESULT get_IOChannel(ULONG index, IQuamberIOChannel** channel) override;

private:
    ULONG m_boards;
};

class FakeIoManager : public CCmObject, public IdtmIoManager {
public:
    explicit FakeIoManager(std::vector<std::u16string> boards = {u"Board0"});

    void Startup() override;
    void Shutdown() override;
    bool IsWorkerThread() const override { return false; }
    CCmArray<CCmString> GetBoardNames() const override;
    CCmArray<CCmRef<IdtmIoChannel>> GetIoChannels() const override;
    CCmComPtr<IQuamberIOManager> GetAutomation() override;

    const std::vector<std::u16string>& Boards() const { return m_boards; }
    // The I/O channel of the board at that position.
    FakeIoChannel& Channel(size_t index) { return *m_channels.at(index); }
    bool IsStarted() const { return m_started; }
    int Startups() const { return m_startups; }
    int Shutdowns() const { return m_shutdowns; }
    // The next Startup throws this code (S_OK: it works).
    void FailStartup(HRESULT code) { m_startupFailure = code; }

private:
    std::vector<std::u16string> m_boards;
    std::vector<CCmRef<FakeIoChannel>> m_channels;
    std::atomic<bool> m_started{false};
    std::atomic<int> m_startups{0};
    std::atomic<int> m_shutdowns{0};
    std::atomic<HRESULT> m_startupFailure{S_OK};
};

// While it lives, every start of the runtime's services takes the manager
// (the same one each time); afterwards the runtime's own again.
class FakeIoManagerScope {
public:
    explicit FakeIoManagerScope(CCmRef<FakeIoManager> manager);
    ~FakeIoManagerScope();
    FakeIoManagerScope(const FakeIoManagerScope&) = delete;
    FakeIoManagerScope& operator=(const FakeIoManagerScope&) = delete;

    FakeIoManager& Manager() { return *m_manager; }

private:
    CCmRef<FakeIoManager> m_manager;
};

} // namespace fdtframe
