// The frame's side of one session with the DTM: loads its module, creates a
// DTM object as a frame does, takes it online on the machine's board 0, scans
// the bus and acts as a device DTM below its channel (connect, DPV1 reads,
// disconnect), then releases everything. Each step throws StepFailure with
// the step and its cause when it fails. Used by the frame host and by the
// benchmark of a device DTM's read through the DTM.
#pragma once

#include "Platform/Com/OleAuto.h"
#include "Platform/Com/Persist.h"
#include "Platform/Fdt/Fdt.h"
#include "Quamber/Core/QuamberTypeLib.h"
#include "Simulation/FdtFrame/FakeDeviceDtm.h"
#include "Simulation/FdtFrame/FrameLog.h"
#include "Simulation/FdtFrame/ModuleLoader.h"
#include "Simulation/FdtFrame/ScriptedFrame.h"
#include "Simulation/FdtFrame/XmlChecker.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace framehost {

struct StepFailure {
    std::string text;
};

// A BSTR for the length of one call.
class Bstr {
public:
    explicit Bstr(const std::u16string& text);
    ~Bstr();
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return m_bstr; }

private:
    BSTR m_bstr;
};

// A new invoke id: a GUID without braces, as frames send them.
std::u16string NewInvokeId();

// An attribute of the first element that has it, with or without a prefix.
std::optional<std::string> Attribute(const std::string& xml, const std::string& name);

// Bus parameters a frame gives the DTM's channel before it goes online.
struct BusParameters {
    TioBaudRate baudRate = ioBaudRate1m5;
    LONG slotTime = 300;
    LONG targetRotationTime = 100000;
    LONG setupTime = 1;
    LONG minDelay = 11;
    LONG maxDelay = 150;
};

class FrameSession {
public:
    // Where the steps report what they did, one line at a time.
    using Output = std::function<void(const std::string&)>;

    explicit FrameSession(Output output);
    ~FrameSession();
    FrameSession(const FrameSession&) = delete;
    FrameSession& operator=(const FrameSession&) = delete;

    void LoadModule(const char* modulePath);
    void CreateDtm();
    // Before GoOnline: the channel's bus parameters (a new object's are 93.75 kBit/s).
    void SetBusParameters(const BusParameters& parameters);
    void GoOnline();
    void ScanTopology();
    // Connect, read the physical block's tag, disconnect.
    void ReadPaTag(UCHAR station);

    // A device DTM below the channel connects to the station; returns the
    // communication reference of the connection.
    std::string Connect(UCHAR station);
    // A ReadRequest on the connection; returns its ReadResponse document
    // (positive or not) once it arrived.
    std::string Read(const std::string& communicationReference, int slot, int index);
    void Disconnect(const std::string& communicationReference);

    void Release();
    // After a failure: whatever is still held goes, without further checks.
    void Abandon();

    // What a frame window showing one of the DTM's controls works with.
    IUnknown* Dtm() const { return m_unknown.Get(); }
    fdtframe::DtmModule& Module() const { return *m_module; }
    const fdtframe::FrameLog& Log() const { return m_log; }

private:
    void Call(const char* method, HRESULT hr);
    template <class F>
    void Flag(const char* method, F&& call);
    template <class F>
    void Request(const std::string& step, const char* answer, F&& call);
    plat::com::ComPtr<IFdtChannel> FrameChannel();
    std::string LastMessage() const;

    Output m_output;
    fdtframe::FrameLog m_log;
    CCmString m_schemaFolder;
    fdtframe::XmlChecker m_checker;
    plat::com::ComPtr<fdtframe::ScriptedFrame> m_frame;
    std::unique_ptr<fdtframe::DtmModule> m_module;
    plat::com::ComPtr<IUnknown> m_unknown;
    plat::com::ComPtr<IDtm> m_dtm;
    plat::com::ComPtr<IPersistStreamInit> m_persist;
    plat::com::ComPtr<IFdtChannel> m_channel;
    plat::com::ComPtr<fdtframe::FakeDeviceDtm> m_device;
    plat::com::ComPtr<IFdtCommunication> m_communication;
};

} // namespace framehost
