#include "Quamber/Framework/CmErrorInfo.h"

#include "Quamber/Framework/CmTrace.h"

#include <exception>
#include <new>

namespace {

constexpr LPCWSTR kModule = u"G";
constexpr LPCWSTR kClass = u"ERR";

// The text of an own code: the resolved key text used as the format.
CCmRef<CCmError> MakeError(HRESULT code, const CCmString& format, plat::FormatArgs args)
{
    CCmString text;
    text.FormatV(format.c_str(), args);
    return CCmRef<CCmError>(new CCmError(code, text));
}

CCmRef<CCmError> PlainError(HRESULT code)
{
    return CCmRef<CCmError>(new CCmError(code, CCmString()));
}

// A key the language texts cannot give must not replace the requested code
// (a user would see "invalid pointer" for every error): keep the code, give
// a generic text and leave the failure in the trace.
CCmRef<CCmError> ErrorFromLocalization(ICmLocalization* localization, HRESULT code, plat::FormatArgs args)
{
    const CCmString key = CmErrorTextKey(code);
    CCmString format;
    try {
        if (!localization)
            throw CCmCodeException(E_POINTER);
        format = localization->ResolveKey(key);
    } catch (const CCmException& e) {
        TraceMessage(CM_TRACE_ERROR, kModule, kClass, u"CreateErrorV",
                     u"Failed to resolve text key %s (hr=0x%08lx)", key, e.GetCode());
        CCmString generic;
        generic.Format(u"Error 0x%08lx", code);
        return CCmRef<CCmError>(new CCmError(code, generic));
    }
    return MakeError(code, format, args);
}

void TraceFailedStep(LPCWSTR method, LPCWSTR message, HRESULT hr)
{
    TraceMessage(CM_TRACE_ERROR, kModule, kClass, method, message, hr);
}

} // namespace

CCmString CmErrorTextKey(HRESULT code)
{
    CCmString key;
    key.Format(u"error_%08lx", code);
    return key;
}

CCmRef<CCmError> CreateErrorV(ICmEnvironment* environment, HRESULT code, plat::FormatArgs args)
{
    if (!environment)
        throw CCmCodeException(E_POINTER);
    if (!CmIsOwnCode(code))
        return PlainError(code);
    CCmRef<ICmLocalization> localization = environment->GetLocalization();
    return ErrorFromLocalization(localization, code, args);
}

CCmRef<CCmError> CreateErrorV(ICmLocalization* localization, HRESULT code, plat::FormatArgs args)
{
    if (!localization)
        throw CCmCodeException(E_POINTER);
    if (!CmIsOwnCode(code))
        return PlainError(code);
    return ErrorFromLocalization(localization, code, args);
}

CCmRef<CCmError> CmCreateGateError(void* gate, CmGateResolver resolve, HRESULT code, plat::FormatArgs args)
{
    if (!gate)
        throw CCmCodeException(E_POINTER);
    if (!CmIsOwnCode(code))
        return PlainError(code);
    const CCmBstr key = CmErrorTextKey(code).ToBstr();
    CCmBstr text;
    if (FAILED(resolve(gate, key, text.ClearForOutput())))
        return PlainError(code);
    return MakeError(code, CCmString(text), args);
}

CCmRef<CCmError> CreateErrorFromValue(ICmEnvironment* environment, ULONG value)
{
    return CreateError(environment, CM_E_CHANNEL_FAILURE, value);
}

CCmRef<CCmError> CreateErrorFromStatus(ICmEnvironment* environment, LONG status)
{
    if (status < 0)
        return CreateError(environment, CM_E_COMMUNICATION_ERROR_NEGATIVE);
    return CreateError(environment, CM_E_COMMUNICATION_ERROR, status);
}

CCmRef<CCmError> CreateErrorFromDpv1Bytes(ICmEnvironment* environment, BYTE decode, BYTE code1, BYTE code2)
{
    return CreateError(environment, CM_E_DPV1_ERROR, decode, code1, code2);
}

CCmRef<CCmError> CreateErrorFromErrorInfo(HRESULT result, IErrorInfo* errorInfo)
{
    if (!FAILED(result))
        throw CCmCodeException(E_INVALIDARG);
    CCmBstr description;
    if (errorInfo && FAILED(errorInfo->GetDescription(description.ClearForOutput())))
        description.Empty();
    return CCmRef<CCmError>(new CCmError(result, CCmString(description)));
}

void FQueryErrorInfo(IUnknown* object, REFIID iid, HRESULT result)
{
    if (!FAILED(result))
        throw CCmCodeException(E_INVALIDARG);
    if (!object)
        throw CCmCodeException(result);
    CCmComPtr<ISupportErrorInfo> support;
    if (FAILED(object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support))))
        throw CCmCodeException(result);
    if (!support)
        throw CCmCodeException(E_POINTER);
    if (support->InterfaceSupportsErrorInfo(iid) != S_OK)
        throw CCmCodeException(result);
    // S_FALSE (no information pending) is no failure: the error goes on
    // with an empty text.
    CCmComPtr<IErrorInfo> info;
    if (FAILED(GetErrorInfo(0, &info)))
        throw CCmCodeException(result);
    CCmRef<CCmError> error;
    error = CreateErrorFromErrorInfo(result, info);
    CmThrow(error);
}

void CmThrow(const CCmRef<CCmError>& error)
{
    error->Throw();
    // Throw never returns; this keeps the promise if an override did.
    throw CCmErrorException(error);
}

CCmComPtr<IErrorInfo> FCreateErrorInfo(LPCWSTR source, REFIID iid, const CCmRef<CCmError>& error)
{
    if (!error)
        throw CCmCodeException(E_POINTER);
    constexpr LPCWSTR kMethod = u"FCreateErrorInfo";
    CCmComPtr<ICreateErrorInfo> created;
    HRESULT hr = CreateErrorInfo(&created);
    if (FAILED(hr) || !created) {
        TraceFailedStep(kMethod, u"Failed to create error info object (hr=0x%08lx)", hr);
        return nullptr;
    }
    CCmString sourceText(source);
    if (FAILED(hr = created->SetSource(const_cast<LPOLESTR>(sourceText.c_str())))) {
        TraceFailedStep(kMethod, u"Failed to set source at error info object (hr=0x%08lx)", hr);
        return nullptr;
    }
    if (FAILED(hr = created->SetGUID(iid))) {
        TraceFailedStep(kMethod, u"Failed to set iid at error info object (hr=0x%08lx)", hr);
        return nullptr;
    }
    const CCmString description = error->GetText();
    if (FAILED(hr = created->SetDescription(const_cast<LPOLESTR>(description.c_str())))) {
        TraceFailedStep(kMethod, u"Failed to set description at error info object (hr=0x%08lx)", hr);
        return nullptr;
    }
    CCmComPtr<IErrorInfo> info;
    if (FAILED(hr = created->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) || !info) {
        TraceFailedStep(kMethod, u"Failed to get IErrorInfo interface of error info object (hr=0x%08lx)", hr);
        return nullptr;
    }
    return info;
}

CCmComPtr<IErrorInfo> FCreateErrorInfoFromException(LPCWSTR source, REFIID iid, const CCmException& exception)
{
    return FCreateErrorInfo(source, iid, exception.GetError());
}

HRESULT FSetErrorInfo(LPCWSTR source, REFIID iid, const CCmException& exception) noexcept
{
    const HRESULT code = exception.GetCode();
    bool set = false;
    try {
        CCmComPtr<IErrorInfo> info = FCreateErrorInfoFromException(source, iid, exception);
        if (info) {
            const HRESULT hr = SetErrorInfo(0, info);
            if (FAILED(hr))
                TraceFailedStep(u"FSetErrorInfo", u"Failed to set error info object (hr=0x%08lx)", hr);
            else
                set = true;
        }
    } catch (...) {
        // Out of memory while building the object: fall through and clear.
    }
    if (!set) {
        // The caller must not read a stale error of an earlier call.
        IErrorInfo* stale = nullptr;
        if (GetErrorInfo(0, &stale) == S_OK && stale)
            stale->Release();
    }
    return code;
}

HRESULT FSetGateErrorInfo(REFIID iid, const CCmException& exception) noexcept
{
    return FSetErrorInfo(u"Quamber.Gate", iid, exception);
}

HRESULT FSetDataSetErrorInfo(REFIID iid, const CCmException& exception) noexcept
{
    return FSetErrorInfo(u"Quamber.DataSet", iid, exception);
}

HRESULT FSetErrorInfoWithoutSource(REFIID iid, const CCmException& exception) noexcept
{
    return FSetErrorInfo(u"", iid, exception);
}

HRESULT CmCurrentExceptionCode(const CmMethodTags& tags) noexcept
{
    try {
        throw;
    } catch (const CCmException& e) {
        return e.GetCode();
    } catch (const std::bad_alloc&) {
        TraceMessage(CM_TRACE_ERROR, tags.module, tags.className, tags.method, u"Out of memory");
        return E_OUTOFMEMORY;
    } catch (const std::exception& e) {
        TraceMessage(CM_TRACE_ERROR, tags.module, tags.className, tags.method, u"Unexpected exception: %hs",
                     e.what());
        return E_UNEXPECTED;
    } catch (...) {
        TraceMessage(CM_TRACE_ERROR, tags.module, tags.className, tags.method, u"Unexpected exception");
        return E_UNEXPECTED;
    }
}

CCmRef<CCmError> CmCurrentExceptionError(HRESULT code) noexcept
{
    try {
        try {
            throw;
        } catch (const CCmException& e) {
            return e.GetError();
        } catch (...) {
            return CCmRef<CCmError>(new CCmError(code, CCmString()));
        }
    } catch (...) {
        return nullptr;
    }
}

namespace {

HRESULT SetErrorInfoFor(CmErrorSource source, REFIID iid, const CCmException& exception) noexcept
{
    switch (source) {
    case CmErrorSource::Gate:
        return FSetGateErrorInfo(iid, exception);
    case CmErrorSource::DataSet:
        return FSetDataSetErrorInfo(iid, exception);
    case CmErrorSource::None:
        break;
    }
    return FSetErrorInfoWithoutSource(iid, exception);
}

} // namespace

HRESULT CmComMethodFailed(const CmMethodTags& tags, REFIID iid, CmErrorSource source) noexcept
{
    try {
        throw;
    } catch (const CCmException& e) {
        TraceLeave(tags.module, tags.className, tags.method, e.GetCode());
        return SetErrorInfoFor(source, iid, e);
    } catch (...) {
        // Exceptions that are not the framework's must not cross the COM
        // boundary either.
        const HRESULT code = CmCurrentExceptionCode(tags);
        TraceLeave(tags.module, tags.className, tags.method, code);
        return SetErrorInfoFor(source, iid, CCmCodeException(code));
    }
}
