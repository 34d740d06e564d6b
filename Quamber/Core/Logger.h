// The audit trail of one DTM object (CdtmLogger), its items, the TLQ log
// path (switched off for good) and the frame's user information (CdtmUser).
//
// The audit trail: while recording is requested, the frame supports
// IDtmAuditTrailEvents and it accepted OnStartTransaction, items are written
// to the frame as FDT audit-trail documents, at once or through the event
// thread. A write never fails its caller: every failure is traced.
#pragma once

#include "Quamber/Core/Container.h"
#include "Quamber/Core/Localizer.h"
#include "Quamber/Framework/CmArray.h"
#include "Quamber/Framework/CmLock.h"
#include "Quamber/Xml/NxmlDTMAuditTrail.h"

#include <atomic>

// The DTM's own codes of a refused audit-trail transaction.
inline constexpr HRESULT DTM_E_AUDIT_TRAIL_START_REFUSED = HResult(0xC2000200);
inline constexpr HRESULT DTM_E_AUDIT_TRAIL_END_REFUSED = HResult(0xC2000201);

// One entry of an audit-trail document.
class CdtmAuditTrailItem : public CCmObject {
public:
    // Appends the item's event element below the AuditTrailEvent element;
    // a missing parent or child is E_POINTER.
    virtual void BuildXml(NxmlDTMAuditTrail::CAuditTrailEvent* parent) = 0;
};

using CdtmAuditTrailItems = CCmArray<CCmRef<CdtmAuditTrailItem>>;

// A text: AuditTrailFunctionEvent with the text as "display".
class CdtmAuditTrailFunctionItem : public CdtmAuditTrailItem {
public:
    explicit CdtmAuditTrailFunctionItem(const CCmString& text) : m_text(text) {}
    void BuildXml(NxmlDTMAuditTrail::CAuditTrailEvent* parent) override;

private:
    CCmString m_text;
};

// A changed variable: AuditTrailVariableEvent with its name, ChangedFrom and
// ChangedTo, each with one AuditTrailVariable showing the value text.
class CdtmAuditTrailVariableItem : public CdtmAuditTrailItem {
public:
    CdtmAuditTrailVariableItem(const CCmString& name, const CCmString& oldValue, const CCmString& newValue)
        : m_name(name), m_oldValue(oldValue), m_newValue(newValue)
    {
    }
    void BuildXml(NxmlDTMAuditTrail::CAuditTrailEvent* parent) override;

private:
    CCmString m_name;
    CCmString m_oldValue;
    CCmString m_newValue;
};

// The FDT user levels.
enum TdtmUserLevel : LONG {
    DTM_USER_OBSERVER = 0,
    DTM_USER_OPERATOR = 1,
    DTM_USER_MAINTENANCE = 2,
    DTM_USER_PLANNING_ENGINEER = 3,
};

// The frame's user information of the current user.
struct TdtmUserInformation {
    CCmString projectName;
    CCmString userName;
    LONG userLevel = DTM_USER_OBSERVER;
    bool oemService = false;
    bool administrator = false;
    CCmString loginTime;
    CCmString loginLocation;
    CCmString sessionDescription;
};

class CdtmUser : public CCmObject {
public:
    CdtmUser(CCmRef<ICmLockable> lock, const TdtmUserInformation& information);

    // The user level, read under the lock.
    LONG GetUserRole() const;
    TdtmUserInformation GetInformation() const;

private:
    CCmRef<ICmLockable> m_lock;
    TdtmUserInformation m_information;
};

class CdtmLogger : public CCmObject {
public:
    // lock: the environment's; localization: for the texts of its own errors.
    CdtmLogger(CCmRef<ICmLockable> lock, CCmRef<ClLocalization> localization);

    // Takes the frame wrapper, probes it for IDtmAuditTrailEvents and brings
    // the frame transaction up to date.
    void SetContainer(CCmRef<CdtmContainer> container);
    // Forgets the frame without a frame call; the transaction switch stays.
    void ReleaseContainer();
    void SetUser(CCmRef<CdtmUser> user);
    void ReleaseUser();

    // Requests (or stops requesting) recording; a second start or stop does
    // nothing.
    void StartAuditTrail();
    void StopAuditTrail();
    bool IsAuditTrailStarted() const { return m_requested; }
    // True while the frame transaction is open.
    bool IsAuditTrailOpen() const { return m_transaction; }

    // While the transaction is open: one text item, or the items, written at
    // once; or the items queued for the event thread (which looks at the
    // transaction again before it writes).
    void SyncWriteAuditTrailText(const CCmString& text);
    void SyncWriteAuditTrail(const CdtmAuditTrailItems& items);
    void AsyncWriteAuditTrail(const CdtmAuditTrailItems& items);

    // The TLQ log: switched off for good, so the write only traces; the
    // asynchronous one does so on the event thread.
    void SyncWriteTLQLog(const CCmString& category, LONG type, const CCmString& message, const CCmString& source);
    void AsyncWriteTLQLog(const CCmString& category, LONG type, const CCmString& message, const CCmString& source);

private:
    void UpdateAuditTrailTransaction();
    void InitializeTLQLogging();
    void WriteAuditTrailDocument(const CdtmAuditTrailItems& items);
    void FireAuditTrailEvent(const CdtmAuditTrailItems& items);
    CCmRef<CdtmContainer> Container() const;

    CCmRef<ICmLockable> m_lock;
    CCmRef<ClLocalization> m_localization;
    CCmRef<CdtmContainer> m_container;
    CCmRef<CdtmUser> m_user;
    // Read on any thread without the lock.
    std::atomic<bool> m_supported{false};
    std::atomic<bool> m_requested{false};
    std::atomic<bool> m_transaction{false};
    std::atomic<bool> m_tlq{false};
};
