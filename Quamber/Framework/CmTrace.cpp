#include "Quamber/Framework/CmTrace.h"

#include "Platform/Base/Clock.h"
#include "Platform/Base/Status.h"
#include "Platform/Win32/CodePage.h"
#include "Platform/Win32/CrtFile.h"
#include "Platform/Win32/Files.h"
#include "Platform/Win32/Registry.h"
#include "Platform/Win32/Synch.h"
#include "Platform/Win32/Threads.h"

#include <array>
#include <atomic>
#include <climits>
#include <string>
#include <string_view>

namespace {

constexpr size_t kAnsiBufferSize = 40960;
constexpr size_t kMaxColumnsLength = 1000;
constexpr size_t kMaxMessageLength = 10239;
// Longest piece converted at once; its ANSI form fits the buffer.
constexpr size_t kPieceLength = 16384;
constexpr size_t kMaxTargetPath = MAX_PATH;
constexpr ULONG kDefaultMaxFileSize = 10000;

struct TraceCategory {
    std::u16string name;              // under the lock
    std::atomic<bool> enabled{false}; // read without it
};

// The state behind TraceState. Created on first use and never destroyed, so
// the lock and the flags stay valid for threads that still trace while the
// module shuts down.
struct TraceStateData {
    TraceStateData() { InitializeCriticalSection(&lock); }

    CRITICAL_SECTION lock;
    // Read without the lock by the enable checks.
    std::atomic<bool> initialized{false};
    std::atomic<bool> enabled{false};
    std::atomic<bool> tracking{false};
    std::atomic<ULONG> categoryCount{0};
    std::array<TraceCategory, CM_TRACE_MAX_CATEGORIES> categories;
    std::atomic<ULONG> moduleWidth{0};
    std::atomic<ULONG> classWidth{0};
    std::atomic<ULONG> methodWidth{0};

    // Under the lock.
    std::u16string filePath;
    std::u16string previousPath;
    ULONG maxFileSize = kDefaultMaxFileSize;
    bool keepFileOpen = false;
    SYSTEMTIME lastTime{};
    plat::crt::CrtFile* file = nullptr;
    // After a rotation that could not move the file: the size it must reach
    // before the next attempt (0: none pending).
    int64_t rotationRetryAt = 0;
    char ansi[kAnsiBufferSize];
};

TraceStateData& Data()
{
    static TraceStateData* data = new TraceStateData;
    return *data;
}

class TraceGuard {
public:
    TraceGuard() : m_data(Data()) { EnterCriticalSection(&m_data.lock); }
    ~TraceGuard() { LeaveCriticalSection(&m_data.lock); }
    TraceStateData& operator*() { return m_data; }
    TraceStateData* operator->() { return &m_data; }
    TraceGuard(const TraceGuard&) = delete;
    TraceGuard& operator=(const TraceGuard&) = delete;

private:
    TraceStateData& m_data;
};

bool NonEmpty(LPCWSTR text)
{
    return text && text[0];
}

std::u16string_view Text(LPCWSTR text)
{
    return text ? std::u16string_view(text) : std::u16string_view();
}

LPCWSTR OnOff(bool on)
{
    return on ? u"enabled" : u"disabled";
}

const std::u16string& Banner()
{
    static const std::u16string banner = u"\n***** " + std::u16string(80, u'-');
    return banner;
}

// ---- writing (all under the lock) ----

void CloseFileLocked(TraceStateData& d)
{
    if (d.file) {
        plat::crt::fclose(d.file);
        d.file = nullptr;
    }
}

// One piece of text, converted to the ANSI code page; dropped when the file
// cannot be opened.
void WriteConverted(TraceStateData& d, std::u16string_view text)
{
    int bytes = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), d.ansi,
                                    static_cast<int>(sizeof(d.ansi)), nullptr, nullptr);
    if (bytes > 0) {
        plat::crt::fwrite(d.ansi, 1, static_cast<size_t>(bytes), d.file);
    } else {
        static const char kUnconvertible[] = "!#*$?\n";
        plat::crt::fwrite(kUnconvertible, 1, sizeof(kUnconvertible) - 1, d.file);
    }
}

void WriteText(TraceStateData& d, std::u16string_view text)
{
    if (text.empty())
        return;
    if (!d.file) {
        d.file = plat::crt::_wfopen(d.filePath.c_str(), u"a+");
        if (!d.file)
            return;
    }
    // Long hex dumps go in pieces that fit the conversion buffer (a piece
    // never ends between the two halves of a surrogate pair).
    while (!text.empty()) {
        size_t n = text.size() < kPieceLength ? text.size() : kPieceLength;
        if (n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF)
            --n;
        WriteConverted(d, text.substr(0, n));
        text.remove_prefix(n);
    }
    plat::crt::fflush(d.file);
}

template <class... A>
void WriteFormatted(TraceStateData& d, LPCWSTR format, const A&... args)
{
    WriteText(d, plat::Format(format, args...).text);
}

void WriteStampedLine(TraceStateData& d, const std::u16string& line)
{
    const SYSTEMTIME& t = d.lastTime;
    WriteText(d, line + plat::Format(u" at %04d-%02d-%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay,
                                     t.wHour, t.wMinute, t.wSecond, t.wMilliseconds)
                            .text);
}

void WriteSettingsLines(TraceStateData& d)
{
    WriteFormatted(d, u"\n***** Tracking: %s", OnOff(d.tracking));
    const ULONG count = d.categoryCount;
    for (ULONG i = 0; i < count; ++i)
        WriteFormatted(d, u"\n***** Category %s: %s", d.categories[i].name, OnOff(d.categories[i].enabled));
}

// Reads the local time; the first line of a new day gets the date block.
void UpdateTime(TraceStateData& d)
{
    const SYSTEMTIME now = plat::clock::LocalTime();
    const SYSTEMTIME& last = d.lastTime;
    if (last.wYear != 0 && (now.wYear != last.wYear || now.wMonth != last.wMonth || now.wDay != last.wDay)) {
        WriteText(d, Banner());
        WriteFormatted(d, u"\n***** Current date: %04d-%02d-%02d", now.wYear, now.wMonth, now.wDay);
        WriteText(d, Banner());
    }
    d.lastTime = now;
}

void WriteContinuationBlock(TraceStateData& d)
{
    WriteText(d, Banner());
    WriteStampedLine(d, u"\n***** Continuing trace here");
    WriteSettingsLines(d);
    WriteText(d, Banner());
}

// The step after which a failed rotation is tried again: a tenth of the
// maximum size, at least 1 KB.
int64_t RotationRetryStep(const TraceStateData& d)
{
    const int64_t tenth = static_cast<int64_t>(d.maxFileSize) * 1024 / 10;
    return tenth < 1024 ? 1024 : tenth;
}

void CheckSize(TraceStateData& d)
{
    if (!d.enabled || !d.file || d.maxFileSize == 0)
        return;
    const int64_t position = plat::crt::_ftelli64(d.file);
    if (position < 0 || position / 1024 < static_cast<int64_t>(d.maxFileSize))
        return;
    if (position < d.rotationRetryAt)
        return;
    CloseFileLocked(d);
    DeleteFileW(d.previousPath.c_str());
    const bool moved = MoveFileW(d.filePath.c_str(), d.previousPath.c_str()) != FALSE;
    WriteContinuationBlock(d);
    // A file that cannot be moved stays in use; trying again after every line
    // would fill it with continuation blocks, so wait for further growth.
    d.rotationRetryAt = 0;
    if (!moved && d.file) {
        const int64_t now = plat::crt::_ftelli64(d.file);
        d.rotationRetryAt = (now < 0 ? position : now) + RotationRetryStep(d);
    }
}

void EndBlock(TraceStateData& d)
{
    CheckSize(d);
    if (!d.keepFileOpen)
        CloseFileLocked(d);
}

void WriteChangeBlock(TraceStateData& d, const std::u16string& line)
{
    UpdateTime(d);
    WriteText(d, Banner());
    WriteStampedLine(d, line);
    WriteText(d, Banner());
    EndBlock(d);
}

void TermLocked(TraceStateData& d)
{
    CloseFileLocked(d);
    d.initialized = false;
    d.filePath.clear();
    d.previousPath.clear();
    d.categoryCount = 0;
    for (auto& category : d.categories) {
        category.enabled = false;
        category.name.clear();
    }
    d.rotationRetryAt = 0;
}

enum class LineKind { Entry, Exit, Message };

std::u16string Columns(LPCWSTR module, LPCWSTR className, LPCWSTR method)
{
    const TraceStateData& d = Data();
    std::u16string columns =
        plat::Format(u"%-*s|%-*s|%-*s", static_cast<int>(d.moduleWidth.load()), Text(module),
                     static_cast<int>(d.classWidth.load()), Text(className), static_cast<int>(d.methodWidth.load()),
                     Text(method))
            .text;
    if (columns.size() > kMaxColumnsLength)
        columns.resize(kMaxColumnsLength);
    return columns;
}

void AppendHexDump(std::u16string& out, const BYTE* data, ULONG size, ULONG limit)
{
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    for (ULONG i = 0; i < size; ++i) {
        if (i == limit) {
            out += plat::Format(u" ...(truncated by %u bytes)", size - limit).text;
            return;
        }
        if (i % 16 == 0)
            out += plat::Format(u"\n>>>>> 0x%08x:", i).text;
        out += u' ';
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 0x0F];
    }
}

// Writes one line whose enable check has passed; body follows the columns.
void WriteLine(LineKind kind, ULONG category, LPCWSTR module, LPCWSTR className, LPCWSTR method,
               const std::u16string& body)
{
    const std::u16string columns = Columns(module, className, method);
    TraceGuard d;
    // TraceTerm may have run since the check: the names are gone then.
    if (!d->initialized || (kind == LineKind::Message && category >= d->categoryCount))
        return;
    UpdateTime(*d);
    LPCWSTR tag = kind == LineKind::Entry ? u"-->>" : kind == LineKind::Exit ? u"<<--" : d->categories[category].name.c_str();
    const SYSTEMTIME& t = d->lastTime;
    WriteFormatted(*d, u"\n%02d:%02d:%02d.%03d|%4d|%-5s|", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds,
                   GetCurrentThreadId(), tag);
    if (!columns.empty())
        WriteText(*d, columns + u"|");
    WriteText(*d, body);
    EndBlock(*d);
}

std::u16string Message(LPCWSTR format, plat::FormatArgs args)
{
    std::u16string message = plat::FormatV(format, args).text;
    if (message.size() > kMaxMessageLength)
        message.resize(kMaxMessageLength);
    return message;
}

bool TrackingOn()
{
    const TraceStateData& d = Data();
    return d.initialized && d.enabled && d.tracking;
}

// ---- settings ----

struct TraceSettings {
    bool enabled = false;
    bool tracking = true;
    ULONG categoryMask = 0xFFFFFFFFu;
    ULONG maxFileSize = kDefaultMaxFileSize;
    bool keepFileOpen = true;
    std::u16string targetPath;
};

void ReadDWord(HKEY key, LPCWSTR name, ULONG& value)
{
    DWORD type = REG_NONE;
    DWORD data = 0;
    DWORD size = sizeof(data);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof(data))
        value = data;
}

void ReadFlag(HKEY key, LPCWSTR name, bool& flag)
{
    ULONG value = flag ? 1 : 0;
    ReadDWord(key, name, value);
    flag = value != 0;
}

void ReadTargetPath(HKEY key, std::u16string& path)
{
    WCHAR buffer[kMaxTargetPath + 1] = {};
    DWORD type = REG_NONE;
    DWORD size = sizeof(buffer);
    if (RegQueryValueExW(key, u"TargetPath", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return;
    std::u16string_view text(buffer, size / sizeof(WCHAR));
    text = text.substr(0, text.find(u'\0'));
    if (text.size() <= kMaxTargetPath)
        path.assign(text);
}

void WriteDWord(HKEY key, LPCWSTR name, ULONG value)
{
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

void WriteString(HKEY key, LPCWSTR name, std::u16string_view text)
{
    const std::u16string terminated(text);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(terminated.c_str()),
                   static_cast<DWORD>((terminated.size() + 1) * sizeof(WCHAR)));
}

// Every setting goes back with its comment, so that a user finds them all.
// The settings keep their own types (the flags and sizes as DWORDs), or the
// next start would ignore them.
void WriteSettings(HKEY key, const TraceSettings& s)
{
    WriteDWord(key, u"Enabled", s.enabled ? 1 : 0);
    WriteString(key, u"EnabledComment", u"0: tracing disabled\r\n1: tracing enabled");
    WriteDWord(key, u"Tracking", s.tracking ? 1 : 0);
    WriteString(key, u"TrackingComment", u"0: tracking disabled\r\n1: tracking enabled");
    WriteDWord(key, u"CategoryMask", s.categoryMask);
    WriteString(key, u"CategoryMaskComment", u"Module specific category bitmask.");
    WriteDWord(key, u"MaxFileSize", s.maxFileSize);
    WriteString(key, u"MaxFileSizeComment", u"Maximum trace file size in KB.");
    WriteDWord(key, u"KeepFileOpen", s.keepFileOpen ? 1 : 0);
    WriteString(key, u"KeepFileOpenComment", u"0: close file after write\r\n1: keep file open after write");
    WriteString(key, u"TargetPath", s.targetPath);
    WriteString(key, u"TargetPathComment", u"The path to the folder where the trace files are located");
}

TraceSettings TraceReadSettings(LPCWSTR registryKey)
{
    TraceSettings s;
    const std::u16string path = std::u16string(registryKey) + u"\\Trace";
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS &&
        RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return s;
    ReadFlag(key, u"Enabled", s.enabled);
    ReadFlag(key, u"Tracking", s.tracking);
    ReadDWord(key, u"CategoryMask", s.categoryMask);
    ReadDWord(key, u"MaxFileSize", s.maxFileSize);
    ReadFlag(key, u"KeepFileOpen", s.keepFileOpen);
    ReadTargetPath(key, s.targetPath);
    WriteSettings(key, s);
    RegCloseKey(key);
    return s;
}

// The shell folder and its sub-folder, created; empty when not available.
std::u16string TraceFolder(int folderId, LPCWSTR subFolder)
{
    if (!NonEmpty(subFolder))
        return {};
    WCHAR base[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, folderId | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, base)))
        return {};
    std::u16string folder = std::u16string(base) + u"\\" + subFolder;
    const int created = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    if (created == ERROR_SUCCESS)
        return folder;
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if ((created == static_cast<int>(ERROR_ALREADY_EXISTS) || created == static_cast<int>(ERROR_FILE_EXISTS)) &&
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return folder;
    return {};
}

// The new path cut at the last "." after the last "\", then ".otc".
std::u16string PreviousPathOf(std::u16string_view path)
{
    const size_t slash = path.rfind(u'\\');
    const size_t dot = path.rfind(u'.');
    if (dot != std::u16string_view::npos && (slash == std::u16string_view::npos || dot > slash))
        path = path.substr(0, dot);
    return std::u16string(path) + u".otc";
}

} // namespace

// ---- TraceState ----

TraceState& TraceGetState()
{
    static TraceState state;
    return state;
}

bool TraceState::IsInitialized() const
{
    return Data().initialized;
}

bool TraceState::IsEnabled() const
{
    return Data().enabled;
}

bool TraceState::IsTracking() const
{
    return Data().tracking;
}

void TraceState::SetEnabled(bool enabled)
{
    TraceGuard d;
    if (!d->initialized || d->enabled == enabled)
        return;
    if (enabled)
        d->enabled = true;
    UpdateTime(*d);
    WriteText(*d, Banner());
    WriteStampedLine(*d, enabled ? u"\n***** Starting trace" : u"\n***** Stopping trace");
    if (enabled)
        WriteSettingsLines(*d);
    WriteText(*d, Banner());
    EndBlock(*d);
    if (!enabled)
        d->enabled = false;
}

void TraceState::SetTracking(bool tracking)
{
    TraceGuard d;
    if (!d->initialized || d->tracking == tracking)
        return;
    d->tracking = tracking;
    if (d->enabled)
        WriteChangeBlock(*d, plat::Format(u"\n***** Tracking %s", OnOff(tracking)).text);
}

void TraceState::SetCategoryEnabled(ULONG category, bool enabled)
{
    TraceGuard d;
    if (!d->initialized || category >= d->categoryCount || d->categories[category].enabled == enabled)
        return;
    d->categories[category].enabled = enabled;
    if (d->enabled)
        WriteChangeBlock(*d, plat::Format(u"\n***** Category %s", OnOff(enabled)).text);
}

void TraceState::SetMaxFileSize(ULONG kilobytes)
{
    TraceGuard d;
    if (!d->initialized || d->maxFileSize == kilobytes)
        return;
    d->maxFileSize = kilobytes;
    d->rotationRetryAt = 0;
    if (d->enabled)
        WriteChangeBlock(*d, plat::Format(u"\n***** Maximum file size changed to %u", kilobytes).text);
}

void TraceState::SetKeepFileOpen(bool keepOpen)
{
    TraceGuard d;
    if (!d->initialized || d->keepFileOpen == keepOpen)
        return;
    d->keepFileOpen = keepOpen;
    if (d->enabled)
        WriteChangeBlock(*d, plat::Format(u"\n***** Keep file open flag changed to %s", keepOpen ? u"true" : u"false").text);
}

void TraceState::SetFilePath(LPCWSTR path)
{
    TraceGuard d;
    if (!d->initialized || !NonEmpty(path) || d->filePath == path)
        return;
    std::u16string previous = PreviousPathOf(path);
    if (d->enabled)
        WriteChangeBlock(*d, plat::Format(u"\n***** File path changed to %s", path).text);
    CloseFileLocked(*d);
    d->filePath = path;
    d->previousPath = std::move(previous);
    d->rotationRetryAt = 0;
    if (d->enabled) {
        WriteContinuationBlock(*d);
        EndBlock(*d);
    }
}

void TraceState::CloseFile()
{
    TraceGuard d;
    CloseFileLocked(*d);
}

CCmString TraceState::GetFilePath() const
{
    TraceGuard d;
    return CCmString(d->filePath.c_str());
}

CCmString TraceState::GetPreviousFilePath() const
{
    TraceGuard d;
    return CCmString(d->previousPath.c_str());
}

// ---- start and end ----

void TraceInit(int folderId, LPCWSTR subFolder, LPCWSTR fileName, LPCWSTR registryKey, ULONG categoryCount,
               const LPCWSTR* categoryNames, ULONG moduleWidth, ULONG classWidth, ULONG methodWidth)
{
    TraceStateData& data = Data();
    data.moduleWidth = moduleWidth;
    data.classWidth = classWidth;
    data.methodWidth = methodWidth;

    const std::u16string folder = TraceFolder(folderId, subFolder);
    TraceSettings settings;
    if (NonEmpty(fileName) && NonEmpty(registryKey))
        settings = TraceReadSettings(registryKey);
    const std::u16string& traceFolder = settings.targetPath.empty() ? folder : settings.targetPath;
    if (traceFolder.empty() || !NonEmpty(fileName) || categoryCount > CM_TRACE_MAX_CATEGORIES)
        return;
    const std::u16string filePath = traceFolder + u"\\" + fileName;

    TraceState& state = TraceGetState();
    {
        TraceGuard d;
        if (d->initialized)
            TermLocked(*d);
        d->enabled = false;
        d->tracking = false;
        for (ULONG i = 0; i < categoryCount; ++i) {
            d->categories[i].enabled = false;
            d->categories[i].name = categoryNames && categoryNames[i] ? std::u16string(categoryNames[i])
                                                                      : plat::Format(u"%u", i).text;
        }
        d->categoryCount = categoryCount;
        d->lastTime = SYSTEMTIME{};
        d->initialized = true;
        state.SetFilePath(filePath.c_str());
    }
    state.SetTracking(settings.tracking);
    for (ULONG i = 0; i < categoryCount; ++i)
        state.SetCategoryEnabled(i, (settings.categoryMask >> i) & 1u);
    state.SetMaxFileSize(settings.maxFileSize);
    state.SetKeepFileOpen(settings.keepFileOpen);
    state.SetEnabled(settings.enabled);
}

void TraceTerm()
{
    TraceGuard d;
    if (d->initialized)
        TermLocked(*d);
}

// ---- lines ----

bool TraceIsCategoryEnabled(ULONG category)
{
    const TraceStateData& d = Data();
    return d.initialized && d.enabled && category < d.categoryCount && d.categories[category].enabled;
}

void TraceEnter(LPCWSTR module, LPCWSTR className, LPCWSTR method)
{
    if (TrackingOn())
        WriteLine(LineKind::Entry, 0, module, className, method, std::u16string());
}

void TraceLeave(LPCWSTR module, LPCWSTR className, LPCWSTR method, HRESULT result)
{
    if (TrackingOn())
        WriteLine(LineKind::Exit, 0, module, className, method, plat::Format(u"%08lx", result).text);
}

void TraceMessageV(ULONG category, LPCWSTR module, LPCWSTR className, LPCWSTR method, LPCWSTR format,
                   plat::FormatArgs args)
{
    if (TraceIsCategoryEnabled(category))
        WriteLine(LineKind::Message, category, module, className, method, Message(format, args));
}

void TraceDataV(ULONG category, LPCWSTR module, LPCWSTR className, LPCWSTR method, LPCWSTR format,
                const void* data, ULONG size, ULONG limit, plat::FormatArgs args)
{
    if (!TraceIsCategoryEnabled(category))
        return;
    std::u16string body = Message(format, args);
    if (data)
        AppendHexDump(body, static_cast<const BYTE*>(data), size, limit);
    WriteLine(LineKind::Message, category, module, className, method, body);
}

void TraceContextData(const TraceContext& context, LPCWSTR message, const void* data, ULONG size)
{
    if (!TraceIsCategoryEnabled(context.category))
        return;
    std::u16string body(Text(message).substr(0, kMaxMessageLength));
    if (data)
        AppendHexDump(body, static_cast<const BYTE*>(data), size, size);
    WriteLine(LineKind::Message, context.category, context.module, context.className, context.method, body);
}

void TraceLock()
{
    EnterCriticalSection(&Data().lock);
}

void TraceUnlock()
{
    LeaveCriticalSection(&Data().lock);
}
