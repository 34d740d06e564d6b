// The FDT 1.2 interfaces between a frame application, the DTMs it loads and
// their channels, declared for this machine (no FDT headers exist here).
// Every interface is dual: it derives from IDispatch, whose four methods
// come first in its vtable, and then lists its own methods in the order
// below, which the project's DTM and the project's test frame share.
//
// Identifiers: those the FDT Group published where the system's
// description names them; the project's own for the interfaces it gives
// none (marked "project's id").
//
// Conventions of the methods: texts are BSTRs (null is the empty text); XML
// documents are passed as text; a VARIANT_BOOL result reports whether the
// request was accepted; notifications return only an HRESULT.
#pragma once

#include "Platform/Com/ComBase.h"
#include "Platform/Com/OleAuto.h"

// ---- categories ----

// Component categories a DTM registers in.
inline constexpr GUID CATID_FdtDtm = {0x036D1490, 0x387B, 0x11D4, {0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72, 0x70, 0xB9}};
inline constexpr GUID CATID_FdtDtmCommunication = {0x036D1494, 0x387B, 0x11D4,
                                                   {0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72, 0x70, 0xB9}};
// Also the bus category of PROFIBUS DPV1 in FDT documents.
inline constexpr GUID CATID_FdtProfibusDpv1 = {0x036D1499, 0x387B, 0x11D4,
                                               {0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72, 0x70, 0xB9}};

struct IFdtContainer;
struct IFdtChannelCollection;
struct IFdtCommunicationEvents;

// ======== implemented by a DTM ========

struct IDtm : IDispatch {
    PB_COM_INTERFACE(IDtm, IDispatch, 0x036D1481, 0x387B, 0x11D4, 0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72, 0x70, 0xB9)
    virtual HRESULT Environment(BSTR systemTag, IFdtContainer* container, VARIANT_BOOL* result) = 0;
    virtual HRESULT InitNew(BSTR deviceType, VARIANT_BOOL* result) = 0;
    virtual HRESULT Config(BSTR userInformation, VARIANT_BOOL* result) = 0;
    // The frame's communication interface; a DTM with its own boards ignores it.
    virtual HRESULT SetCommunication(IUnknown* communication, VARIANT_BOOL* result) = 0;
    virtual HRESULT PrepareToRelease(VARIANT_BOOL* result) = 0;
    virtual HRESULT PrepareToReleaseCommunication(VARIANT_BOOL* result) = 0;
    virtual HRESULT ReleaseCommunication(VARIANT_BOOL* result) = 0;
    virtual HRESULT PrepareToDelete(VARIANT_BOOL* result) = 0;
    // result: whether the language was matched exactly.
    virtual HRESULT SetLanguage(LONG languageId, VARIANT_BOOL* result) = 0;
    virtual HRESULT GetFunctions(BSTR operationState, BSTR* functions) = 0;
    virtual HRESULT InvokeFunctionRequest(BSTR invokeId, BSTR functionCall, VARIANT_BOOL* result) = 0;
    virtual HRESULT PrivateDialogEnabled(VARIANT_BOOL enabled, VARIANT_BOOL* result) = 0;
};

struct IDtmActiveXInformation : IDispatch {
    PB_COM_INTERFACE(IDtmActiveXInformation, IDispatch, 0x036D1480, 0x387B, 0x11D4, 0x86, 0xE1, 0x00, 0xE0, 0x98,
                     0x72, 0x70, 0xB9)
    virtual HRESULT GetActiveXGuid(BSTR functionCall, BSTR* guid) = 0;
    virtual HRESULT GetActiveXProgId(BSTR functionCall, BSTR* progId) = 0;
};

struct IDtmApplication : IDispatch {
    PB_COM_INTERFACE(IDtmApplication, IDispatch, 0x036D147E, 0x387B, 0x11D4, 0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72,
                     0x70, 0xB9)
    virtual HRESULT StartApplication(BSTR invokeId, BSTR functionCall, BSTR windowTitle, VARIANT_BOOL* result) = 0;
    virtual HRESULT ExitApplication(BSTR invokeId, VARIANT_BOOL* result) = 0;
};

struct IDtmChannel : IDispatch {
    PB_COM_INTERFACE(IDtmChannel, IDispatch, 0x036D1489, 0x387B, 0x11D4, 0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72, 0x70,
                     0xB9)
    virtual HRESULT GetChannels(IFdtChannelCollection** channels) = 0;
};

struct IDtmDocumentation : IDispatch {
    PB_COM_INTERFACE(IDtmDocumentation, IDispatch, 0x036D147C, 0x387B, 0x11D4, 0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72,
                     0x70, 0xB9)
    virtual HRESULT GetDocumentation(BSTR functionCall, BSTR* documentation) = 0;
};

struct IDtmInformation : IDispatch {
    PB_COM_INTERFACE(IDtmInformation, IDispatch, 0x036D147F, 0x387B, 0x11D4, 0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72,
                     0x70, 0xB9)
    virtual HRESULT GetInformation(BSTR* information) = 0;
};

// Also what a DTM asks of its child DTMs.
struct IDtmParameter : IDispatch {
    PB_COM_INTERFACE(IDtmParameter, IDispatch, 0x036D147D, 0x387B, 0x11D4, 0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72, 0x70,
                     0xB9)
    virtual HRESULT GetParameters(BSTR parameterPath, BSTR* parameters) = 0;
    virtual HRESULT SetParameters(BSTR parameterPath, BSTR parameters, VARIANT_BOOL* result) = 0;
};

// Notices from the frame about other DTMs.
struct IFdtEvents : IDispatch {
    PB_COM_INTERFACE(IFdtEvents, IDispatch, 0x036D1478, 0x387B, 0x11D4, 0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72, 0x70,
                     0xB9)
    virtual HRESULT OnChildParameterChanged(BSTR systemTag) = 0;
    virtual HRESULT OnParameterChanged(BSTR systemTag, BSTR parameters) = 0;
    virtual HRESULT OnLockDataSet(BSTR systemTag, BSTR holder) = 0;
    virtual HRESULT OnUnlockDataSet(BSTR systemTag, BSTR holder, VARIANT_BOOL* result) = 0;
};

// Implemented by a DTM's controls.
struct IDtmActiveXControl : IDispatch {   // project's id
    PB_COM_INTERFACE(IDtmActiveXControl, IDispatch, 0x7A3E5C01, 0x59D2, 0x4C8B, 0x9E, 0x61, 0x3F, 0x0A, 0xD4, 0x71,
                     0x20, 0x01)
    virtual HRESULT Init(BSTR invokeId, BSTR functionCall, IUnknown* businessLogic, VARIANT_BOOL* result) = 0;
    virtual HRESULT PrepareToRelease(VARIANT_BOOL* result) = 0;
};

// ======== implemented by a DTM's channel ========

struct IFdtChannel : IDispatch {   // project's id
    PB_COM_INTERFACE(IFdtChannel, IDispatch, 0x7A3E5C02, 0x59D2, 0x4C8B, 0x9E, 0x61, 0x3F, 0x0A, 0xD4, 0x71, 0x20,
                     0x02)
    virtual HRESULT GetChannelPath(BSTR* path) = 0;
    virtual HRESULT GetChannelParameters(BSTR parameterPath, BSTR protocolId, BSTR* parameters) = 0;
    virtual HRESULT SetChannelParameters(BSTR parameterPath, BSTR protocolId, BSTR parameters,
                                         VARIANT_BOOL* result) = 0;
};

struct IFdtChannelActiveXInformation : IDispatch {   // project's id
    PB_COM_INTERFACE(IFdtChannelActiveXInformation, IDispatch, 0x7A3E5C03, 0x59D2, 0x4C8B, 0x9E, 0x61, 0x3F, 0x0A,
                     0xD4, 0x71, 0x20, 0x03)
    virtual HRESULT GetChannelActiveXGuid(BSTR functionCall, BSTR* guid) = 0;
    virtual HRESULT GetChannelActiveXProgId(BSTR functionCall, BSTR* progId) = 0;
    virtual HRESULT GetChannelFunctions(BSTR operationState, BSTR* functions) = 0;
};

struct IFdtChannelSubTopology : IDispatch {   // project's id
    PB_COM_INTERFACE(IFdtChannelSubTopology, IDispatch, 0x7A3E5C04, 0x59D2, 0x4C8B, 0x9E, 0x61, 0x3F, 0x0A, 0xD4,
                     0x71, 0x20, 0x04)
    virtual HRESULT ScanRequest(BSTR invokeId, VARIANT_BOOL* result) = 0;
    virtual HRESULT ValidateAddChild(BSTR childSystemTag, VARIANT_BOOL* result) = 0;
    virtual HRESULT ValidateRemoveChild(BSTR childSystemTag, VARIANT_BOOL* result) = 0;
    virtual HRESULT OnAddChild(BSTR childSystemTag) = 0;
    virtual HRESULT OnRemoveChild(BSTR childSystemTag) = 0;
};

// What a device DTM calls to talk to its stations through the channel.
struct IFdtCommunication : IDispatch {   // project's id
    PB_COM_INTERFACE(IFdtCommunication, IDispatch, 0x7A3E5C05, 0x59D2, 0x4C8B, 0x9E, 0x61, 0x3F, 0x0A, 0xD4, 0x71,
                     0x20, 0x05)
    virtual HRESULT Abort(BSTR communicationReference) = 0;
    virtual HRESULT ConnectRequest(IFdtCommunicationEvents* callback, BSTR invokeId, BSTR protocolId, BSTR request,
                                   VARIANT_BOOL* result) = 0;
    virtual HRESULT DisconnectRequest(BSTR invokeId, BSTR request, VARIANT_BOOL* result) = 0;
    virtual HRESULT TransactionRequest(BSTR invokeId, BSTR request, VARIANT_BOOL* result) = 0;
    virtual HRESULT GetSupportedProtocols(BSTR* protocols) = 0;
    virtual HRESULT SequenceBegin(BSTR sequenceDescription, VARIANT_BOOL* result) = 0;
    virtual HRESULT SequenceStart(BSTR invokeId, VARIANT_BOOL* result) = 0;
    virtual HRESULT SequenceEnd(BSTR invokeId, VARIANT_BOOL* result) = 0;
};

struct IFdtFunctionBlockData : IDispatch {   // project's id
    PB_COM_INTERFACE(IFdtFunctionBlockData, IDispatch, 0x7A3E5C06, 0x59D2, 0x4C8B, 0x9E, 0x61, 0x3F, 0x0A, 0xD4, 0x71,
                     0x20, 0x06)
    virtual HRESULT SelectFBInstance(BSTR instance, VARIANT_BOOL* result) = 0;
    virtual HRESULT GetFBInstanceData(BSTR instance, BSTR* data) = 0;
};

// The channels of a DTM.
struct IFdtChannelCollection : IDispatch {
    PB_COM_INTERFACE(IFdtChannelCollection, IDispatch, 0xE4F31A10, 0x45BF, 0x11D4, 0xBB, 0xB3, 0x00, 0x60, 0x08, 0x09,
                     0x93, 0xFF)
    // index: the channel's position from 1, or its channel id; the channel
    // with a new reference.
    virtual HRESULT get_Item(VARIANT* index, IFdtChannel** channel) = 0;
    virtual HRESULT get_Count(LONG* count) = 0;
    // An IEnumVARIANT over the channels' IDispatch.
    virtual HRESULT get__NewEnum(IUnknown** enumerator) = 0;
};

// ======== implemented by a device DTM, called by a channel ========

struct IFdtCommunicationEvents : IDispatch {   // project's id
    PB_COM_INTERFACE(IFdtCommunicationEvents, IDispatch, 0x7A3E5C07, 0x59D2, 0x4C8B, 0x9E, 0x61, 0x3F, 0x0A, 0xD4,
                     0x71, 0x20, 0x07)
    virtual HRESULT OnAbort(BSTR communicationReference) = 0;
    virtual HRESULT OnConnectResponse(BSTR invokeId, BSTR response) = 0;
    virtual HRESULT OnDisconnectResponse(BSTR invokeId, BSTR response) = 0;
    virtual HRESULT OnTransactionResponse(BSTR invokeId, BSTR response) = 0;
};

// ======== implemented by the frame application ========

struct IFdtContainer : IDispatch {
    PB_COM_INTERFACE(IFdtContainer, IDispatch, 0x036D1487, 0x387B, 0x11D4, 0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72, 0x70,
                     0xB9)
    // The folder of the FDT XML schema files.
    virtual HRESULT GetXmlSchemaPath(BSTR* path) = 0;
    virtual HRESULT LockDataSet(BSTR systemTag, VARIANT_BOOL* result) = 0;
    virtual HRESULT UnlockDataSet(BSTR systemTag, VARIANT_BOOL* result) = 0;
    virtual HRESULT SaveRequest(BSTR systemTag, VARIANT_BOOL* result) = 0;
};

struct IDtmEvents : IDispatch {
    PB_COM_INTERFACE(IDtmEvents, IDispatch, 0xF15BA42E, 0xBBF1, 0x42ED, 0x80, 0x09, 0x7F, 0x66, 0x4A, 0x00, 0x2C, 0xFB)
    virtual HRESULT OnParameterChanged(BSTR systemTag, BSTR parameters) = 0;
    virtual HRESULT OnErrorMessage(BSTR systemTag, BSTR text) = 0;
    virtual HRESULT OnFunctionChanged(BSTR systemTag) = 0;
    virtual HRESULT OnOnlineStateChanged(BSTR systemTag, VARIANT_BOOL online) = 0;
    virtual HRESULT OnPreparedToRelease(BSTR systemTag) = 0;
    virtual HRESULT OnPreparedToReleaseCommunication(BSTR systemTag) = 0;
    virtual HRESULT OnInvokedFunctionFinished(BSTR invokeId, VARIANT_BOOL success) = 0;
    virtual HRESULT OnScanResponse(BSTR invokeId, BSTR response) = 0;
    virtual HRESULT OnProgress(BSTR systemTag, BSTR title, SHORT percent, VARIANT_BOOL show) = 0;
    // A DTM's control opened under this invoke id has ended.
    virtual HRESULT OnApplicationClosed(BSTR invokeId) = 0;
};

struct IDtmAuditTrailEvents : IDispatch {
    PB_COM_INTERFACE(IDtmAuditTrailEvents, IDispatch, 0x036D1479, 0x387B, 0x11D4, 0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72,
                     0x70, 0xB9)
    virtual HRESULT OnStartTransaction(BSTR systemTag, VARIANT_BOOL* accepted) = 0;
    virtual HRESULT OnEndTransaction(BSTR systemTag, VARIANT_BOOL* accepted) = 0;
    virtual HRESULT OnAuditTrailEvent(BSTR systemTag, BSTR events) = 0;
};

struct IFdtActiveX : IDispatch {
    PB_COM_INTERFACE(IFdtActiveX, IDispatch, 0x5959F485, 0x2C51, 0x4A55, 0x80, 0xA7, 0xDD, 0x3C, 0x45, 0xD8, 0xBA, 0xF2)
    virtual HRESULT OpenActiveXControlRequest(BSTR systemTag, BSTR functionCall, VARIANT_BOOL* result) = 0;
    virtual HRESULT CloseActiveXControlRequest(BSTR invokeId, VARIANT_BOOL* result) = 0;
};

struct IFdtDialog : IDispatch {
    PB_COM_INTERFACE(IFdtDialog, IDispatch, 0x15C19931, 0x6161, 0x11D4, 0xA0, 0xA9, 0x00, 0x50, 0x04, 0x01, 0x1A, 0x04)
    virtual HRESULT UserDialog(BSTR systemTag, BSTR userMessage, BSTR* response) = 0;
};

struct IFdtTopology : IDispatch {
    PB_COM_INTERFACE(IFdtTopology, IDispatch, 0x036D147A, 0x387B, 0x11D4, 0x86, 0xE1, 0x00, 0xE0, 0x98, 0x72, 0x70,
                     0xB9)
    // A DTMSystemTagList document of the node's parents.
    virtual HRESULT GetParentNodes(BSTR systemTag, BSTR* parents) = 0;
    // A DTMSystemTagList document of the DTMs below the node's channel.
    virtual HRESULT GetChildNodes(BSTR systemTag, BSTR channelPath, BSTR* children) = 0;
    // The DTM object of a system tag, with a reference the caller gives
    // back through ReleaseDtmForSystemTag.
    virtual HRESULT GetDtmForSystemTag(BSTR systemTag, IUnknown** dtm) = 0;
    virtual HRESULT ReleaseDtmForSystemTag(BSTR systemTag, VARIANT_BOOL* result) = 0;
};

struct IFdtBulkData : IDispatch {   // project's id
    PB_COM_INTERFACE(IFdtBulkData, IDispatch, 0x7A3E5C08, 0x59D2, 0x4C8B, 0x9E, 0x61, 0x3F, 0x0A, 0xD4, 0x71, 0x20,
                     0x08)
    virtual HRESULT GetProjectRelatedPath(BSTR* path) = 0;
    virtual HRESULT GetInstanceRelatedPath(BSTR systemTag, BSTR* path) = 0;
};

// ======== the TLQ log receiver (a component outside the system) ========

struct ITlqLogReceiver : IUnknown {   // project's id
    PB_COM_INTERFACE(ITlqLogReceiver, IUnknown, 0x7A3E5C09, 0x59D2, 0x4C8B, 0x9E, 0x61, 0x3F, 0x0A, 0xD4, 0x71, 0x20,
                     0x09)
    // One TLQLogEvent document.
    virtual HRESULT LogEvent(BSTR event) = 0;
};

// The class a DTM creates to reach the receiver (project's id).
inline constexpr CLSID CLSID_TlqLogReceiver = {0x7A3E5C10, 0x59D2, 0x4C8B,
                                               {0x9E, 0x61, 0x3F, 0x0A, 0xD4, 0x71, 0x20, 0x10}};
