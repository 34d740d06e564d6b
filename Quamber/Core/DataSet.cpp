/*
 * Keeps a channel data set's stored values under one critical section and runs its lock protocol
 * with the frame. Setters pass through Assign, which checks text, stores the value under the lock
 * and marks the set modified. BeginChanges and EndChanges bracket an edit: Begin records a
 * snapshot, and End compares it with the current values, sends the differences to the logger's
 * audit trail and fires DataSetModified. Local locks are counted: the first one takes the frame's
 * lock through the container, and the last one asks the frame to save. UnlockAtContainer hands the
 * frame lock back, and an external lock makes LocalLock fail.
 */
#include "Quamber/Core/DataSet.h"

#include "Quamber/Core/DtmInformation.h"
#include "Quamber/Core/Profiles.h"
#include "Quamber/Core/Runtime.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"
#include "Quamber/Xml/CxmlElement.h"

#include <type_traits>

namespace {

// Module and class names stamped on this file's traces and traced calls.
constexpr const char16_t* kModule = u"DT";
constexpr const char16_t* kClass = u"DS";

template <class... A>
void Trace(ULONG category, LPCWSTR method, LPCWSTR format, const A&... args)
{
    TraceMessage(category, kModule, kClass, method, format, args...);
}

// decltype(auto) passes the body's result through unchanged, which is how BeginChanges returns its
// context from inside the traced call.
template <class Body>
decltype(auto) Traced(LPCWSTR method, Body&& body)
{
    return CmTracedCall({kModule, kClass, method}, std::forward<Body>(body));
}

// Signed decimal text used for audit-trail values, for example 500 becomes "500" and -1 becomes
// "-1".
CCmString Number(LONG value)
{
    CCmString text;
    text.Format(u"%d", value);
    return text;
}

} // namespace

// ---- events ----

void CProxyIQuamberDataSetEvents::Fire_DataSetModified()
{
    // Calls DataSetModified on each connected sink in turn.
    m_point.ForEachSink([](IQuamberDataSetEvents* sink) { sink->DataSetModified(); });
}

void CProxyIQuamberDataSetEvents::Fire_ExternalLockChanged()
{
    m_point.ForEachSink([](IQuamberDataSetEvents* sink) { sink->ExternalLockChanged(); });
}

// ---- object ----

CdsDataSet::CdsDataSet()
    : m_lock(new CCmCriticalSection), m_busParameters(GetDefaultBusParameters(ioBaudRate93k75))
{
}

CdsDataSet::~CdsDataSet() = default;

// A failed CreateInstance is thrown as its own HRESULT, so Create never returns an empty pointer.
CdsDataSetPtr CdsDataSet::Create()
{
    CdsDataSetObject* object = nullptr;
    const HRESULT hr = CdsDataSetObject::CreateInstance(&object);
    if (FAILED(hr))
        throw CCmCodeException(hr);
    return CdsDataSetPtr(object);
}

// A null out pointer is thrown inside CmComMethod, which is given the interface id and the error
// source for the failure.
HRESULT CdsDataSet::get_ExternalLock(VARIANT_BOOL* locked)
{
    return CmComMethod({kModule, kClass, u"get_ExternalLock"}, IQuamberDataSet::Iid, CmErrorSource::DataSet, [&] {
        if (!locked)
            throw CCmCodeException(E_POINTER);
        CCmScopedLock guard(m_lock);
        *locked = m_externalLock ? VARIANT_TRUE : VARIANT_FALSE;
    });
}

// Reports error info support for IQuamberDataSet only; S_FALSE for every other interface.
HRESULT CdsDataSet::InterfaceSupportsErrorInfo(REFIID iid)
{
    return iid == IQuamberDataSet::Iid ? S_OK : S_FALSE;
}

void CdsDataSet::SetEnvironment(CCmRef<CdtmEnvironment> environment)
{
    // old is declared before the guard, so it is destroyed after the guard; the previous
    // environment's reference is therefore dropped after m_lock is released.
    CCmRef<CdtmEnvironment> old;
    CCmScopedLock guard(m_lock);
    old = m_environment;
    m_environment = environment;
}

CCmRef<CdtmEnvironment> CdsDataSet::Environment() const
{
    CCmScopedLock guard(m_lock);
    return m_environment;
}

// Throws E_POINTER when no environment is set; ContainerOrNull and RequiredLogger both pass
// through here.
CCmRef<CdtmEnvironment> CdsDataSet::RequiredEnvironment() const
{
    CCmRef<CdtmEnvironment> environment = Environment();
    if (!environment)
        throw CCmCodeException(E_POINTER);
    return environment;
}

// Needs an environment (E_POINTER without one) but may return a null container; callers decide
// what null means.
CCmRef<CdtmContainer> CdsDataSet::ContainerOrNull() const { return RequiredEnvironment()->GetContainer(); }

CCmRef<CdtmLogger> CdsDataSet::RequiredLogger() const
{
    CCmRef<CdtmLogger> logger = RequiredEnvironment()->GetLogger();
    if (!logger)
        throw CCmCodeException(E_POINTER);
    return logger;
}

// m_changes counts every change. m_modified stays true once set, because nothing in this file
// clears it.
void CdsDataSet::MarkModified()
{
    CCmScopedLock guard(m_lock);
    m_modified = true;
    ++m_changes;
}

bool CdsDataSet::IsModified() const
{
    CCmScopedLock guard(m_lock);
    return m_modified;
}

// ---- New and Clear ----

void CdsDataSet::New()
{
    // GetNewDefaults runs before the lock is taken because it calls into the profile and the I/O
    // manager. Any throw, including one from RealizeAuditTrail's logger lookup, runs Clear and
    // then rethrows, so the caller never keeps a partly filled set.
    Traced(u"New", [&] {
        try {
            const TdsNewDefaults defaults = GetNewDefaults();
            {
                CCmScopedLock guard(m_lock);
                m_deviceTag = u"Quamber";
                m_auditTrailEnabled = false;
                m_channelId = u"Channel";
                m_channelTag = u"Channel";
                m_boardName = defaults.boardName;
                m_busParameters = defaults.busParameters;
                m_scanStart = defaults.scanStart;
                m_scanEnd = defaults.scanEnd;
            }
            MarkModified();
            // A new set has its audit trail off, so this asks the logger to stop it.
            RealizeAuditTrail();
        } catch (...) {
            Clear();
            throw;
        }
    });
}

void CdsDataSet::Clear()
{
    Traced(u"Clear", [&] {
        ClearLocked();
        RealizeAuditTrail();
    });
}

// Resets the fields to the constructor's values: the 93.75 kBit/s default row and scan range
// 0..126. The device tag, channel id and board name are emptied.
void CdsDataSet::ClearLocked()
{
    CCmScopedLock guard(m_lock);
    m_auditTrailEnabled = false;
    m_deviceTag = CCmString();
    m_channelId = CCmString();
    m_boardName = CCmString();
    m_busParameters = GetDefaultBusParameters(ioBaudRate93k75);
    m_scanStart = 0;
    m_scanEnd = 126;
}

// Copies every stored field under a single lock, so the copy cannot mix values from before and
// after a concurrent setter.
TdsStoredValues CdsDataSet::CopyStoredValues() const
{
    CCmScopedLock guard(m_lock);
    return {m_deviceTag, m_auditTrailEnabled, m_channelId, m_boardName, m_busParameters, m_channelTag, m_scanStart,
            m_scanEnd};
}

void CdsDataSet::TakeStoredValues(const TdsStoredValues& values)
{
    CCmScopedLock guard(m_lock);
    m_deviceTag = values.deviceTag;
    m_auditTrailEnabled = values.auditTrailEnabled;
    m_channelId = values.channelId;
    m_boardName = values.boardName;
    m_busParameters = values.busParameters;
    m_channelTag = values.channelTag;
    m_scanStart = values.scanStart;
    m_scanEnd = values.scanEnd;
}

// ---- values ----

CCmString CdsDataSet::GetDeviceTag() const
{
    CCmScopedLock guard(m_lock);
    return m_deviceTag;
}

CCmString CdsDataSet::GetChannelId() const
{
    CCmScopedLock guard(m_lock);
    return m_channelId;
}

CCmString CdsDataSet::GetChannelTag() const
{
    CCmScopedLock guard(m_lock);
    return m_channelTag;
}

CCmString CdsDataSet::GetBoardName() const
{
    CCmScopedLock guard(m_lock);
    return m_boardName;
}

TdsBusParameters CdsDataSet::GetConfiguration() const
{
    CCmScopedLock guard(m_lock);
    return m_busParameters;
}

BYTE CdsDataSet::GetScanStartAddress() const
{
    CCmScopedLock guard(m_lock);
    return m_scanStart;
}

BYTE CdsDataSet::GetScanEndAddress() const
{
    CCmScopedLock guard(m_lock);
    return m_scanEnd;
}

bool CdsDataSet::IsAuditTrailEnabled() const
{
    CCmScopedLock guard(m_lock);
    return m_auditTrailEnabled;
}

// The text check runs only for CCmString fields and only before the store, so rejected text leaves
// the field as it was. MarkModified runs after the guard ends and takes m_lock itself.
template <class T>
void CdsDataSet::Assign(LPCWSTR method, T& field, const T& value)
{
    Traced(method, [&] {
        if constexpr (std::is_same_v<T, CCmString>)
            CheckDocumentText(method, value);
        {
            CCmScopedLock guard(m_lock);
            field = value;
        }
        MarkModified();
    });
}

void CdsDataSet::SetBoardName(const CCmString& boardName) { Assign(u"SetBoardName", m_boardName, boardName); }

void CdsDataSet::SetChannelTag(const CCmString& channelTag) { Assign(u"SetChannelTag", m_channelTag, channelTag); }

// Rejected text is traced and thrown as E_INVALIDARG.
void CdsDataSet::CheckDocumentText(LPCWSTR method, const CCmString& text)
{
    if (CxmlElement::IsDocumentText(text))
        return;
    TraceMessage(CM_TRACE_ERROR, kModule, kClass, method,
                 u"Text holds a character that a parameter document cannot carry");
    throw CCmCodeException(E_INVALIDARG);
}

void CdsDataSet::SetConfiguration(TdsBusParameters parameters)
{
    Assign(u"SetConfiguration", m_busParameters, parameters);
}

void CdsDataSet::SetScanStartAddress(BYTE address) { Assign(u"SetScanStartAddress", m_scanStart, address); }

void CdsDataSet::SetScanEndAddress(BYTE address) { Assign(u"SetScanEndAddress", m_scanEnd, address); }

// ---- modification contexts ----

ULONG CdsDataSet::BeginChanges(bool lock)
{
    // Only one context may be open at a time; a second BeginChanges throws E_FAIL. Context numbers
    // come from m_nextContext and skip 0 when it wraps, so after 0xFFFFFFFF the next context is 1.
    return Traced(u"BeginChanges", [&] {
        ULONG context = 0;
        {
            CCmScopedLock guard(m_lock);
            if (m_openContext != 0)
                throw CCmCodeException(E_FAIL);
            context = m_nextContext++;
            if (m_nextContext == 0)   // 0 means "none open"
                m_nextContext = 1;
            m_openContext = context;
        }
        // If the lock or the snapshot fails, a lock taken here is undone (its own failure is
        // ignored) and the context is closed, so BeginChanges can be called again.
        bool locked = false;
        try {
            if (lock) {
                LocalLock();
                locked = true;
            }
            CCmScopedLock guard(m_lock);
            // The snapshot is taken after the optional lock, so it holds the values from just
            // before this edit.
            m_snapshot = {m_deviceTag, m_boardName, m_busParameters, m_scanStart, m_scanEnd};
        } catch (...) {
            if (locked) {
                try {
                    LocalUnlock();
                } catch (...) {
                }
            }
            CCmScopedLock guard(m_lock);
            m_openContext = 0;
            throw;
        }
        return context;
    });
}

void CdsDataSet::EndChanges(ULONG context, bool unlock)
{
    Traced(u"EndChanges", [&] {
        {
            CCmScopedLock guard(m_lock);
            // Context 0 is E_INVALIDARG and any other mismatch is E_FAIL. If AuditChanges or
            // LocalUnlock then throws, the context stays open.
            if (context == 0) {
                Trace(CM_TRACE_ERROR, u"EndChanges", u"Modification context is 0");
                throw CCmCodeException(E_INVALIDARG);
            }
            if (context != m_openContext) {
                Trace(CM_TRACE_ERROR, u"EndChanges", u"Modification context %lu is not %lu", context, m_openContext);
                throw CCmCodeException(E_FAIL);
            }
        }
        AuditChanges();
        if (unlock)
            LocalUnlock();
        {
            CCmScopedLock guard(m_lock);
            m_openContext = 0;
        }
        // Fired after the context is closed and outside the lock, so a sink may begin a new
        // context.
        m_events.Fire_DataSetModified();
    });
}

// The changed items are collected under the lock, then handed to the logger outside it for an
// asynchronous write.
void CdsDataSet::AuditChanges()
{
    const CdtmAuditTrailItems items = CollectChangedVariables();
    RequiredLogger()->AsyncWriteAuditTrail(items);
}

// Each differing field becomes one item named after the channel id. For example, channel "Channel"
// with slot time changed from 100 to 200 gives "Channel:slottime" with "100" and "200"; unchanged
// fields give no item.
CdtmAuditTrailItems CdsDataSet::CollectChangedVariables()
{
    CdtmAuditTrailItems items;
    CCmScopedLock guard(m_lock);
    auto add = [&](LPCWSTR name, const CCmString& before, const CCmString& after) {
        // The comparison is exact and case-sensitive, so a change of case in a tag is recorded.
        if (before.GetLength() == after.GetLength() && before.Compare(after.c_str()) == 0)
            return;
        const CCmString itemName = m_channelId + u":" + name;
        items.Append(CCmRef<CdtmAuditTrailItem>(new CdtmAuditTrailVariableItem(itemName, before, after)));
    };
    auto number = [&](LPCWSTR name, LONG before, LONG after) {
        if (before != after)
            add(name, Number(before), Number(after));
    };
    const TdsBusParameters& was = m_snapshot.busParameters;
    const TdsBusParameters& now = m_busParameters;
    add(u"devicetag", m_snapshot.deviceTag, m_deviceTag);
    add(u"boardname", m_snapshot.boardName, m_boardName);
    number(u"address", was.MasterAddress, now.MasterAddress);
    // Baud rates are recorded as display text; a change from 93.75 kBit/s to 1.5 MBit/s gives
    // "93.75kBit/s" and "1,5MBit/s".
    if (was.BaudRate != now.BaudRate)
        add(u"baudrate", GetBaudRateText(was.BaudRate), GetBaudRateText(now.BaudRate));
    number(u"highaddr", was.HighestAddress, now.HighestAddress);
    number(u"maxretries", was.MaxRetryCount, now.MaxRetryCount);
    number(u"gapupdate", was.GapUpdateRate, now.GapUpdateRate);
    number(u"slottime", was.SlotTime, now.SlotTime);
    number(u"quiettime", was.QuietTime, now.QuietTime);
    number(u"trtime", was.TargetRotationTime, now.TargetRotationTime);
    number(u"setuptime", was.SetupTime, now.SetupTime);
    number(u"mindelay", was.MinDelay, now.MinDelay);
    number(u"maxdelay", was.MaxDelay, now.MaxDelay);
    // The BYTE scan addresses are widened to LONG and compared like the other numbers.
    number(u"scanstart", m_snapshot.scanStart, m_scanStart);
    number(u"scanend", m_snapshot.scanEnd, m_scanEnd);
    return items;
}

// ---- local lock ----

void CdsDataSet::LocalLock()
{
    // m_lockStateChanging marks a lock or unlock in progress, and a second call during it throws
    // E_FAIL instead of waiting. Only a call that finds the frame not yet locked asks the
    // container; later calls just increase the count.
    Traced(u"LocalLock", [&] {
        bool lockedAtFrame = false;
        bool external = false;
        {
            CCmScopedLock guard(m_lock);
            if (m_lockStateChanging) {
                Trace(CM_TRACE_ERROR, u"LocalLock", u"Called while lock state is being changed");
                throw CCmCodeException(E_FAIL);
            }
            external = m_externalLock;
            if (!external) {
                m_lockStateChanging = true;
                lockedAtFrame = m_lockedAtFrame;
            }
        }
        // The external-lock error is thrown after the guard ends; the changing flag was never set
        // on this path, so nothing needs to be undone.
        if (external) {
            Trace(CM_TRACE_ERROR, u"LocalLock", u"Called while external lock set");
            Throw(DS_E_EXTERNAL_LOCK);
        }
        try {
            // A refusal throws DS_E_LOCK_REFUSED and a missing container throws E_POINTER. In both
            // cases the count stays the same and the changing flag is cleared.
            if (!lockedAtFrame) {
                CCmRef<CdtmContainer> container = ContainerOrNull();
                if (!container)
                    throw CCmCodeException(E_POINTER);
                if (!container->LockDataSet())
                    Throw(DS_E_LOCK_REFUSED);
                CCmScopedLock guard(m_lock);
                m_lockedAtFrame = true;
            }
        } catch (...) {
            CCmScopedLock guard(m_lock);
            m_lockStateChanging = false;
            throw;
        }
        CCmScopedLock guard(m_lock);
        ++m_localLockCount;
        m_lockStateChanging = false;
    });
}

// A count of zero or less is E_UNEXPECTED. The count is decreased before the save request, so it
// stays decreased even when RequestSave throws.
void CdsDataSet::LocalUnlock()
{
    Traced(u"LocalUnlock", [&] {
        bool last = false;
        {
            CCmScopedLock guard(m_lock);
            if (m_lockStateChanging) {
                Trace(CM_TRACE_ERROR, u"LocalUnlock", u"Called while lock state is being changed");
                throw CCmCodeException(E_FAIL);
            }
            if (m_localLockCount <= 0) {
                Trace(CM_TRACE_UNEX, u"LocalUnlock", u"Data set lock count less or equal zero");
                throw CCmCodeException(E_UNEXPECTED);
            }
            m_lockStateChanging = true;
            last = --m_localLockCount == 0;
        }
        try {
            // The frame lock stays held until the save's Store releases it.
            if (last) {
                if (CCmRef<CdtmContainer> container = ContainerOrNull())
                    container->RequestSave();
            }
        } catch (...) {
            CCmScopedLock guard(m_lock);
            m_lockStateChanging = false;
            throw;
        }
        CCmScopedLock guard(m_lock);
        m_lockStateChanging = false;
    });
}

// Does nothing unless the frame holds the lock and no local lock is counted. The changing flag is
// set back to its earlier value rather than to false.
void CdsDataSet::UnlockAtContainer()
{
    bool previous = false;
    {
        CCmScopedLock guard(m_lock);
        if (!m_lockedAtFrame || m_localLockCount != 0)
            return;
        previous = m_lockStateChanging;
        m_lockStateChanging = true;
    }
    auto restore = [&] {
        CCmScopedLock guard(m_lock);
        m_lockStateChanging = previous;
    };
    try {
        CCmRef<CdtmEnvironment> environment = RequiredEnvironment();
        if (CCmRef<CdtmContainer> container = environment->GetContainer()) {
            // On a refusal m_lockedAtFrame stays true, and the frame is shown the text for the key
            // cannot_unlock_dataset.
            if (container->UnlockDataSet()) {
                CCmScopedLock guard(m_lock);
                m_lockedAtFrame = false;
            } else {
                Trace(CM_TRACE_ERROR, u"UnlockAtContainer", u"Container refuses to unlock data set");
                container->NotifyError(environment->ResolveTextKey(u"cannot_unlock_dataset"));
            }
        }
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

// ---- external lock ----

void CdsDataSet::ExternalLock()
{
    // Setting the lock again only traces; ExternalLockChanged fires just on a real change and
    // outside the lock.
    Traced(u"ExternalLock", [&] {
        {
            CCmScopedLock guard(m_lock);
            if (m_externalLock) {
                Trace(CM_TRACE_INFO, u"ExternalLock", u"External lock already set");
                return;
            }
            m_externalLock = true;
        }
        m_events.Fire_ExternalLockChanged();
    });
}

void CdsDataSet::ExternalUnlock()
{
    Traced(u"ExternalUnlock", [&] {
        {
            CCmScopedLock guard(m_lock);
            if (!m_externalLock) {
                Trace(CM_TRACE_WARN, u"ExternalUnlock", u"No external lock set");
                return;
            }
            m_externalLock = false;
        }
        m_events.Fire_ExternalLockChanged();
    });
}

// ---- audit trail ----

void CdsDataSet::EnableAuditTrail() { SetAuditTrail(u"EnableAuditTrail", true); }

void CdsDataSet::DisableAuditTrail() { SetAuditTrail(u"DisableAuditTrail", false); }

// The flag is stored and the set marked modified before the logger is looked up, so a missing
// logger throws E_POINTER with the flag already changed. The logger is started or stopped only
// when its state differs.
void CdsDataSet::SetAuditTrail(LPCWSTR method, bool enabled)
{
    Traced(method, [&] {
        {
            CCmScopedLock guard(m_lock);
            m_auditTrailEnabled = enabled;
        }
        MarkModified();
        CCmRef<CdtmLogger> logger = RequiredLogger();
        if (enabled && !logger->IsAuditTrailStarted())
            logger->StartAuditTrail();
        else if (!enabled && logger->IsAuditTrailStarted())
            logger->StopAuditTrail();
    });
}

// Starts or stops the logger without checking its current state. Any failure, including a missing
// logger, is only traced as a warning, so New and Clear go on.
void CdsDataSet::RealizeAuditTrail()
{
    const bool enabled = IsAuditTrailEnabled();
    try {
        CCmRef<CdtmLogger> logger = RequiredLogger();
        if (enabled)
            logger->StartAuditTrail();
        else
            logger->StopAuditTrail();
    } catch (...) {
        const HRESULT code = CmCurrentExceptionCode({kModule, kClass, u"RealizeAuditTrail"});
        Trace(CM_TRACE_WARN, u"RealizeAuditTrail", u"Failed to realize audit trail state (hr=0x%08lx)",
              static_cast<ULONG>(code));
    }
}

// ---- defaults of a new data set ----

TdsNewDefaults CdsDataSet::GetNewDefaults()
{
    // Only a CCmException from loading falls back to the default profile; other exception types
    // reach the caller. Each profile group applies only when its action is 1.
    TdtmProfile profile;
    try {
        profile = LoadInitialProfile();
    } catch (const CCmException&) {
        profile = TdtmProfile();   // the built-in profile: every group the DTM's own
    }
    TdsNewDefaults defaults;
    // A profile's name that no parameter document could carry is not taken.
    const bool profileName = profile.BoardNameAction == 1 && CxmlElement::IsDocumentText(profile.BoardName);
    defaults.boardName = profileName ? profile.BoardName : GetDefaultBoardName();
    // The 93.75 kBit/s row is the base, so any group the profile does not override keeps that
    // row's values.
    const TdsBusParameters row = GetDefaultBusParameters(ioBaudRate93k75);
    TdsBusParameters& bus = defaults.busParameters;
    bus = row;
    bus.MasterAddress = profile.MasterAddressAction == 1 ? profile.MasterAddress : row.MasterAddress;
    // The bus group replaces all ten fields other than the master address, each cast to LONG.
    if (profile.BusParametersAction == 1) {
        bus.BaudRate = static_cast<LONG>(profile.BaudRate);
        bus.HighestAddress = profile.HighestAddress;
        bus.MaxRetryCount = static_cast<LONG>(profile.MaxRetryLimit);
        bus.GapUpdateRate = static_cast<LONG>(profile.GapUpdateFactor);
        bus.SlotTime = static_cast<LONG>(profile.SlotTime);
        bus.QuietTime = static_cast<LONG>(profile.QuietTime);
        bus.TargetRotationTime = static_cast<LONG>(profile.TargetRotationTime);
        bus.SetupTime = static_cast<LONG>(profile.SetupTime);
        bus.MinDelay = static_cast<LONG>(profile.MinStationDelay);
        bus.MaxDelay = static_cast<LONG>(profile.MaxStationDelay);
    }
    if (profile.ScanRangeAction == 1) {
        defaults.scanStart = profile.ScanStartAddress;
        defaults.scanEnd = profile.ScanEndAddress;
    }
    return defaults;
}

// Gives the first board from the I/O manager whose name matches no used name, compared without
// case. With boards Node0 and Node1 and "node0" in use, this gives Node1; when every board is
// taken, an empty CCmString.
CCmString CdsDataSet::GetDefaultBoardName()
{
    const CCmArray<CCmString> used = CollectUsedBoardNames(nullptr);
    CCmRef<CMain> runtime = CMain::GetInstance();
    CCmRef<IdtmIoManager> manager = runtime ? runtime->GetIoManager() : CCmRef<IdtmIoManager>();
    // Without a runtime or an I/O manager this throws E_POINTER.
    if (!manager)
        throw CCmCodeException(E_POINTER);
    const CCmArray<CCmString> boards = manager->GetBoardNames();
    for (ULONG i = 0; i < boards.GetCount(); ++i) {
        const CCmString& board = boards.GetAt(static_cast<LONG>(i));
        bool taken = false;
        for (ULONG j = 0; j < used.GetCount() && !taken; ++j)
            taken = board.CompareNoCase(used.GetAt(static_cast<LONG>(j)).c_str()) == 0;
        if (!taken)
            return board;
    }
    return CCmString();
}
