// The frame host: a small command-line FDT frame on the demo's machine. It
// loads the DTM's module from the build, registers it in the machine's
// registry, creates a DTM object as a frame does, takes it through its life
// cycle online on board 0, runs a topology scan and prints the stations,
// then acts as the device DTM of the PA device (connect, read its tag from
// the physical block, disconnect) and releases everything. See --help.
#include "Platform/Base/WideString.h"
#include "Platform/Com/OleAuto.h"
#include "Platform/Com/Persist.h"
#include "Platform/Fdt/Fdt.h"
#include "Quamber/Core/QuamberTypeLib.h"
#include "Quamber/Xml/testing/XmlTestFiles.h"
#include "Simulation/FdtFrame/FakeDeviceDtm.h"
#include "Simulation/FdtFrame/FrameLog.h"
#include "Simulation/FdtFrame/ModuleLoader.h"
#include "Simulation/FdtFrame/ScriptedFrame.h"
#include "Simulation/FdtFrame/XmlChecker.h"
#include "Tools/DemoMachine/DemoMachine.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char kHelp[] =
    "usage: pb_frame_host [--family pci|pccard|pro-pci|pro-pc104|pro-pcie|gateway] [--keep-root]\n"
    "Sets up the demo's simulated machine (board 0 of the family in DP-master mode, the\n"
    "drivers loaded), loads the DTM's module as an FDT frame does, registers it, takes a\n"
    "DTM object online on board 0, scans the bus and prints the stations found, reads the\n"
    "PA device's tag as its device DTM through the DTM's channel, and releases everything.\n";

constexpr const char16_t* kSystemTag = u"Quamber_1";
constexpr const char16_t* kDeviceTag = u"PA_1";
constexpr const char16_t* kInitDocument =
    u"<FDT xmlns='x-schema:DTMInitSchema.xml' xmlns:fdt='x-schema:FDTDataTypesSchema.xml'><fdt:DtmDeviceType>"
    u"<fdt:VersionInformation name='Quamber DPV1'/><fdt:BusCategories>"
    u"<fdt:BusCategory busCategory='036D1499-387B-11D4-86E1-00E0987270B9'/></fdt:BusCategories>"
    u"</fdt:DtmDeviceType></FDT>";
constexpr const char16_t* kUserDocument =
    u"<FDT xmlns='x-schema:FDTUserInformationSchema.xml'><FDTUserInformation projectName='Demo plant' "
    u"userName='Engineer' userLevel='planningEngineer'/></FDT>";

struct Options {
    const demo::FamilyInfo* family = nullptr;
    bool keepRoot = false;
};

bool Parse(const std::vector<std::string>& args, Options& options, std::string& error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--keep-root") {
            options.keepRoot = true;
        } else if (args[i] == "--family" && i + 1 < args.size()) {
            options.family = demo::FindFamily(args[++i]);
            if (!options.family || demo::OnlyInModeOne(*options.family)) {
                error = "unknown family: " + args[i];
                return false;
            }
        } else {
            error = "unknown option: " + args[i];
            return false;
        }
    }
    return true;
}

// A BSTR for the length of one call.
class Bstr {
public:
    explicit Bstr(const std::u16string& text) : m_bstr(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~Bstr() { SysFreeString(m_bstr); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    operator BSTR() const { return m_bstr; }

private:
    BSTR m_bstr;
};

std::string Narrow(const std::u16string& text) { return plat::Utf16ToUtf8(text); }
std::u16string Wide(const std::string& text) { return plat::Utf8ToUtf16(text); }

std::string Hex(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// An attribute of the first element that has it, with or without a prefix.
std::optional<std::string> Attribute(const std::string& xml, const std::string& name)
{
    std::smatch match;
    if (!std::regex_search(xml, match, std::regex(" (?:[A-Za-z]+:)?" + name + "=\"([^\"]*)\"")))
        return std::nullopt;
    return match[1].str();
}

// The text of a PA string parameter (blank-padded) from its hex bytes.
std::string PaText(const std::string& hex)
{
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return text;
}

// A new invoke id: a GUID without braces, as frames send them.
std::u16string NewInvokeId()
{
    GUID guid{};
    CoCreateGuid(&guid);
    char16_t text[40] = {};
    const int length = StringFromGUID2(guid, text, 40);
    return length > 2 ? std::u16string(text + 1, static_cast<size_t>(length - 3)) : std::u16string();
}

std::u16string DpvDocument(const std::string& body)
{
    return Wide("<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTProfibusDPV1CommunicationSchema.xml\" "
                "xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">" +
                body + "</FDT>");
}

// A step failed: the message, and the program ends with exit code 1.
struct StepFailure {
    std::string text;
};
[[noreturn]] void Fail(const std::string& step, const std::string& cause) { throw StepFailure{step + " failed: " + cause}; }

void Print(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The frame's side of one session with the DTM.
class FrameSession {
public:
    FrameSession()
        : m_schemaFolder(xmltesting::InstallSchemaFolder()),
          m_checker(m_schemaFolder),
          m_frame(plat::com::ComPtr<fdtframe::ScriptedFrame>::Adopt(new fdtframe::ScriptedFrame(
              m_log, m_checker, std::u16string(m_schemaFolder.c_str(), m_schemaFolder.GetLength()))))
    {
        xmltesting::InstallLanguageFile();
    }

    void LoadModule()
    {
        const std::u16string path = fdtframe::InstallModule(QUAMBER_MODULE);
        m_module = std::make_unique<fdtframe::DtmModule>(path);
        if (!m_module->Handle())
            Fail("loading the DTM's module", "error " + std::to_string(m_module->LoadError()));
        const HRESULT hr = m_module->RegisterServer();
        if (FAILED(hr))
            Fail("registering the DTM's module", Hex(hr));
        Print("module: " + Narrow(path) + " loaded and registered");
    }

    void CreateDtm()
    {
        const HRESULT hr = CoCreateInstance(CLSID_QuamberGate, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                            reinterpret_cast<void**>(m_unknown.ReleaseAndGetAddressOf()));
        if (FAILED(hr))
            Fail("creating the DTM object", Hex(hr));
        m_dtm = m_unknown.As<IDtm>();
        m_persist = m_unknown.As<IPersistStreamInit>();
        if (!m_dtm || !m_persist)
            Fail("creating the DTM object", "no IDtm or IPersistStreamInit");
        Call("InitNew", m_persist->InitNew());
        Flag("Environment", [&](VARIANT_BOOL* r) { return m_dtm->Environment(Bstr(kSystemTag), m_frame.Get(), r); });
        Flag("InitNew", [&](VARIANT_BOOL* r) { return m_dtm->InitNew(Bstr(kInitDocument), r); });
        Flag("Config", [&](VARIANT_BOOL* r) { return m_dtm->Config(Bstr(kUserDocument), r); });
        Print("DTM object: created, environment set, initialised and configured");
    }

    void GoOnline()
    {
        Flag("SetCommunication", [&](VARIANT_BOOL* r) { return m_dtm->SetCommunication(nullptr, r); });
        const auto changes = m_log.CallsOf("OnOnlineStateChanged");
        if (changes.empty() || changes.back().arguments.at(1) != u"1")
            Fail("going online", "the DTM stayed offline (see its message: " + LastMessage() + ")");
        m_channel = FrameChannel();
        Print("online: the DTM's channel runs on board " + std::to_string(demo::kBoard));
    }

    void ScanTopology()
    {
        Print("topology scan: started (a new DTM object scans at 93.75 kBit/s: about 10 s)");
        auto topology = m_channel.As<IFdtChannelSubTopology>();
        VARIANT_BOOL accepted = VARIANT_FALSE;
        const HRESULT hr = topology ? topology->ScanRequest(Bstr(NewInvokeId()), &accepted) : E_NOINTERFACE;
        if (FAILED(hr) || !accepted)
            Fail("the topology scan", "refused (" + Hex(hr) + ")");
        if (!m_log.WaitFor("OnScanResponse", 1))
            Fail("the topology scan", "no answer");
        const std::string xml = Narrow(m_log.CallsOf("OnScanResponse").back().xml);
        const std::regex device("<(?:[A-Za-z]+:)?ProfibusDevice ([^>]*)>");
        std::vector<std::string> lines;
        for (auto it = std::sregex_iterator(xml.begin(), xml.end(), device); it != std::sregex_iterator(); ++it)
            lines.push_back(StationLine(" " + (*it)[1].str()));
        Print("topology scan: " + std::to_string(m_log.Count("OnProgress")) + " progress reports, " +
              std::to_string(lines.size()) + " stations");
        for (const std::string& line : lines)
            Print(line);
    }

    void ReadPaTag(UCHAR station)
    {
        fdtframe::DeviceParameters parameters;
        parameters.tag = kDeviceTag;
        parameters.busAddress = station;
        auto device = plat::com::ComPtr<fdtframe::FakeDeviceDtm>::Adopt(
            new fdtframe::FakeDeviceDtm(m_log, fdtframe::DeviceParameterDocument(parameters)));
        auto fdt = m_channel.As<IFdtCommunication>();
        if (!fdt)
            Fail("the device DTM's connect", "the channel has no IFdtCommunication");
        const std::string prefix = "device DTM " + Narrow(kDeviceTag) + " (station " + std::to_string(station) + "): ";

        Request("the device DTM's connect", "OnConnectResponse", [&](VARIANT_BOOL* accepted) {
            return device->Connect(fdt.Get(), NewInvokeId(),
                                   DpvDocument("<ConnectRequest api=\"0\" busAddress=\"" + std::to_string(station) +
                                               "\"/>"),
                                   accepted);
        });
        const std::string connected = Narrow(m_log.CallsOf("OnConnectResponse").back().xml);
        const std::string cr = Attribute(connected, "communicationReference").value_or("");
        if (connected.find("CommunicationError") != std::string::npos || !Attribute(connected, "maxLenDataUnit") ||
            Attribute(connected, "errorCode").value_or("") != "")
            Fail("the device DTM's connect", connected);
        Print(prefix + "connected, communication reference " + cr);

        Request("reading the tag", "OnTransactionResponse", [&](VARIANT_BOOL* accepted) {
            return device->Transaction(fdt.Get(), NewInvokeId(),
                                       DpvDocument("<ReadRequest communicationReference=\"" + cr + "\" slot=\"" +
                                                   std::to_string(demo::kPaTagSlot) + "\" index=\"" +
                                                   std::to_string(demo::kPaTagIndex) + "\"/>"),
                                       accepted);
        });
        const std::string read = Narrow(m_log.CallsOf("OnTransactionResponse").back().xml);
        const std::string errorCode = Attribute(read, "errorCode").value_or("");
        if (!errorCode.empty() || !Attribute(read, "byteArray"))
            Fail("reading the tag", errorCode.empty() ? read : "DPV1 error " + errorCode);
        Print(prefix + "tag \"" + PaText(*Attribute(read, "byteArray")) + "\"");

        Request("the device DTM's disconnect", "OnDisconnectResponse", [&](VARIANT_BOOL* accepted) {
            return device->Disconnect(fdt.Get(), NewInvokeId(),
                                      DpvDocument("<DisconnectRequest communicationReference=\"" + cr + "\"/>"),
                                      accepted);
        });
        Print(prefix + "disconnected");
    }

    void Release()
    {
        m_channel.Reset();
        Flag("PrepareToReleaseCommunication", [&](VARIANT_BOOL* r) { return m_dtm->PrepareToReleaseCommunication(r); });
        Flag("ReleaseCommunication", [&](VARIANT_BOOL* r) { return m_dtm->ReleaseCommunication(r); });
        Flag("PrepareToRelease", [&](VARIANT_BOOL* r) { return m_dtm->PrepareToRelease(r); });
        m_persist.Reset();
        m_dtm.Reset();
        m_unknown.Reset();
        if (m_module->CanUnloadNow() != S_OK)
            Fail("releasing the DTM", "the module still holds objects");
        m_module.reset();
        for (const std::u16string& problem : m_frame->XmlErrors())
            Fail("checking the DTM's documents", "the schemas refuse one: " + Narrow(problem));
        Print("released: the DTM object, its channel and the module");
    }

    // After a failure: whatever is still held goes, without further checks.
    void Abandon()
    {
        if (m_dtm) {
            VARIANT_BOOL ignored = VARIANT_FALSE;
            m_channel.Reset();
            m_dtm->PrepareToReleaseCommunication(&ignored);
            m_dtm->ReleaseCommunication(&ignored);
            m_dtm->PrepareToRelease(&ignored);
        }
        m_persist.Reset();
        m_dtm.Reset();
        m_unknown.Reset();
        m_module.reset();
    }

private:
    void Call(const char* method, HRESULT hr)
    {
        if (FAILED(hr))
            Fail(std::string("IDtm ") + method, Hex(hr));
    }
    template <class F>
    void Flag(const char* method, F&& call)
    {
        VARIANT_BOOL result = VARIANT_FALSE;
        Call(method, call(&result));
        if (result != VARIANT_TRUE)
            Fail(std::string("IDtm ") + method, "refused (" + LastMessage() + ")");
    }
    // A device DTM's request and the one answer it waits for.
    template <class F>
    void Request(const std::string& step, const char* answer, F&& call)
    {
        const size_t before = m_log.Count(answer);
        VARIANT_BOOL accepted = VARIANT_FALSE;
        const HRESULT hr = call(&accepted);
        if (FAILED(hr) || accepted != VARIANT_TRUE)
            Fail(step, "refused (" + Hex(hr) + ")");
        if (!m_log.WaitFor(answer, before + 1))
            Fail(step, "no answer");
    }

    plat::com::ComPtr<IFdtChannel> FrameChannel()
    {
        plat::com::ComPtr<IFdtChannelCollection> channels;
        auto dtmChannel = m_unknown.As<IDtmChannel>();
        if (!dtmChannel || FAILED(dtmChannel->GetChannels(channels.ReleaseAndGetAddressOf())) || !channels)
            Fail("getting the DTM's channel", "no channel collection");
        VARIANT index;
        VariantInit(&index);
        index.vt = VT_I4;
        index.lVal = 1;
        plat::com::ComPtr<IFdtChannel> channel;
        if (FAILED(channels->get_Item(&index, channel.ReleaseAndGetAddressOf())) || !channel)
            Fail("getting the DTM's channel", "no item 1");
        return channel;
    }

    // One station of the scan with the plant's name for it.
    static std::string StationLine(const std::string& attributes)
    {
        const int address = std::stoi(Attribute(attributes, "busAddress").value_or("-1"));
        const unsigned long ident = std::stoul(Attribute(attributes, "deviceTypeId").value_or("0"));
        std::string name = "(not in the plant's project)";
        for (const demo::PlantStation& s : demo::Plant())
            if (s.address == address)
                name = s.name;
        char line[96];
        std::snprintf(line, sizeof line, "  station %3d  ident 0x%04lX  %s", address, ident, name.c_str());
        return line;
    }

    // The last message the DTM showed through the frame, for a failure's text.
    std::string LastMessage() const
    {
        const auto dialogs = m_log.CallsOf("UserDialog");
        if (!dialogs.empty())
            return Narrow(dialogs.back().xml);
        const auto errors = m_log.CallsOf("OnErrorMessage");
        if (!errors.empty())
            return Narrow(errors.back().arguments.at(1));
        return "none";
    }

    fdtframe::FrameLog m_log;
    CCmString m_schemaFolder;
    fdtframe::XmlChecker m_checker;
    plat::com::ComPtr<fdtframe::ScriptedFrame> m_frame;
    std::unique_ptr<fdtframe::DtmModule> m_module;
    plat::com::ComPtr<IUnknown> m_unknown;
    plat::com::ComPtr<IDtm> m_dtm;
    plat::com::ComPtr<IPersistStreamInit> m_persist;
    plat::com::ComPtr<IFdtChannel> m_channel;
};

UCHAR PaStation()
{
    for (const demo::PlantStation& s : demo::Plant())
        if (s.pa)
            return s.address;
    return 0;
}

int Run(const Options& options)
{
    demo::MachineOptions machineOptions;
    machineOptions.family = options.family;
    machineOptions.keepRoot = options.keepRoot;
    demo::DemoMachine machine(machineOptions);
    if (!machine.Start()) {
        std::fprintf(stderr, "pb_frame_host: %s\n", machine.Error().c_str());
        machine.Stop();
        return 1;
    }
    Print("machine: " + std::string(machine.Family().description) + ", board " + std::to_string(demo::kBoard) +
          ", firmware \"" + machine.FirmwareText() + "\"");
    int code = 0;
    {
        FrameSession session;
        try {
            session.LoadModule();
            session.CreateDtm();
            session.GoOnline();
            session.ScanTopology();
            session.ReadPaTag(PaStation());
            session.Release();
        } catch (const StepFailure& failure) {
            std::fprintf(stderr, "pb_frame_host: %s\n", failure.text.c_str());
            session.Abandon();
            code = 1;
        }
    }
    if (!machine.Stop()) {
        std::fprintf(stderr, "pb_frame_host: %s\n", machine.Error().c_str());
        code = 1;
    }
    if (options.keepRoot)
        Print("system root kept: " + machine.Root().string());
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    Options options;
    std::string error;
    if (!Parse(args, options, error)) {
        std::fprintf(stderr, "pb_frame_host: %s\n%s", error.c_str(), kHelp);
        return 2;
    }
    const int code = Run(options);
    if (!demo::OutputProblem().empty()) {
        std::fprintf(stderr, "pb_frame_host: cannot write the output: %s\n", demo::OutputProblem().c_str());
        return 1;
    }
    return code;
}
