// The frame application's side of the FDT interfaces, scripted by a test:
// the container (with the schema folder and the answers to data-set locks
// and save requests) and the optional interfaces IDtmEvents,
// IDtmAuditTrailEvents, IFdtActiveX, IFdtDialog, IFdtTopology and
// IFdtBulkData. Each one can be present, absent (QueryInterface answers
// E_NOINTERFACE), failing (its methods return a failure) or refusing (its
// answers are false). Every call is recorded in the frame log; every XML
// document the DTM passes is checked against the project's schemas, and the
// checks that fail are kept.
#pragma once

#include "Platform/Com/ComObject.h"
#include "Platform/Fdt/Fdt.h"
#include "Simulation/FdtFrame/FrameLog.h"
#include "Simulation/FdtFrame/XmlChecker.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fdtframe {

enum class FrameInterface { Container, Events, AuditTrail, ActiveX, Dialog, Topology, BulkData };

enum class Behaviour {
    Present,   // answers true
    Absent,    // QueryInterface gives E_NOINTERFACE (not for the container itself)
    Failing,   // every method returns the failure code
    Refusing,  // answers false
};

// The texts of the dialog's answer: the attributes the frame adds to the
// user message it returns (none when not set).
struct DialogAnswer {
    std::optional<std::u16string> resultStatus;
    std::optional<std::u16string> resultMessage;
};

class ScriptedFrame final : public plat::com::ComObject<IFdtContainer, IDtmEvents, IDtmAuditTrailEvents, IFdtActiveX,
                                                        IFdtDialog, IFdtTopology, IFdtBulkData> {
public:
    ScriptedFrame(FrameLog& log, const XmlChecker& checker, std::u16string schemaFolder);

    void Set(FrameInterface which, Behaviour behaviour, HRESULT failure = E_FAIL);
    Behaviour Get(FrameInterface which) const;
    void SetDialogAnswer(DialogAnswer answer);
    // Runs inside every UserDialog once it is recorded, before it answers
    // (the user reading the message).
    void OnUserDialog(std::function<void()> hook);
    // The DTMs below the node, as the topology reports them.
    void AddChild(const std::u16string& systemTag, IUnknown* dtm);
    // GetChildNodes answers this text in place of the list of AddChild
    // (unset: the list again).
    void SetChildNodesAnswer(std::optional<std::u16string> xml);
    // The XML checks that failed: "<method>: <reason>".
    std::vector<std::u16string> XmlErrors() const;

    HRESULT QueryInterface(REFIID iid, void** ppv) override;

    // IFdtContainer
    HRESULT GetXmlSchemaPath(BSTR* path) override;
    HRESULT LockDataSet(BSTR systemTag, VARIANT_BOOL* result) override;
    HRESULT UnlockDataSet(BSTR systemTag, VARIANT_BOOL* result) override;
    HRESULT SaveRequest(BSTR systemTag, VARIANT_BOOL* result) override;
    // IDtmEvents
    HRESULT OnParameterChanged(BSTR systemTag, BSTR parameters) override;
    HRESULT OnErrorMessage(BSTR systemTag, BSTR text) override;
    HRESULT OnFunctionChanged(BSTR systemTag) override;
    HRESULT OnOnlineStateChanged(BSTR systemTag, VARIANT_BOOL online) override;
    HRESULT OnPreparedToRelease(BSTR systemTag) override;
    HRESULT OnPreparedToReleaseCommunication(BSTR systemTag) override;
    HRESULT OnInvokedFunctionFinished(BSTR invokeId, VARIANT_BOOL success) override;
    HRESULT OnScanResponse(BSTR invokeId, BSTR response) override;
    HRESULT OnProgress(BSTR systemTag, BSTR title, SHORT percent, VARIANT_BOOL show) override;
    HRESULT OnApplicationClosed(BSTR invokeId) override;
    // IDtmAuditTrailEvents
    HRESULT OnStartTransaction(BSTR systemTag, VARIANT_BOOL* accepted) override;
    HRESULT OnEndTransaction(BSTR systemTag, VARIANT_BOOL* accepted) override;
    HRESULT OnAuditTrailEvent(BSTR systemTag, BSTR events) override;
    // IFdtActiveX
    HRESULT OpenActiveXControlRequest(BSTR systemTag, BSTR functionCall, VARIANT_BOOL* result) override;
    HRESULT CloseActiveXControlRequest(BSTR invokeId, VARIANT_BOOL* result) override;
    // IFdtDialog
    HRESULT UserDialog(BSTR systemTag, BSTR userMessage, BSTR* response) override;
    // IFdtTopology
    HRESULT GetParentNodes(BSTR systemTag, BSTR* parents) override;
    HRESULT GetChildNodes(BSTR systemTag, BSTR channelPath, BSTR* children) override;
    HRESULT GetDtmForSystemTag(BSTR systemTag, IUnknown** dtm) override;
    HRESULT ReleaseDtmForSystemTag(BSTR systemTag, VARIANT_BOOL* result) override;
    // IFdtBulkData
    HRESULT GetProjectRelatedPath(BSTR* path) override;
    HRESULT GetInstanceRelatedPath(BSTR systemTag, BSTR* path) override;

private:
    ~ScriptedFrame() override;

    // Records the call; the failure code when the interface fails, else S_OK.
    HRESULT Note(FrameInterface which, const char* interfaceName, const char* method,
                 std::vector<std::u16string> arguments, const std::u16string& xml = {});
    // The answer of a yes/no method of the interface.
    HRESULT Answer(FrameInterface which, const char* interfaceName, const char* method,
                   std::vector<std::u16string> arguments, VARIANT_BOOL* result);
    void CheckXml(const char* method, const std::u16string& xml);

    FrameLog& m_log;
    const XmlChecker& m_checker;
    const std::u16string m_schemaFolder;
    mutable std::mutex m_lock;
    std::map<FrameInterface, std::pair<Behaviour, HRESULT>> m_behaviours;
    DialogAnswer m_dialogAnswer;
    std::function<void()> m_onUserDialog;
    std::vector<std::pair<std::u16string, IUnknown*>> m_children;
    std::optional<std::u16string> m_childNodesAnswer;
    std::vector<std::u16string> m_xmlErrors;
};

// A BSTR's text (null is empty).
std::u16string Text(BSTR text);
// The text with &, <, > and " escaped for an attribute value.
std::u16string EscapeXml(const std::u16string& text);

} // namespace fdtframe
