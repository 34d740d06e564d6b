// The I/O channel's trace: module "IO", class "CHA" (the I/O manager's
// "MAN"). Every method writes an entry and an exit line (with its result)
// through one CioMethodTrace, and its messages name it.
#pragma once

#include "Quamber/Framework/CmTrace.h"

inline constexpr WCHAR IO_TRACE_MODULE[] = u"IO";
inline constexpr WCHAR IO_TRACE_CHANNEL_CLASS[] = u"CHA";
inline constexpr WCHAR IO_TRACE_MANAGER_CLASS[] = u"MAN";

class CioMethodTrace {
public:
    explicit CioMethodTrace(LPCWSTR method, LPCWSTR className = IO_TRACE_CHANNEL_CLASS)
        : m_method(method), m_class(className)
    {
        TraceEnter(IO_TRACE_MODULE, m_class, m_method);
    }
    ~CioMethodTrace() { TraceLeave(IO_TRACE_MODULE, m_class, m_method, m_result); }
    CioMethodTrace(const CioMethodTrace&) = delete;
    CioMethodTrace& operator=(const CioMethodTrace&) = delete;

    // The result the exit line shows; returned for `return trace.Result(hr);`.
    HRESULT Result(HRESULT result)
    {
        m_result = result;
        return result;
    }
    // A routine that reports success as a flag shows E_FAIL when it failed.
    bool Succeeded(bool ok)
    {
        m_result = ok ? S_OK : E_FAIL;
        return ok;
    }

    template <class... A>
    void Error(LPCWSTR format, const A&... args) const
    {
        Message(CM_TRACE_ERROR, format, args...);
    }
    template <class... A>
    void Info(LPCWSTR format, const A&... args) const
    {
        Message(CM_TRACE_INFO, format, args...);
    }
    template <class... A>
    void Warn(LPCWSTR format, const A&... args) const
    {
        Message(CM_TRACE_WARN, format, args...);
    }
    template <class... A>
    void Ccom(LPCWSTR format, const A&... args) const
    {
        Message(CM_TRACE_CCOM, format, args...);
    }
    // A CCOM message followed by a hex dump of the bytes.
    void CcomData(LPCWSTR message, const void* data, ULONG size) const
    {
        if (TraceIsCategoryEnabled(CM_TRACE_CCOM))
            TraceContextData({CM_TRACE_CCOM, IO_TRACE_MODULE, m_class, m_method}, message, data, size);
    }

private:
    template <class... A>
    void Message(ULONG category, LPCWSTR format, const A&... args) const
    {
        TraceMessage(category, IO_TRACE_MODULE, m_class, m_method, format, args...);
    }

    LPCWSTR m_method;
    LPCWSTR m_class;
    HRESULT m_result = S_OK;
};
