// Failures of system calls as framework codes.
#pragma once

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Quamber/Framework/CmException.h"

// HRESULT_FROM_WIN32 of the thread's last error. A call that failed without
// setting one gives E_FAIL, so a failure is never reported as success.
inline HRESULT CmLastErrorResult()
{
    const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    return FAILED(hr) ? hr : E_FAIL;
}

[[noreturn]] inline void CmThrowLastError()
{
    throw CCmCodeException(CmLastErrorResult());
}

// A Win32 result (LONG error number) as a thrown code; ERROR_SUCCESS passes.
inline void CmThrowIfWin32Error(LONG error)
{
    if (error != 0)
        throw CCmCodeException(HRESULT_FROM_WIN32(static_cast<DWORD>(error)));
}

inline void CmThrowIfFailed(HRESULT hr)
{
    if (FAILED(hr))
        throw CCmCodeException(hr);
}
