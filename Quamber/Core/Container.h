// CdtmContainer: the DTM's single door to the FDT frame application. Every
// call into the frame goes through it: notices through IDtmEvents, audit
// trail transactions through IDtmAuditTrailEvents, data-set locks and save
// requests through IFdtContainer, the DTM's controls through IFdtActiveX,
// user messages through IFdtDialog, child DTMs through IFdtTopology and TLQ
// log events through the log receiver.
//
// Each call is traced before it is made and its failure after it. Three
// kinds of operation: notices trace a failure and return; requests whose
// answer the DTM needs throw the failure; the audit-trail transaction calls
// report false. A frame interface the frame lacks makes every call that
// needs it throw the QueryInterface result (notices too; only
// NotifyParameterChanged and NotifyFunctionChanged do nothing without a
// frame container). The optional frame interfaces are asked for at each
// call and held only for its duration, and no call is made under the lock.
#pragma once

#include "Platform/Fdt/Fdt.h"
#include "Quamber/Framework/CmGuid.h"
#include "Quamber/Framework/CmLock.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmString.h"
#include "Quamber/Xml/CxmlSchemaSet.h"

class CdtmContainer : public CCmObject {
public:
    // Keeps the four and creates the TLQ log receiver; a receiver that cannot
    // be created stays null without an error.
    CdtmContainer(CCmRef<ICmLockable> lock, const CCmString& systemTag, IFdtContainer* container,
                  CCmRef<CxmlSchemaSet> schemaSet);
    ~CdtmContainer() override;

    // Copies and new references, taken under the lock (null when absent).
    CCmString GetSystemTag() const;
    CCmRef<CxmlSchemaSet> GetSchemaSet() const;
    CCmComPtr<IFdtContainer> GetFdtContainer() const;
    CCmComPtr<ITlqLogReceiver> GetLogReceiver() const;

    // The optional frame interfaces: no frame container E_POINTER; a frame
    // without the interface throws (traced) the QueryInterface result.
    CCmComPtr<IDtmEvents> GetDtmEvents() const;
    CCmComPtr<IDtmAuditTrailEvents> GetDtmAuditTrailEvents() const;
    CCmComPtr<IFdtActiveX> GetFdtActiveX() const;
    CCmComPtr<IFdtDialog> GetFdtDialog() const;
    CCmComPtr<IFdtTopology> GetFdtTopology() const;

    // ---- notices (a failing frame call is only traced) ----
    void NotifyParameterChanged(const CCmString& parameters);
    void NotifyError(const CCmString& text);
    void NotifyFunctionChanged();
    void NotifyOnlineStateChanged(bool online);
    void NotifyPreparedToRelease();
    void NotifyPreparedToReleaseCommunication();
    void NotifyInvokedFunctionFinished(const CCmGuid& invokeId, bool success);
    void NotifyAuditTrailEvent(const CCmString& events);
    // True when the frame accepted the request (failures and refusals false).
    bool RequestSave();
    bool CloseActiveXControlRequest(const CCmGuid& invokeId);
    // The log receiver's LogEvent; no receiver: E_POINTER.
    void WriteLogEvent(const CCmString& event);

    // ---- audit-trail transactions (false when refused or failed) ----
    bool StartAuditTrail();
    bool EndAuditTrail();

    // ---- requests (a failing frame call is thrown) ----
    // True when locked (unlocked), false when the frame refused.
    bool LockDataSet();
    bool UnlockDataSet();
    // Asks the frame to open the DTM's control of that function; a refusal
    // is E_FAIL.
    void OpenActiveXControlRequest(LONG functionId);
    // The frame's response to a user-message document.
    CCmString UserDialog(const CCmString& userMessage);
    // The DTM object of a child's system tag, and giving it back (a refusal
    // is E_FAIL).
    CCmComPtr<IUnknown> GetChildBySystemTag(const CCmString& systemTag);
    void ReleaseChildBySystemTag(const CCmString& systemTag);

    // An information message with an OK button through UserDialog; never
    // fails its caller.
    void ShowMessage(const CCmString& title, const CCmString& text);

private:
    template <class I>
    CCmComPtr<I> QueryFrame(LPCWSTR method, LPCWSTR failure, ULONG category) const;
    // A yes/no question to the frame: traced before, a failure traced (and
    // false), a refusal traced (and false).
    bool AskAuditTrail(LPCWSTR method, LPCWSTR calling, LPCWSTR failed, LPCWSTR refused,
                       HRESULT (IDtmAuditTrailEvents::*ask)(BSTR, VARIANT_BOOL*));
    // The same for the container's lock and unlock, whose failure is thrown.
    bool AskContainer(LPCWSTR method, LPCWSTR calling, LPCWSTR failed, LPCWSTR refused,
                      HRESULT (IFdtContainer::*ask)(BSTR, VARIANT_BOOL*));
    // The frame container, or null (without an error).
    CCmComPtr<IFdtContainer> FrameOrNull() const { return GetFdtContainer(); }

    CCmRef<ICmLockable> m_lock;
    CCmString m_systemTag;
    CCmComPtr<IFdtContainer> m_container;
    CCmRef<CxmlSchemaSet> m_schemaSet;
    CCmComPtr<ITlqLogReceiver> m_logReceiver;
};
