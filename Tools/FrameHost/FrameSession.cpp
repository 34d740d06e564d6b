/*
 * Runs the frame's side of one session with the DTM, step by step, and turns each failed step into
 * a StepFailure thrown by Fail. The steps share m_log, the log that the scripted frame and the
 * fake device DTM write into. Answers that arrive later are awaited by count in that log, and
 * their XML is read back from its last entry. The calls need this order: LoadModule registers the
 * class that CreateDtm instantiates, and GoOnline sets the m_channel that ScanTopology and Connect
 * use. Release tears down in reverse and checks that the module can unload; Abandon does the same
 * teardown without any checks.
 */
#include "Tools/FrameHost/FrameSession.h"

#include "Platform/Base/WideString.h"
#include "Quamber/Xml/testing/XmlTestFiles.h"
#include "Tools/DemoMachine/DemoMachine.h"

#include <cstdio>
#include <regex>
#include <vector>

namespace framehost {
namespace {

// kSystemTag is the system tag given to IDtm::Environment; kDeviceTag is the tag of the fake
// device DTM and appears in DevicePrefix.
constexpr const char16_t* kSystemTag = u"Quamber_1";
constexpr const char16_t* kDeviceTag = u"PA_1";
// The DTM type description passed to IDtm::InitNew.
constexpr const char16_t* kInitDocument =
    u"<FDT xmlns='x-schema:DTMInitSchema.xml' xmlns:fdt='x-schema:FDTDataTypesSchema.xml'><fdt:DtmDeviceType>"
    u"<fdt:VersionInformation name='Quamber DPV1'/><fdt:BusCategories>"
    u"<fdt:BusCategory busCategory='036D1499-387B-11D4-86E1-00E0987270B9'/></fdt:BusCategories>"
    u"</fdt:DtmDeviceType></FDT>";
// The user information passed to IDtm::Config.
constexpr const char16_t* kUserDocument =
    u"<FDT xmlns='x-schema:FDTUserInformationSchema.xml'><FDTUserInformation projectName='Demo plant' "
    u"userName='Engineer' userLevel='planningEngineer'/></FDT>";

std::string Narrow(const std::u16string& text) { return plat::Utf16ToUtf8(text); }
std::u16string Wide(const std::string& text) { return plat::Utf8ToUtf16(text); }

// Casting to unsigned prints a failure code in full, e.g. E_NOINTERFACE as "0x80004002"; with
// "0x", 8 digits and the terminator, 11 of the 16 chars are used.
std::string Hex(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// The text of a PA string parameter (blank-padded) from its hex bytes.
std::string PaText(const std::string& hex)
{
    // Each pair of hex digits becomes one char, and an odd last digit is ignored: "4142200000"
    // gives "AB", a blank and two NULs, which the trim below reduces to "AB".
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return text;
}

// Wraps a request element in the PROFIBUS DPV1 communication schema's FDT root, with the fdt
// prefix declared.
std::u16string DpvDocument(const std::string& body)
{
    return Wide("<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTProfibusDPV1CommunicationSchema.xml\" "
                "xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">" +
                body + "</FDT>");
}

// The text reads "<step> failed: <cause>"; being noreturn lets callers use it as the end of any
// branch.
[[noreturn]] void Fail(const std::string& step, const std::string& cause) { throw StepFailure{step + " failed: " + cause}; }

// One station of the scan with the plant's name for it.
std::string StationLine(const std::string& attributes)
{
    // A station without busAddress gets -1, which matches no plant station; a station without
    // deviceTypeId gets ident 0.
    const int address = std::stoi(Attribute(attributes, "busAddress").value_or("-1"));
    const unsigned long ident = std::stoul(Attribute(attributes, "deviceTypeId").value_or("0"));
    std::string name = "(not in the plant's project)";
    // If more than one plant station has the address, the last one's name wins; with no match the
    // placeholder stays.
    for (const demo::PlantStation& s : demo::Plant())
        if (s.address == address)
            name = s.name;
    char line[96];
    // Address 5 with ident 0x81C gives "  station   5  ident 0x081C  <name>"; snprintf cuts the
    // line at 95 chars.
    std::snprintf(line, sizeof line, "  station %3d  ident 0x%04lX  %s", address, ident, name.c_str());
    return line;
}

std::string DevicePrefix(UCHAR station)
{
    return "device DTM " + Narrow(kDeviceTag) + " (station " + std::to_string(station) + "): ";
}

} // namespace

// The length comes from size(), so the BSTR holds the text exactly; it is freed when the Bstr goes
// at the end of the full expression.
Bstr::Bstr(const std::u16string& text) : m_bstr(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}

Bstr::~Bstr() { SysFreeString(m_bstr); }

std::u16string NewInvokeId()
{
    // StringFromGUID2 returns the count including the terminator, 39 for "{...}", so text+1 with
    // length-3 drops both braces and the NUL, leaving 36 chars; a return of 0 gives an empty id.
    GUID guid{};
    CoCreateGuid(&guid);
    char16_t text[40] = {};
    const int length = StringFromGUID2(guid, text, 40);
    return length > 2 ? std::u16string(text + 1, static_cast<size_t>(length - 3)) : std::u16string();
}

std::optional<std::string> Attribute(const std::string& xml, const std::string& name)
{
    // Only the first match counts: a space, an optional prefix such as "fdt:", the name, and a
    // double-quoted value; single-quoted values are not found.
    std::smatch match;
    if (!std::regex_search(xml, match, std::regex(" (?:[A-Za-z]+:)?" + name + "=\"([^\"]*)\"")))
        return std::nullopt;
    return match[1].str();
}

// m_schemaFolder is declared before m_checker and m_frame, so it is filled before they use it;
// Adopt takes the new frame's first reference.
FrameSession::FrameSession(Output output)
    : m_output(std::move(output)),
      m_schemaFolder(xmltesting::InstallSchemaFolder()),
      m_checker(m_schemaFolder),
      m_frame(plat::com::ComPtr<fdtframe::ScriptedFrame>::Adopt(new fdtframe::ScriptedFrame(
          m_log, m_checker, std::u16string(m_schemaFolder.c_str(), m_schemaFolder.GetLength()))))
{
    xmltesting::InstallLanguageFile();
}

FrameSession::~FrameSession() = default;

void FrameSession::LoadModule(const char* modulePath)
{
    // The returned path is both the module that is loaded and the text in the report.
    const std::u16string path = fdtframe::InstallModule(modulePath);
    m_module = std::make_unique<fdtframe::DtmModule>(path);
    // A null handle means the load failed; LoadError gives the number for the cause.
    if (!m_module->Handle())
        Fail("loading the DTM's module", "error " + std::to_string(m_module->LoadError()));
    const HRESULT hr = m_module->RegisterServer();
    if (FAILED(hr))
        Fail("registering the DTM's module", Hex(hr));
    m_output("module: " + Narrow(path) + " loaded and registered");
}

void FrameSession::CreateDtm()
{
    // The object comes from the class that RegisterServer made available, so LoadModule must come
    // first.
    const HRESULT hr = CoCreateInstance(CLSID_QuamberGate, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                        reinterpret_cast<void**>(m_unknown.ReleaseAndGetAddressOf()));
    if (FAILED(hr))
        Fail("creating the DTM object", Hex(hr));
    m_dtm = m_unknown.As<IDtm>();
    m_persist = m_unknown.As<IPersistStreamInit>();
    // Both interfaces are required; a DTM without either is refused before any call.
    if (!m_dtm || !m_persist)
        Fail("creating the DTM object", "no IDtm or IPersistStreamInit");
    // Persistence InitNew comes first, then Environment hands over the scripted frame, then
    // IDtm::InitNew and Config; each Flag stops the chain at the first refusal.
    Call("InitNew", m_persist->InitNew());
    Flag("Environment", [&](VARIANT_BOOL* r) { return m_dtm->Environment(Bstr(kSystemTag), m_frame.Get(), r); });
    Flag("InitNew", [&](VARIANT_BOOL* r) { return m_dtm->InitNew(Bstr(kInitDocument), r); });
    Flag("Config", [&](VARIANT_BOOL* r) { return m_dtm->Config(Bstr(kUserDocument), r); });
    m_output("DTM object: created, environment set, initialised and configured");
}

void FrameSession::SetBusParameters(const BusParameters& parameters)
{
    // m_channel is still empty before GoOnline, so the channel is fetched fresh here.
    auto channel = FrameChannel().As<IQuamberChannel>();
    if (!channel)
        Fail("setting the bus parameters", "the channel has no IQuamberChannel");
    // The first failing property throws, and the ones after it are left as they were.
    Call("put_BaudRate", channel->put_BaudRate(parameters.baudRate));
    Call("put_SlotTime", channel->put_SlotTime(parameters.slotTime));
    Call("put_TargetRotationTime", channel->put_TargetRotationTime(parameters.targetRotationTime));
    Call("put_SetupTime", channel->put_SetupTime(parameters.setupTime));
    Call("put_MinDelay", channel->put_MinDelay(parameters.minDelay));
    Call("put_MaxDelay", channel->put_MaxDelay(parameters.maxDelay));
}

void FrameSession::GoOnline()
{
    // Acceptance alone is not enough: only the last OnOnlineStateChanged, with second argument
    // "1", counts as online.
    Flag("SetCommunication", [&](VARIANT_BOOL* r) { return m_dtm->SetCommunication(nullptr, r); });
    const auto changes = m_log.CallsOf("OnOnlineStateChanged");
    if (changes.empty() || changes.back().arguments.at(1) != u"1")
        Fail("going online", "the DTM stayed offline (see its message: " + LastMessage() + ")");
    // The channel is kept only now, so the scan and the device DTM's calls work on the channel
    // that went online.
    m_channel = FrameChannel();
    m_output("online: the DTM's channel runs on board " + std::to_string(demo::kBoard));
}

void FrameSession::ScanTopology()
{
    m_output("topology scan: started (a new DTM object scans at 93.75 kBit/s: about 10 s)");
    auto topology = m_channel.As<IFdtChannelSubTopology>();
    VARIANT_BOOL accepted = VARIANT_FALSE;
    // A channel without the sub-topology interface counts as refused with E_NOINTERFACE in the
    // cause.
    const HRESULT hr = topology ? topology->ScanRequest(Bstr(NewInvokeId()), &accepted) : E_NOINTERFACE;
    if (FAILED(hr) || !accepted)
        Fail("the topology scan", "refused (" + Hex(hr) + ")");
    if (!m_log.WaitFor("OnScanResponse", 1))
        Fail("the topology scan", "no answer");
    const std::string xml = Narrow(m_log.CallsOf("OnScanResponse").back().xml);
    // The capture starts at the element's first attribute, so a space is put before it; Attribute
    // needs a space in front of each name.
    const std::regex device("<(?:[A-Za-z]+:)?ProfibusDevice ([^>]*)>");
    std::vector<std::string> lines;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), device); it != std::sregex_iterator(); ++it)
        lines.push_back(StationLine(" " + (*it)[1].str()));
    // The progress count covers every OnProgress in the log, not only those of this scan.
    m_output("topology scan: " + std::to_string(m_log.Count("OnProgress")) + " progress reports, " +
             std::to_string(lines.size()) + " stations");
    for (const std::string& line : lines)
        m_output(line);
}

void FrameSession::ReadPaTag(UCHAR station)
{
    const std::string prefix = DevicePrefix(station);
    // The tag read needs the connection's communication reference, and the connection is closed
    // only after a positive read.
    const std::string cr = Connect(station);
    m_output(prefix + "connected, communication reference " + cr);
    const std::string read = Read(cr, demo::kPaTagSlot, demo::kPaTagIndex);
    const std::string errorCode = Attribute(read, "errorCode").value_or("");
    // A present errorCode names the DPV1 error; a response with neither an error nor byteArray
    // becomes the cause whole.
    if (!errorCode.empty() || !Attribute(read, "byteArray"))
        Fail("reading the tag", errorCode.empty() ? read : "DPV1 error " + errorCode);
    m_output(prefix + "tag \"" + PaText(*Attribute(read, "byteArray")) + "\"");
    Disconnect(cr);
    m_output(prefix + "disconnected");
}

std::string FrameSession::Connect(UCHAR station)
{
    fdtframe::DeviceParameters parameters;
    parameters.tag = kDeviceTag;
    parameters.busAddress = station;
    // Each Connect makes a new fake device DTM that writes into the same log; any earlier one is
    // released by the reassignment.
    m_device = plat::com::ComPtr<fdtframe::FakeDeviceDtm>::Adopt(
        new fdtframe::FakeDeviceDtm(m_log, fdtframe::DeviceParameterDocument(parameters)));
    m_communication = m_channel.As<IFdtCommunication>();
    if (!m_communication)
        Fail("the device DTM's connect", "the channel has no IFdtCommunication");
    Request("the device DTM's connect", "OnConnectResponse", [&](VARIANT_BOOL* accepted) {
        return m_device->Connect(
            m_communication.Get(), NewInvokeId(),
            DpvDocument("<ConnectRequest api=\"0\" busAddress=\"" + std::to_string(station) + "\"/>"), accepted);
    });
    const std::string connected = Narrow(m_log.CallsOf("OnConnectResponse").back().xml);
    // Any CommunicationError element, a missing maxLenDataUnit or a non-empty errorCode fails the
    // connect, with the whole response as the cause.
    if (connected.find("CommunicationError") != std::string::npos || !Attribute(connected, "maxLenDataUnit") ||
        Attribute(connected, "errorCode").value_or("") != "")
        Fail("the device DTM's connect", connected);
    // An answer without a reference yields an empty string.
    return Attribute(connected, "communicationReference").value_or("");
}

std::string FrameSession::Read(const std::string& communicationReference, int slot, int index)
{
    Request("reading slot " + std::to_string(slot) + " index " + std::to_string(index), "OnTransactionResponse",
            [&](VARIANT_BOOL* accepted) {
                return m_device->Transaction(m_communication.Get(), NewInvokeId(),
                                             DpvDocument("<ReadRequest communicationReference=\"" +
                                                         communicationReference + "\" slot=\"" +
                                                         std::to_string(slot) + "\" index=\"" +
                                                         std::to_string(index) + "\"/>"),
                                             accepted);
            });
    // The newest transaction answer is returned whatever it says; ReadPaTag judges it.
    return Narrow(m_log.CallsOf("OnTransactionResponse").back().xml);
}

void FrameSession::Disconnect(const std::string& communicationReference)
{
    Request("the device DTM's disconnect", "OnDisconnectResponse", [&](VARIANT_BOOL* accepted) {
        return m_device->Disconnect(
            m_communication.Get(), NewInvokeId(),
            DpvDocument("<DisconnectRequest communicationReference=\"" + communicationReference + "\"/>"), accepted);
    });
}

void FrameSession::Release()
{
    // The references held through the channel go before the DTM's release calls, and the DTM's own
    // interfaces go after them, so CanUnloadNow can answer S_OK.
    m_communication.Reset();
    m_device.Reset();
    m_channel.Reset();
    Flag("PrepareToReleaseCommunication", [&](VARIANT_BOOL* r) { return m_dtm->PrepareToReleaseCommunication(r); });
    Flag("ReleaseCommunication", [&](VARIANT_BOOL* r) { return m_dtm->ReleaseCommunication(r); });
    Flag("PrepareToRelease", [&](VARIANT_BOOL* r) { return m_dtm->PrepareToRelease(r); });
    m_persist.Reset();
    m_dtm.Reset();
    m_unknown.Reset();
    // On failure the module stays loaded, held by m_module.
    if (m_module->CanUnloadNow() != S_OK)
        Fail("releasing the DTM", "the module still holds objects");
    m_module.reset();
    // Only the first schema error is reported, because Fail throws.
    for (const std::u16string& problem : m_frame->XmlErrors())
        Fail("checking the DTM's documents", "the schemas refuse one: " + Narrow(problem));
    m_output("released: the DTM object, its channel and the module");
}

void FrameSession::Abandon()
{
    m_communication.Reset();
    m_device.Reset();
    m_channel.Reset();
    // m_dtm is empty when CreateDtm failed early; results and HRESULTs are ignored so the teardown
    // always runs to the end.
    if (m_dtm) {
        VARIANT_BOOL ignored = VARIANT_FALSE;
        m_dtm->PrepareToReleaseCommunication(&ignored);
        m_dtm->ReleaseCommunication(&ignored);
        m_dtm->PrepareToRelease(&ignored);
    }
    m_persist.Reset();
    m_dtm.Reset();
    m_unknown.Reset();
    m_module.reset();
}

void FrameSession::Call(const char* method, HRESULT hr)
{
    // Only the HRESULT is checked; the refusal flag is Flag's concern.
    if (FAILED(hr))
        Fail(std::string("IDtm ") + method, Hex(hr));
}

template <class F>
void FrameSession::Flag(const char* method, F&& call)
{
    // The flag starts out false, so a method that never sets it counts as a refusal; any value
    // other than VARIANT_TRUE fails.
    VARIANT_BOOL result = VARIANT_FALSE;
    Call(method, call(&result));
    if (result != VARIANT_TRUE)
        Fail(std::string("IDtm ") + method, "refused (" + LastMessage() + ")");
}

// A device DTM's request and the one answer it waits for.
template <class F>
void FrameSession::Request(const std::string& step, const char* answer, F&& call)
{
    // Counting first makes WaitFor wait for a new answer, not one left from an earlier request of
    // the same kind.
    const size_t before = m_log.Count(answer);
    VARIANT_BOOL accepted = VARIANT_FALSE;
    const HRESULT hr = call(&accepted);
    if (FAILED(hr) || accepted != VARIANT_TRUE)
        Fail(step, "refused (" + Hex(hr) + ")");
    if (!m_log.WaitFor(answer, before + 1))
        Fail(step, "no answer");
}

plat::com::ComPtr<IFdtChannel> FrameSession::FrameChannel()
{
    plat::com::ComPtr<IFdtChannelCollection> channels;
    auto dtmChannel = m_unknown.As<IDtmChannel>();
    // GetChannels can fail or return nothing; both cases end in the same failure.
    if (!dtmChannel || FAILED(dtmChannel->GetChannels(channels.ReleaseAndGetAddressOf())) || !channels)
        Fail("getting the DTM's channel", "no channel collection");
    VARIANT index;
    VariantInit(&index);
    // The collection is asked for item 1 as a VT_I4 VARIANT.
    index.vt = VT_I4;
    index.lVal = 1;
    plat::com::ComPtr<IFdtChannel> channel;
    if (FAILED(channels->get_Item(&index, channel.ReleaseAndGetAddressOf())) || !channel)
        Fail("getting the DTM's channel", "no item 1");
    return channel;
}

// The last message the DTM showed through the frame, for a failure's text.
std::string FrameSession::LastMessage() const
{
    // A dialog's XML is preferred over the second argument of OnErrorMessage; "none" when the DTM
    // showed neither.
    const auto dialogs = m_log.CallsOf("UserDialog");
    if (!dialogs.empty())
        return Narrow(dialogs.back().xml);
    const auto errors = m_log.CallsOf("OnErrorMessage");
    if (!errors.empty())
        return Narrow(errors.back().arguments.at(1));
    return "none";
}

} // namespace framehost
