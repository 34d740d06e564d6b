#include "Quamber/Framework/CmDump.h"

#include "Platform/Base/Clock.h"
#include "Platform/Win32/CrtFile.h"
#include "Platform/Win32/Files.h"
#include "Quamber/Framework/CmLock.h"
#include "Quamber/Framework/CmRegKey.h"

#include <array>
#include <atomic>
#include <string>

namespace {

enum Switch : size_t {
    kConfig,
    kConnectRequest,
    kDisconnectRequest,
    kEnvironment,
    kGetChannelParameters,
    kGetChannelFunctions,
    kGetDocumentation,
    kGetFunctions,
    kGetInformation,
    kGetInformationChild,
    kGetParameters,
    kGetSupportedProtocols,
    kInitNew,
    kInvokeFunctionRequest,
    kOnAbort,
    kOnConnectResponse,
    kOnDisconnectResponse,
    kOnParameterChanged,
    kOnScanResponse,
    kOnTransactionResponse,
    kSetChannelParameters,
    kSetParameters,
    kTransactionRequest,
    kUserDialog,
    kInitializeTLQLogging,
    kSwitchCount
};

// The registry values, in the order they are read.
constexpr LPCWSTR kSwitchNames[kSwitchCount] = {
    u"DumpConfig",
    u"DumpConnectRequest",
    u"DumpDisconnectRequest",
    u"DumpEnvironment",
    u"DumpGetChannelParameters",
    u"DumpGetChannelFunctions",
    u"DumpGetDocumentation",
    u"DumpGetFunctions",
    u"DumpGetInformation",
    u"DumpGetInformationChild",
    u"DumpGetParameters",
    u"DumpGetSupportedProtocols",
    u"DumpInitNew",
    u"DumpInvokeFunctionRequest",
    u"DumpOnAbort",
    u"DumpOnConnectResponse",
    u"DumpOnDisconnectResponse",
    u"DumpOnParameterChanged",
    u"DumpOnScanResponse",
    u"DumpOnTransactionResponse",
    u"DumpSetChannelParameters",
    u"DumpSetParameters",
    u"DumpTransactionRequest",
    u"DumpUserDialog",
    u"DumpInitializeTLQLogging",
};

constexpr ULONG kAsIs = 2;

// The dump's state lives as long as the process: its lock is never deleted,
// so a thread still dumping while the module ends cannot enter a dead lock.
struct DumpState {
    CCmProcessLock lock;
    std::atomic<bool> initialized{false};
    std::array<std::atomic<ULONG>, kSwitchCount> switches{};
    // Under the lock.
    std::u16string filePath;
    plat::crt::CrtFile* file = nullptr;
};

DumpState& State()
{
    static DumpState* state = new DumpState;
    return *state;
}

ULONG SwitchValue(Switch s)
{
    return State().switches[s].load(std::memory_order_relaxed);
}

std::u16string DumpFilePath()
{
    WCHAR base[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, base)))
        return {};
    const std::u16string folder = std::u16string(base) + u"\\Corvane\\Quamber\\Dump";
    const int created = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    if (created != ERROR_SUCCESS) {
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        if ((created != static_cast<int>(ERROR_ALREADY_EXISTS) && created != static_cast<int>(ERROR_FILE_EXISTS)) ||
            attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return {};
    }
    return folder + u"\\dump.txt";
}

// The switches' key, opened as well as the user's rights allow.
CCmRef<CCmRegKey> OpenSwitchKey()
{
    const CCmString path(u"Software\\Corvane\\Quamber\\Dump");
    const struct {
        REGSAM access;
        bool create;
    } attempts[] = {{KEY_READ | KEY_WRITE, false}, {KEY_READ, false}, {KEY_READ | KEY_WRITE, true}, {KEY_READ, true}};
    for (const auto& attempt : attempts) {
        try {
            return CCmRef<CCmRegKey>(new CCmRegKey(CM_REG_CURRENT_USER, path, attempt.access, attempt.create));
        } catch (const CCmException&) {
        }
    }
    return nullptr;
}

void ReadSwitches(CCmRegKey& key)
{
    DumpState& state = State();
    for (size_t i = 0; i < kSwitchCount; ++i) {
        try {
            DWORD value = 0;
            if (key.QueryDWord(CCmString(kSwitchNames[i]), value))
                state.switches[i] = value > kAsIs ? kAsIs : value;
            else
                key.SetDWord(CCmString(kSwitchNames[i]), state.switches[i]);
        } catch (const CCmException&) {
            // One value that cannot be read or written leaves its switch off.
        }
    }
}

void WriteText(const CCmString& text)
{
    plat::crt::CrtFile* file = State().file;
    if (!file)
        throw CCmCodeException(E_POINTER);
    if (!text.IsEmpty())
        plat::crt::fputws(text.c_str(), file);
}

// A section from header to separator; ends the section also when writing it
// fails half-way.
class Section {
public:
    explicit Section(LPCWSTR name) : m_open(DumpBegin(CCmString(name))) {}
    ~Section()
    {
        if (m_open) {
            try {
                DumpEnd();
            } catch (const CCmException&) {
            }
        }
    }
    bool IsOpen() const { return m_open; }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

private:
    bool m_open;
};

template <class... A>
void WritePreamble(LPCWSTR format, const A&... args)
{
    CCmString text;
    text.Format(format, args...);
    WriteText(text);
}

// The common shape of a writer: nothing while its switch is off (one
// comparison before anything is built); never a failure to the caller.
template <class Body>
void WriteSection(Switch s, LPCWSTR name, Body&& body) noexcept
{
    const ULONG value = SwitchValue(s);
    if (value == 0)
        return;
    try {
        Section section(name);
        if (section.IsOpen())
            body(value >= kAsIs);
    } catch (...) {
        // The dump is diagnostics only.
    }
}

void WriteXmlSection(Switch s, LPCWSTR name, const CCmString& xml)
{
    WriteSection(s, name, [&](bool asIs) { DumpWriteXml(xml, asIs); });
}

template <class... A>
void WriteXmlSectionWithPreamble(Switch s, LPCWSTR name, const CCmString& xml, LPCWSTR format, const A&... args)
{
    WriteSection(s, name, [&](bool asIs) {
        WritePreamble(format, args...);
        DumpWriteXml(xml, asIs);
    });
}

} // namespace

void DumpInit()
{
    DumpState& state = State();
    {
        CCmProcessLockGuard guard(state.lock);
        for (auto& value : state.switches)
            value = 0;
        state.filePath.clear();
        state.initialized = true;
    }
    const std::u16string path = DumpFilePath();
    if (path.empty())
        return;
    {
        CCmProcessLockGuard guard(state.lock);
        state.filePath = path;
    }
    try {
        CCmRef<CCmRegKey> key = OpenSwitchKey();
        if (key)
            ReadSwitches(*key);
    } catch (...) {
        // No key: the switches stay off.
    }
}

void DumpTerm()
{
    State().initialized = false;
}

bool DumpBegin(CCmString sectionName)
{
    DumpState& state = State();
    if (!state.initialized)
        throw CCmCodeException(E_POINTER);
    state.lock.Lock();
    state.file = state.filePath.empty() ? nullptr
                                        : plat::crt::_wfsopen(state.filePath.c_str(), u"a, ccs=UTF-16LE", _SH_DENYWR);
    if (!state.file) {
        state.lock.Unlock();
        return false;
    }
    const SYSTEMTIME t = plat::clock::LocalTime();
    CCmString header;
    header.Format(u"%s (%02d.%02d.%04d %02d:%02d:%02d.%03d)\n\n", sectionName, t.wDay, t.wMonth, t.wYear, t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds);
    plat::crt::fputws(header.c_str(), state.file);
    return true;
}

void DumpEnd()
{
    DumpState& state = State();
    plat::crt::CrtFile* file = state.file;
    if (!file)
        throw CCmCodeException(E_POINTER);
    static const std::u16string separator = u"\n" + std::u16string(75, u'-') + u"\n\n";
    plat::crt::fputws(separator.c_str(), file);
    plat::crt::fclose(file);
    state.file = nullptr;
    state.lock.Unlock();
}

void DumpWriteXml(CCmString xml, bool asIs)
{
    WriteText(asIs ? xml : DumpPrettyPrint(xml));
}

// One pass over the text. Quotes are special only inside markup, and a quoted
// stretch ends at the quote that opened it, so an apostrophe in text content
// or a single-quoted attribute does not swallow the rest of the document.
CCmString DumpPrettyPrint(const CCmString& xml)
{
    const std::u16string_view text(xml.c_str(), xml.GetLength());
    const size_t n = text.size();
    std::u16string out;
    out.reserve(n + n / 4);
    size_t i = 0;
    size_t b = 0;
    long depth = 0;
    bool inTag = false;
    while (i < n) {
        const char16_t c = text[i];
        if (inTag && (c == u'"' || c == u'\'')) {
            const size_t close = text.find(c, i + 1);
            i = close == std::u16string_view::npos ? n : close + 1;
            continue;
        }
        if (c == u'<') {
            out.append(text.substr(b, i - b));
            b = i;
            out += u'\n';
            inTag = true;
            if (i + 1 < n && text[i + 1] == u'?') {
                i += 2;
                continue;
            }
            long level = depth;
            if (i + 1 < n && text[i + 1] == u'/') {
                level = depth - 1;
                --depth;
            } else {
                ++depth;
            }
            if (level > 0)
                out.append(static_cast<size_t>(level) * 4, u' ');
            ++i;
            continue;
        }
        if (c == u'>') {
            if (i > 0 && text[i - 1] == u'/')
                --depth;
            inTag = false;
            ++i;
            const size_t tagEnd = i;
            while (i < n && text[i] <= 0x20)
                ++i;
            if (i < n && text[i] == u'<') {
                out.append(text.substr(b, tagEnd - b));
                b = i;
            }
            continue;
        }
        ++i;
    }
    out.append(text.substr(b));
    return CCmString(out.c_str(), static_cast<ULONG>(out.size()));
}

// ---- section writers ----

void DumpWriteConfig(CCmString xml)
{
    WriteXmlSection(kConfig, u"Config", xml);
}

void DumpWriteConnectRequest(CCmString invokeId, CCmString protocolId, CCmString xml)
{
    WriteXmlSectionWithPreamble(kConnectRequest, u"ConnectRequest", xml, u"Invoke Id: %s\nProtocol Id: %s\n\n",
                                invokeId, protocolId);
}

void DumpWriteDisconnectRequest(CCmString invokeId, CCmString xml)
{
    WriteXmlSectionWithPreamble(kDisconnectRequest, u"DisconnectRequest", xml, u"Invoke Id: %s\n\n", invokeId);
}

// Governed by "DumpConfig", as the configuration that carries the tag.
void DumpWriteEnvironment(CCmString systemTag)
{
    WriteSection(kConfig, u"Environment", [&](bool) { WritePreamble(u"System Tag: %s\n", systemTag); });
}

void DumpWriteGetChannelFunctionsIn(CCmString xml)
{
    WriteXmlSection(kGetChannelFunctions, u"GetChannelFunctions (in)", xml);
}

void DumpWriteGetChannelFunctionsOut(CCmString xml)
{
    WriteXmlSection(kGetChannelFunctions, u"GetChannelFunctions (out)", xml);
}

void DumpWriteGetChannelParameters(CCmString xml)
{
    WriteXmlSection(kGetChannelParameters, u"GetChannelParameters", xml);
}

namespace {

void WritePair(Switch s, LPCWSTR name, const CCmString& first, const CCmString& second)
{
    WriteSection(s, name, [&](bool asIs) {
        DumpWriteXml(first, asIs);
        WriteText(CCmString(u"\n\n"));
        DumpWriteXml(second, asIs);
    });
}

} // namespace

void DumpWriteGetDocumentation(CCmString first, CCmString second)
{
    WritePair(kGetDocumentation, u"GetDocumentation", first, second);
}

void DumpWriteGetFunctions(CCmString first, CCmString second)
{
    WritePair(kGetFunctions, u"GetFunctions", first, second);
}

void DumpWriteGetInformation(CCmString xml)
{
    WriteXmlSection(kGetInformation, u"GetInformation", xml);
}

void DumpWriteGetParametersChild(CCmString xml)
{
    WriteXmlSection(kGetParameters, u"GetParameters (child)", xml);
}

void DumpWriteGetParametersIn(CCmString parameterPath)
{
    WriteSection(kGetParameters, u"GetParameters (in)",
                 [&](bool) { WritePreamble(u"Parameter Path: %s\n\n", parameterPath); });
}

void DumpWriteGetParametersOut(CCmString xml)
{
    WriteXmlSection(kGetParameters, u"GetParameters (out)", xml);
}

void DumpWriteGetSupportedProtocols(CCmString xml)
{
    WriteXmlSection(kGetSupportedProtocols, u"GetSupportedProtocols", xml);
}

void DumpWriteInitNew(CCmString xml)
{
    WriteXmlSection(kInitNew, u"InitNew", xml);
}

void DumpWriteInvokeFunctionRequest(CCmString invokeId, CCmString xml)
{
    WriteXmlSectionWithPreamble(kInvokeFunctionRequest, u"InvokeFunctionRequest", xml, u"Invoke Id: %s\n\n", invokeId);
}

void DumpWriteOnAbort(CCmString communicationReference)
{
    WriteSection(kOnAbort, u"OnAbort",
                 [&](bool) { WritePreamble(u"Communication Reference: %s\n\n", communicationReference); });
}

void DumpWriteOnConnectResponse(CCmString invokeId, CCmString xml)
{
    WriteXmlSectionWithPreamble(kOnConnectResponse, u"OnConnectResponse", xml, u"Invoke Id: %s\n\n", invokeId);
}

void DumpWriteOnDisconnectResponse(CCmString invokeId, CCmString xml)
{
    WriteXmlSectionWithPreamble(kOnDisconnectResponse, u"OnDisconnectResponse", xml, u"Invoke Id: %s\n\n", invokeId);
}

void DumpWriteOnParameterChanged(CCmString systemTag, CCmString xml)
{
    WriteXmlSectionWithPreamble(kOnParameterChanged, u"OnParameterChanged", xml, u"System Tag: %s\n\n", systemTag);
}

void DumpWriteOnParameterChangedFrame(CCmString systemTag, CCmString xml)
{
    WriteXmlSectionWithPreamble(kOnParameterChanged, u"OnParameterChanged (frame)", xml, u"System Tag: %s\n\n",
                                systemTag);
}

void DumpWriteOnScanResponse(CCmString invokeId, CCmString xml)
{
    WriteXmlSectionWithPreamble(kOnScanResponse, u"OnScanResponse", xml, u"Invoke Id: %s\n\n", invokeId);
}

void DumpWriteOnTransactionResponse(CCmString invokeId, CCmString xml)
{
    WriteXmlSectionWithPreamble(kOnTransactionResponse, u"OnTransactionResponse", xml, u"Invoke Id: %s\n\n",
                                invokeId);
}

void DumpWriteSetChannelParameters(CCmString parameterPath, CCmString protocolId, CCmString xml)
{
    WriteXmlSectionWithPreamble(kSetChannelParameters, u"SetChannelParameters", xml,
                                u"Parameter Path: %s\nProtocol Id: %s\n\n", parameterPath, protocolId);
}

void DumpWriteSetParameters(CCmString parameterPath, CCmString xml)
{
    WriteXmlSectionWithPreamble(kSetParameters, u"SetParameters", xml, u"Parameter Path: %s\n\n", parameterPath);
}

void DumpWriteSetParametersChild(CCmString xml)
{
    WriteXmlSection(kSetParameters, u"SetParameters (child)", xml);
}

void DumpWriteTransactionRequest(CCmString invokeId, CCmString xml)
{
    WriteXmlSectionWithPreamble(kTransactionRequest, u"TransactionRequest", xml, u"Invoke Id: %s\n\n", invokeId);
}

void DumpWriteUserDialog(bool response, CCmString xml)
{
    WriteXmlSectionWithPreamble(kUserDialog, u"UserDialog", xml, response ? u"Response\n\n" : u"Request\n\n");
}
