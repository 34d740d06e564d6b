#include "Quamber/Core/Gate.h"

#include "Quamber/Core/Runtime.h"
#include "Quamber/Framework/CmTrace.h"

namespace {
constexpr const char16_t* kModule = u"DT";
constexpr const char16_t* kClass = u"G";
} // namespace

HRESULT CdtmGate::FinalConstruct()
{
    TraceEnter(kModule, kClass, u"FinalConstruct");
    CCmRef<CMain> runtime;
    try {
        runtime = CMain::GetInstance();
        if (!runtime)
            throw CCmCodeException(E_POINTER);
        runtime->RegisterGate(this);
        m_registered = true;
        m_environment = new CdtmEnvironment(runtime->GetLocalizer());
        m_constructed = true;
        TraceLeave(kModule, kClass, u"FinalConstruct", S_OK);
        return S_OK;
    } catch (...) {
        const HRESULT code = CmCurrentExceptionCode({kModule, kClass, u"FinalConstruct"});
        if (m_registered) {
            m_registered = false;
            try {
                runtime->UnregisterGate(this);
            } catch (...) {
            }
        }
        TraceLeave(kModule, kClass, u"FinalConstruct", code);
        return code;
    }
}

void CdtmGate::FinalRelease()
{
    m_constructed = false;
    SetDataSet(nullptr);
    m_environment = nullptr;
    if (!m_registered)
        return;
    m_registered = false;
    try {
        if (CCmRef<CMain> runtime = CMain::GetInstance())
            runtime->UnregisterGate(this);
    } catch (...) {
        CmCurrentExceptionCode({kModule, kClass, u"FinalRelease"});
    }
}

bool CdtmGate::TryAddRef()
{
    if (m_pOuterUnknown || !m_constructed)
        return false;
    LONG count = m_dwRef.load();
    while (count > 0) {
        if (m_dwRef.compare_exchange_weak(count, count + 1))
            return true;
    }
    return false;
}

CdsDataSetPtr CdtmGate::GetDataSet() const
{
    CCmScopedLock guard(m_lock);
    return m_dataSet;
}

void CdtmGate::SetDataSet(CdsDataSetPtr dataSet)
{
    CdsDataSetPtr old;
    {
        CCmScopedLock guard(m_lock);
        old = m_dataSet;
        m_dataSet = dataSet;
    }
    // The old one goes outside the lock: its release may run its destruction.
}
