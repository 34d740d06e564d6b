// The applet's application object: the five driver services, the board table
// of 256 node slots (slot = board number) with its operations, and the two
// events through which a worker thread asks the dialog to redraw its tree.
//
// Apply and scan run on a worker thread (StartApply, StartScan) while the
// dialog's thread sits in its progress loop; the worker changes the table
// only between its refresh request and the dialog's answer, or while the
// dialog waits for it to end.
#pragma once

#include "ControlPanel/DriverService.h"
#include "ControlPanel/KolmaNode.h"
#include "ControlPanel/Messages.h"
#include "Platform/Base/WinTypes.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace olvane {

// Indexes of the driver services.
inline constexpr size_t kProtocolDriver = 0;   // Nesbor
inline constexpr size_t kV5Driver = 1;         // Tavlon
inline constexpr size_t kPnpDriver = 2;        // Sulmek
inline constexpr size_t kV6Driver = 3;         // Ristel
inline constexpr size_t kUsbDriver = 4;        // KOLMAusb
inline constexpr size_t kDriverServiceCount = 5;

// The board numbers the V6 driver serves (a board in operation mode 1).
inline constexpr int kV6BoardSlots = 12;

// Results of apply.
inline constexpr int kApplyDone = 0;
inline constexpr int kApplyFailed = 20;

// The scan's progress text: written by the worker, read by the dialog.
class ProgressText {
public:
    // Texts longer than the dialog's buffer are cut, as the buffer cuts them.
    static constexpr size_t kCapacity = 599;
    void Set(std::u16string_view text);
    std::u16string Get() const;

private:
    mutable std::mutex m_lock;
    std::u16string m_text;
};

class COlvaneApp {
public:
    static constexpr int kSlotCount = 256;

    COlvaneApp();
    ~COlvaneApp();
    COlvaneApp(const COlvaneApp&) = delete;
    COlvaneApp& operator=(const COlvaneApp&) = delete;

    // The application object of the process (the last one made), or null.
    static COlvaneApp* Current();

    // ---- messages to the person ----
    // Null sends them to the object's own log.
    void SetMessageSink(MessageSink* sink);
    MessageLog& Log() { return m_log; }
    const MessageLog& Log() const { return m_log; }
    // Shows a string of the table with its values filled in.
    void ShowMessage(UINT stringId, const std::u16string& text);

    // ---- the board table ----
    CKolmaNode* Node(int slot) const;
    // Puts a node into its slot (the slot owns it); the node it replaces is deleted.
    void SetNode(int slot, std::unique_ptr<CKolmaNode> node);
    std::unique_ptr<CKolmaNode> TakeNode(int slot);
    void ClearNodes();

    // The lowest empty slot; -1 when all are used.
    int FindFreeSlot() const;
    // The lowest empty slot a board of this operation mode can use: in mode 1
    // only slots 0-11, which the V6 driver serves; -1 when there is none.
    int FindFreeSlot(DWORD operationMode) const;
    // Whether a board of this mode can run in this slot.
    static bool SlotServesMode(int slot, DWORD operationMode);

    void LoadAllNodes();
    void LoadFirstNodes(int count);
    // 0 when every probe succeeded, 20 otherwise.
    int ProbeAllNodes();
    int ProbeFirstNodes(int count);
    // Every slot in order: the node's record, or both keys deleted for an
    // empty slot. False when a write failed (each failure is shown).
    bool WriteAllNodes();
    // Write, restart the drivers, probe: 0, or 20 when another program has a
    // board open (message 111, nothing written), a write or restart failed,
    // or a probe failed. The configuration counts as saved (the changed flag
    // is cleared) once it is written in full.
    int ApplyConfiguration();
    // What OK does: look up the gateways, write, restart. False when blocked
    // or when a write or restart failed.
    bool SaveConfiguration();
    // The scan: false only when another program has a board open.
    bool ScanForBoards(ProgressText& status);
    // One board type of the scan; 0 when nothing was made for it.
    int ScanBoardType(DWORD typeId, DWORD subTypeId, int& found, int& boards, int& isaBoards);
    // One entry of the gateway list; false when there is no usable one.
    bool ReadGatewayEntry(int index, DWORD& subTypeId, std::u16string& address, DWORD& bus);

    // ---- names ----
    bool MarkDuplicateNames();
    bool IsNameUnused(const std::u16string& name, int count) const;
    // Whether a node other than `self` (null: any node) bears this name,
    // letter case not counted.
    bool IsNameTakenByOther(const std::u16string& name, const CKolmaNode* self) const;
    bool CheckNameUnique(CKolmaNode& node);
    std::u16string ProposeNodeName() const;

    // ---- drivers ----
    const DriverService& Service(size_t index) const { return m_services[index]; }
    // Stops the protocol, V5 and V6 drivers and starts them in the reverse
    // order; false when one failed (each failure is shown).
    bool RestartDrivers();
    bool StopDriver(size_t index);
    bool StartDriver(size_t index);

    // ---- refresh handshake ----
    HANDLE RefreshEvent() const { return m_refreshEvent; }
    HANDLE DoneEvent() const { return m_doneEvent; }
    // On a worker: asks the dialog to redraw and waits until it has.
    void SignalRefreshAndWait();

    // ---- workers ----
    // Runs ApplyConfiguration / ScanForBoards on a new thread; the handle is
    // the caller's to wait on and close. Null when no thread could start.
    HANDLE StartApply();
    HANDLE StartScan(ProgressText& status);
    // Probes every node (ProbeAllNodes), for the dialog's start.
    HANDLE StartProbe();
    // The result of the last worker once it has ended.
    int WorkerResult() const { return m_workerResult; }

    // Whether another program has a board open (OpenDeviceCounter of either
    // driver); shows message 111 when it does.
    bool ConfigurationBlocked();
    // The same question without the message.
    bool IsBoardOpen() const;

private:
    std::unique_ptr<CKolmaNode> LoadNode(int slot) const;
    bool ProbeNode(int slot);
    void ResolveGateways(int count);
    bool WriteAndRestart();
    void ReportWriteFailure(const WriteFailure& failure);
    // Shows a driver's failure (the string names driver and error).
    bool ReportDriverResult(size_t index, DWORD error, UINT failureText);

    std::array<DriverService, kDriverServiceCount> m_services;
    HANDLE m_refreshEvent = nullptr;
    HANDLE m_doneEvent = nullptr;
    std::array<std::unique_ptr<CKolmaNode>, kSlotCount> m_nodes;

    MessageLog m_log;
    MessageSink* m_sink = nullptr;
    std::atomic<int> m_workerResult{0};
};

} // namespace olvane
