// The DTM's diagnostic trace: one text file per user, one line per event
// (entry and exit marks of methods, messages of a category, hex dumps of
// data), settings kept in the registry below "<key>\Trace" of the current
// user.
//
// Plain functions over one process-wide state that lives as long as the
// process, so tracing works before any framework object exists, from every
// thread, and even from a thread that outlives TraceTerm. The enable checks
// read atomic flags only; everything written happens under one re-entrant
// lock. Tracing never throws and never reports a failure.
//
// The settings are read with the plain registry calls, not with CCmRegKey:
// tracing starts before the framework's toolkit is initialised.
#pragma once

#include "Platform/Base/Format.h"
#include "Platform/Base/WinTypes.h"
#include "Quamber/Framework/CmString.h"

// The DTM's categories (bit i of the category mask enables category i).
inline constexpr ULONG CM_TRACE_ERROR = 0; // "ERROR" failures
inline constexpr ULONG CM_TRACE_INFO = 1;  // "INFO"  progress and information
inline constexpr ULONG CM_TRACE_UNEX = 2;  // "UNEX"  unexpected conditions
inline constexpr ULONG CM_TRACE_WARN = 3;  // "WARN"  warnings
inline constexpr ULONG CM_TRACE_CCOM = 4;  // "CCOM"  service requests and confirmations with their data
inline constexpr ULONG CM_TRACE_COMM = 5;  // "COMM"
inline constexpr ULONG CM_TRACE_LIVE = 6;  // "LIVE"

// Most categories a trace can have.
inline constexpr ULONG CM_TRACE_MAX_CATEGORIES = 32;

// What a message call names: its category and where it comes from.
struct TraceContext {
    ULONG category;
    LPCWSTR module;
    LPCWSTR className;
    LPCWSTR method;
};

// The process-wide trace state. Obtained with TraceGetState(); every setter
// does nothing until TraceInit has run, takes the trace lock and writes a
// change block when the value changes while tracing is on.
class TraceState {
public:
    bool IsInitialized() const;
    bool IsEnabled() const;
    bool IsTracking() const;

    // Switching on writes the starting block, switching off the stopping block
    // (the latter although tracing is then off).
    void SetEnabled(bool enabled);
    void SetTracking(bool tracking);
    // An index at or above the category count is ignored.
    void SetCategoryEnabled(ULONG category, bool enabled);
    void SetMaxFileSize(ULONG kilobytes);
    void SetKeepFileOpen(bool keepOpen);
    // An empty path is ignored. The previous file path is the new one with its
    // extension replaced by ".otc".
    void SetFilePath(LPCWSTR path);
    // Closes the trace file when it is open.
    void CloseFile();

    // The current paths (Windows form); empty before initialisation.
    CCmString GetFilePath() const;
    CCmString GetPreviousFilePath() const;

    TraceState(const TraceState&) = delete;
    TraceState& operator=(const TraceState&) = delete;

private:
    friend TraceState& TraceGetState();
    TraceState() = default;
};

TraceState& TraceGetState();

// Starts the trace: folderId is a shell folder (CSIDL_LOCAL_APPDATA), the
// trace file lives in its sub-folder unless the settings name a target path;
// the settings are read from registryKey\Trace under HKEY_CURRENT_USER and
// written back with their comments. A null name in categoryNames stands for
// the category's index. Without a folder, or with more than 32 categories,
// tracing stays off.
void TraceInit(int folderId, LPCWSTR subFolder, LPCWSTR fileName, LPCWSTR registryKey, ULONG categoryCount,
               const LPCWSTR* categoryNames, ULONG moduleWidth, ULONG classWidth, ULONG methodWidth);
// Closes the file and forgets the settings; writes nothing.
void TraceTerm();

// True while tracing is on and the category is enabled; callers test it
// before building costly message arguments.
bool TraceIsCategoryEnabled(ULONG category);

void TraceEnter(LPCWSTR module, LPCWSTR className, LPCWSTR method);
// result: the method's result code, 0 on success.
void TraceLeave(LPCWSTR module, LPCWSTR className, LPCWSTR method, HRESULT result);

// A message line: the printf-style format applied to the arguments (a
// directive that does not fit its argument is written marked, never read
// through the wrong type).
void TraceMessageV(ULONG category, LPCWSTR module, LPCWSTR className, LPCWSTR method, LPCWSTR format,
                   plat::FormatArgs args);
template <class... A>
void TraceMessage(ULONG category, LPCWSTR module, LPCWSTR className, LPCWSTR method, LPCWSTR format,
                  const A&... args)
{
    if (TraceIsCategoryEnabled(category))
        TraceMessageV(category, module, className, method, format, CmMakeFormatArgs(args...));
}
template <class... A>
void TracePrintf(const TraceContext& context, LPCWSTR format, const A&... args)
{
    TraceMessage(context.category, context.module, context.className, context.method, format, args...);
}

// A message line followed by a hex dump of size bytes at data, 16 a row,
// showing at most limit bytes; no dump when data is null.
void TraceDataV(ULONG category, LPCWSTR module, LPCWSTR className, LPCWSTR method, LPCWSTR format,
                const void* data, ULONG size, ULONG limit, plat::FormatArgs args);
template <class... A>
void TraceData(ULONG category, LPCWSTR module, LPCWSTR className, LPCWSTR method, LPCWSTR format,
               const void* data, ULONG size, ULONG limit, const A&... args)
{
    if (TraceIsCategoryEnabled(category))
        TraceDataV(category, module, className, method, format, data, size, limit, CmMakeFormatArgs(args...));
}
// The data-dump form of the communication code: the message as it is (not a
// format), then every one of the size bytes.
void TraceContextData(const TraceContext& context, LPCWSTR message, const void* data, ULONG size);

// Keep several lines together (a message and its data dumps); nests.
void TraceLock();
void TraceUnlock();
