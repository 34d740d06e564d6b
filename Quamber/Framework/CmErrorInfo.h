// Building errors with texts, throwing them, and turning them into COM error
// information at the DTM's COM boundary.
//
// The text of one of the DTM's own codes (0xC2000000-0xC200FFFF) is the
// language text of the key "error_%08lx", used as a printf-style format for
// the arguments the thrower gives. The language texts belong to the DTM core;
// the framework reaches them through three text sources:
//   - ICmLocalization: resolves a key in the current language;
//   - ICmEnvironment: gives the localization of a DTM object's environment;
//   - a gate: any COM object with the method
//     HRESULT ResolveTextKey(BSTR key, BSTR* text) (the DTM object's
//     interface), matched by the CmTextGate concept.
// Texts are formatted by the type-safe formatter: a translation whose
// directives do not fit the arguments gives a marked text, never a crash.
#pragma once

#include "Platform/Com/ErrorInfo.h"
#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmError.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmString.h"
#include "Quamber/Framework/CmTrace.h"

#include <concepts>
#include <type_traits>

// ---- text sources ----

class ICmLocalization : public virtual ICmRefCounted {
public:
    // The key's text in the current language. A key the language texts lack,
    // or missing language texts, throw (E_POINTER).
    virtual CCmString ResolveKey(const CCmString& key) = 0;
};

class ICmEnvironment : public virtual ICmRefCounted {
public:
    // The environment's localization; empty when it has none.
    virtual CCmRef<ICmLocalization> GetLocalization() = 0;
};

template <class G>
concept CmTextGate = requires(G* gate, BSTR key, BSTR* text) {
    { gate->ResolveTextKey(key, text) } -> std::convertible_to<HRESULT>;
};

// ---- building errors ----

// The key of an own code: "error_" and eight lower-case hex digits.
CCmString CmErrorTextKey(HRESULT code);

// The text of an own code resolves through the localization or the
// environment's localization. When the key cannot be resolved (the language
// texts lack it, or there are none) the error keeps the requested code and
// gets the generic text "Error 0x%08lx"; the failure is traced. A null
// source throws E_POINTER. Other codes get an empty text; the arguments are
// ignored then.
CCmRef<CCmError> CreateErrorV(ICmEnvironment* environment, HRESULT code, plat::FormatArgs args);
CCmRef<CCmError> CreateErrorV(ICmLocalization* localization, HRESULT code, plat::FormatArgs args);

// Through the gate's ResolveTextKey; when that fails the text stays empty.
using CmGateResolver = HRESULT (*)(void* gate, BSTR key, BSTR* text);
CCmRef<CCmError> CmCreateGateError(void* gate, CmGateResolver resolve, HRESULT code, plat::FormatArgs args);

template <CmTextGate G>
CCmRef<CCmError> CreateErrorV(G* gate, HRESULT code, plat::FormatArgs args)
{
    return CmCreateGateError(
        gate, [](void* g, BSTR key, BSTR* text) -> HRESULT { return static_cast<G*>(g)->ResolveTextKey(key, text); },
        code, args);
}
template <CmTextGate G>
CCmRef<CCmError> CreateErrorV(const CCmComPtr<G>& gate, HRESULT code, plat::FormatArgs args)
{
    return CreateErrorV(gate.Get(), code, args);
}

template <class... A>
CCmRef<CCmError> CreateError(ICmEnvironment* environment, HRESULT code, const A&... args)
{
    return CreateErrorV(environment, code, CmMakeFormatArgs(args...));
}

// CM_E_CHANNEL_FAILURE with the value as its argument.
CCmRef<CCmError> CreateErrorFromValue(ICmEnvironment* environment, ULONG value);
// CM_E_COMMUNICATION_ERROR with the status as its argument, or
// CM_E_COMMUNICATION_ERROR_NEGATIVE without one for a negative status.
CCmRef<CCmError> CreateErrorFromStatus(ICmEnvironment* environment, LONG status);
// CM_E_DPV1_ERROR with the three bytes as its arguments.
CCmRef<CCmError> CreateErrorFromDpv1Bytes(ICmEnvironment* environment, BYTE decode, BYTE code1, BYTE code2);
// The failed result with the description of the error information as text
// (empty without one, or when it cannot be read). A result that is not a
// failure throws E_INVALIDARG.
CCmRef<CCmError> CreateErrorFromErrorInfo(HRESULT result, IErrorInfo* errorInfo);

// ---- throwing ----

// Throws the error (CCmError::Throw); an empty reference throws E_POINTER.
[[noreturn]] void CmThrow(const CCmRef<CCmError>& error);

template <class... A>
[[noreturn]] void ThrowError(ICmEnvironment* environment, HRESULT code, const A&... args)
{
    CmThrow(CreateErrorV(environment, code, CmMakeFormatArgs(args...)));
}
template <class... A>
[[noreturn]] void ThrowError(ICmLocalization* localization, HRESULT code, const A&... args)
{
    CmThrow(CreateErrorV(localization, code, CmMakeFormatArgs(args...)));
}
template <CmTextGate G, class... A>
[[noreturn]] void ThrowError(G* gate, HRESULT code, const A&... args)
{
    CmThrow(CreateErrorV(gate, code, CmMakeFormatArgs(args...)));
}

// After a COM call on object failed with result: throws the failure with the
// object's COM error information as its text when the object supports error
// information for iid, else the result as it is. A result that is not a
// failure throws E_INVALIDARG.
[[noreturn]] void FQueryErrorInfo(IUnknown* object, REFIID iid, HRESULT result);

// ---- COM error information ----

// A COM error object with the source, the interface id and the error's text
// as description; none (traced) when a step fails. An empty error throws
// E_POINTER.
CCmComPtr<IErrorInfo> FCreateErrorInfo(LPCWSTR source, REFIID iid, const CCmRef<CCmError>& error);
CCmComPtr<IErrorInfo> FCreateErrorInfoFromException(LPCWSTR source, REFIID iid, const CCmException& exception);
// Makes the exception the calling thread's COM error information; when none
// can be set, error information still pending on the thread is cleared.
// Never throws; returns the exception's code.
HRESULT FSetErrorInfo(LPCWSTR source, REFIID iid, const CCmException& exception) noexcept;
// Source "Quamber.Gate": the DTM object's interfaces.
HRESULT FSetGateErrorInfo(REFIID iid, const CCmException& exception) noexcept;
// Source "Quamber.DataSet": the data set's methods.
HRESULT FSetDataSetErrorInfo(REFIID iid, const CCmException& exception) noexcept;
// Empty source: channel, I/O manager and I/O channel objects.
HRESULT FSetErrorInfoWithoutSource(REFIID iid, const CCmException& exception) noexcept;

// ---- the COM boundary ----

// Which source a COM method's error information names.
enum class CmErrorSource { Gate, DataSet, None };

// Names a method in its trace lines.
struct CmMethodTags {
    LPCWSTR module;
    LPCWSTR className;
    LPCWSTR method;
};

// The code of the exception being handled, for use inside catch (...): a
// framework exception gives its code; exhausted memory E_OUTOFMEMORY; any
// other exception is traced (category ERROR) and gives E_UNEXPECTED.
HRESULT CmCurrentExceptionCode(const CmMethodTags& tags) noexcept;

// For use inside catch (...): the error object of the exception being
// handled (CCmException::GetError), or for any other exception a new error
// with `code` and an empty text; null only when no error can be made.
CCmRef<CCmError> CmCurrentExceptionError(HRESULT code) noexcept;

// For use inside catch (...) of a COM method: the exit trace line with the
// code, the thread's error information from the exception (E_OUTOFMEMORY and
// E_UNEXPECTED for exceptions that are not the framework's), and the code to
// return.
HRESULT CmComMethodFailed(const CmMethodTags& tags, REFIID iid, CmErrorSource source) noexcept;

// A member operation between its entry and exit trace lines: a failure is
// written in the exit line with its code and thrown on.
template <class Body>
decltype(auto) CmTracedCall(const CmMethodTags& tags, Body&& body)
{
    TraceEnter(tags.module, tags.className, tags.method);
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            TraceLeave(tags.module, tags.className, tags.method, S_OK);
        } else {
            auto result = body();
            TraceLeave(tags.module, tags.className, tags.method, S_OK);
            return result;
        }
    } catch (...) {
        TraceLeave(tags.module, tags.className, tags.method, CmCurrentExceptionCode(tags));
        throw;
    }
}

// The body of a COM method between its entry and exit trace lines: S_OK (or
// the HRESULT the body returns) on success, else the failure as
// CmComMethodFailed gives it. No exception leaves.
template <class Body>
HRESULT CmComMethod(const CmMethodTags& tags, REFIID iid, CmErrorSource source, Body&& body) noexcept
{
    TraceEnter(tags.module, tags.className, tags.method);
    try {
        HRESULT hr = S_OK;
        if constexpr (std::is_void_v<decltype(body())>)
            body();
        else
            hr = body();
        TraceLeave(tags.module, tags.className, tags.method, hr);
        return hr;
    } catch (...) {
        return CmComMethodFailed(tags, iid, source);
    }
}

// An out-parameter (or other pointer) a COM method needs: null is E_POINTER.
template <class T>
T& CmRequired(T* pointer)
{
    if (!pointer)
        throw CCmCodeException(E_POINTER);
    return *pointer;
}

// ---- the FDT boundary ----

// How a failing FDT method answers (FDT methods set no error information):
// Reset: a result pointer given gets its empty value (null, VARIANT_FALSE)
// and S_OK is returned, a missing one returns the code; Code: the code is
// returned and the result left as it was; AlwaysOk: S_OK whatever failed.
enum class CmFdtFailure { Reset, Code, AlwaysOk };

// The body of an FDT method between its entry and exit trace lines. A null
// result pointer is traced (category ERROR) with nullMessage and fails with
// E_POINTER before the body runs; the body stores the result itself.
template <class Result, class Body>
HRESULT CmFdtMethod(const CmMethodTags& tags, Result* result, LPCWSTR nullMessage, CmFdtFailure failure,
                    Body&& body) noexcept
{
    TraceEnter(tags.module, tags.className, tags.method);
    try {
        if (!result) {
            TraceMessage(CM_TRACE_ERROR, tags.module, tags.className, tags.method, nullMessage);
            throw CCmCodeException(E_POINTER);
        }
        body();
        TraceLeave(tags.module, tags.className, tags.method, S_OK);
        return S_OK;
    } catch (...) {
        const HRESULT code = CmCurrentExceptionCode(tags);
        TraceLeave(tags.module, tags.className, tags.method, code);
        if (failure == CmFdtFailure::AlwaysOk)
            return S_OK;
        if (failure == CmFdtFailure::Reset && result) {
            *result = Result{};
            return S_OK;
        }
        return code;
    }
}

// The same for a method without a result.
template <class Body>
HRESULT CmFdtMethod(const CmMethodTags& tags, CmFdtFailure failure, Body&& body) noexcept
{
    TraceEnter(tags.module, tags.className, tags.method);
    try {
        body();
        TraceLeave(tags.module, tags.className, tags.method, S_OK);
        return S_OK;
    } catch (...) {
        const HRESULT code = CmCurrentExceptionCode(tags);
        TraceLeave(tags.module, tags.className, tags.method, code);
        return failure == CmFdtFailure::AlwaysOk ? S_OK : code;
    }
}
