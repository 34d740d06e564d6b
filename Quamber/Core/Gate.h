// CdtmGate: the DTM object a frame creates through the module's class
// factory and drives through IDtm (GateDtm.cpp) and IPersistStreamInit
// (GatePersistence.cpp). It registers at the process-wide runtime in its
// final construction (the first object starts the shared services), owns
// its environment for its whole life and, from InitNew or Load until
// PrepareToRelease, its data set and its channel. The channel holds the
// object in turn, so an object that was initialised lives until
// PrepareToRelease has taken the channel out of it.
//
// The gate lock guards the data set and channel references, the open-GUI
// list and the child list; nothing is called out under it. The ATL object
// lock guards only the connection points' sink arrays; sinks are called
// outside it.
#pragma once

#include "Platform/Com/AtlCom.h"
#include "Platform/Com/AtlConnectionPoints.h"
#include "Platform/Com/ErrorInfo.h"
#include "Platform/Com/Persist.h"
#include "Quamber/Communication/Channel.h"
#include "Quamber/Core/DataSet.h"
#include "Quamber/Core/Environment.h"
#include "Quamber/Core/QuamberTypeLib.h"
#include "Quamber/Functions/FnFunctionHandler.h"

// The FDT bus category of PROFIBUS DPV1.
inline constexpr GUID kBusCategoryProfibusDpv1 = plat::MakeGuid("036D1499-387B-11D4-86E1-00E0987270B9");

// The size GetSizeMax reports for the stored record.
inline constexpr ULONG kGateSizeMax = 1000;

// The schema files of the DTM's schema set, in the order they are added.
inline constexpr const char16_t* kGateSchemaFiles[] = {
    u"DTMChannelFunctionsSchema.xml", u"DTMFunctionCallSchema.xml",  u"DTMFunctionsSchema.xml",
    u"DTMInformationSchema.xml",      u"DTMInitSchema.xml",          u"DTMParameterSchema.xml",
    u"DTMProtocolsSchema.xml",        u"DTMSystemTagListSchema.xml", u"FDTApplicationIdSchema.xml",
    u"FDTBasicChannelParameterSchema.xml", u"FDTDataTypesSchema.xml", u"FDTOperationPhaseSchema.xml",
    u"FDTProfibusDPV1CommunicationSchema.xml", u"FDTUserInformationSchema.xml", u"FDTUserMessageSchema.xml",
};

// Fires the gate's notices to the sinks of one of its connection points.
template <class Sink>
class CProxyGateEvents {
public:
    explicit CProxyGateEvents(IConnectionPointContainer* owner) : m_point(owner) {}

    void Fire_LanguageChanged(LONG language)
    {
        m_point.ForEachSink([&](Sink* sink) { sink->LanguageChanged(language); });
    }
    IConnectionPoint& Point() { return m_point; }

private:
    CComConnectionPoint<Sink> m_point;
};
using CProxyIQuamberGateEvents = CProxyGateEvents<IQuamberGateEvents>;
using CProxyIQuamberGateEvents2 = CProxyGateEvents<IQuamberGateEvents2>;

class CdtmGate : public CComObjectRootEx<CComMultiThreadModel>,
                 public CComCoClass<CdtmGate, &CLSID_QuamberGate>,
                 public IQuamberGate5,
                 public IPersistStreamInit,
                 public IDtm,
                 public IDtmActiveXInformation,
                 public IDtmApplication,
                 public IDtmChannel,
                 public IDtmDocumentation,
                 public IDtmInformation,
                 public IDtmParameter,
                 public IFdtEvents,
                 public ISupportErrorInfo,
                 public IConnectionPointContainerImpl<CdtmGate> {
public:
    DECLARE_REGISTRY_RESOURCEID(101)

    BEGIN_COM_MAP(CdtmGate)
        COM_INTERFACE_ENTRY2(IQuamberGate, IQuamberGate5)
        COM_INTERFACE_ENTRY2(IQuamberGate2, IQuamberGate5)
        COM_INTERFACE_ENTRY2(IQuamberGate3, IQuamberGate5)
        COM_INTERFACE_ENTRY2(IQuamberGate4, IQuamberGate5)
        COM_INTERFACE_ENTRY(IQuamberGate5)
        COM_INTERFACE_ENTRY2(IDispatch, IQuamberGate5)
        COM_INTERFACE_ENTRY(IPersistStreamInit)
        COM_INTERFACE_ENTRY(IDtm)
        COM_INTERFACE_ENTRY(IDtmActiveXInformation)
        COM_INTERFACE_ENTRY(IDtmApplication)
        COM_INTERFACE_ENTRY(IDtmChannel)
        COM_INTERFACE_ENTRY(IDtmDocumentation)
        COM_INTERFACE_ENTRY(IDtmInformation)
        COM_INTERFACE_ENTRY(IDtmParameter)
        COM_INTERFACE_ENTRY(IFdtEvents)
        COM_INTERFACE_ENTRY(ISupportErrorInfo)
        COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()

    BEGIN_CONNECTION_POINT_MAP(CdtmGate)
        CONNECTION_POINT_ENTRY(m_gateEvents.Point())
        CONNECTION_POINT_ENTRY(m_gateEvents2.Point())
    END_CONNECTION_POINT_MAP()

    CdtmGate();
    ~CdtmGate();

    // One count for all its interfaces: that of the object it lives in.
    ULONG AddRef() override = 0;
    ULONG Release() override = 0;
    HRESULT QueryInterface(REFIID iid, void** object) override = 0;

    // Registers at the runtime (the first object starts the shared services)
    // and creates the environment; a failure unregisters again.
    HRESULT FinalConstruct();
    // Leaves the runtime (the last object stops the shared services).
    void FinalRelease();

    // A reference for the runtime's snapshot, unless the object is not yet
    // constructed or its count has already reached 0 (its destruction has
    // begun). An aggregated object counts through its outer object and is
    // never handed out.
    bool TryAddRef();

    // ---- members other parts use ----
    CCmRef<CdtmEnvironment> GetEnvironment() const { return m_environment; }
    // The data set and the channel from InitNew or Load on; empty before.
    CdsDataSetPtr GetDataSet() const;
    void SetDataSet(CdsDataSetPtr dataSet);
    CcChannelPtr GetChannel() const;

    // The DTM's function tree (14 nodes below the root), replacing the
    // previous one.
    void BuildFunctionTree();
    CCmRef<CfnRoot> GetFunctionTree() const { return m_functionTree; }

    // The DTM's schemas from the frame's folder (folder, "\", file name).
    static CCmRef<CxmlSchemaSet> BuildXMLSchemaSet(const CCmString& folder);
    // True once online; false after a failure it has logged and shown. A
    // failure after the channel started stops it again: offline means
    // stopped.
    bool GoOnline() noexcept;
    // Failures are thrown; *transitionOpen (when given) tells whether the
    // going-offline transition it began is still open.
    void GoOffline(bool* transitionOpen = nullptr);
    // Asks the frame to close every registered control; never throws.
    void CloseActiveXControls() noexcept;
    // Tells the frame the functions may have changed; never throws.
    void NotifyDTMFunctionsChange() noexcept;
    // LanguageChanged to the sinks of both event interfaces, in that order.
    void FireLanguageChanged(LONG language);

    // ---- child DTMs (GateChildren.cpp) ----
    // Fills the child list from the frame's topology, once.
    void InitializeChildList();
    // The channel's children as the frame reports them; empty on any failure.
    CCmArray<CCmString> QueryChildSystemTags() noexcept;
    // The channel's add and remove notices: a tag is listed once (compared
    // case-sensitively); removing one that is not listed does nothing.
    void ChildAdded(const CCmString& systemTag);
    void ChildRemoved(const CCmString& systemTag);
    CCmArray<CCmString> GetChildSystemTags() const;
    // The child's parameter document, read from and handed back to the child
    // DTM the frame gives out for the tag; the child is always given back.
    CCmRef<NxmlDTMParameter::CXMLDocument> GetChildParameters(const CCmString& systemTag);
    void SetChildParameters(const CCmString& systemTag, NxmlDTMParameter::CXMLDocument* document);
    // Values of a child's parameter document. GetChildBusAddress is false
    // for a document without an address; a broken document is thrown.
    static CCmString GetChildTag(NxmlDTMParameter::CXMLDocument* document);
    static void GetChildDeviceType(NxmlDTMParameter::CXMLDocument* document, CCmString& name, CCmString& version,
                                   CCmString& vendor);
    static bool GetChildBusAddress(NxmlDTMParameter::CXMLDocument* document, ULONG& address);
    // Writes the address, adding BusInformation (in front of InternalTopology,
    // else of ExportedVariables, else at the end) and MasterSlaveBus as needed.
    static void SetChildBusAddress(NxmlDTMParameter::CXMLDocument* document, ULONG address);

    // ---- open controls ----
    bool HasOpenGUI() const;
    // A control's kind and its invoke id (GUID text, braces optional); a
    // failing property is thrown with its code.
    static TQuamberGUI GetGUIKind(IQuamberUserInterface* gui);
    static CCmGuid GetGUIInvokeId(IQuamberUserInterface* gui);

    // ---- IPersistStreamInit ----
    HRESULT GetClassID(CLSID* clsid) override;
    HRESULT IsDirty() override;
    HRESULT Load(IStream* stream) override;
    HRESULT Save(IStream* stream, BOOL clearDirty) override;
    HRESULT GetSizeMax(ULARGE_INTEGER* size) override;
    HRESULT InitNew() override;

    // ---- IDtm ----
    HRESULT Environment(BSTR systemTag, IFdtContainer* container, VARIANT_BOOL* result) override;
    HRESULT InitNew(BSTR deviceType, VARIANT_BOOL* result) override;
    HRESULT Config(BSTR userInformation, VARIANT_BOOL* result) override;
    HRESULT SetCommunication(IUnknown* communication, VARIANT_BOOL* result) override;
    HRESULT PrepareToRelease(VARIANT_BOOL* result) override;
    HRESULT PrepareToReleaseCommunication(VARIANT_BOOL* result) override;
    HRESULT ReleaseCommunication(VARIANT_BOOL* result) override;
    HRESULT PrepareToDelete(VARIANT_BOOL* result) override;
    HRESULT SetLanguage(LONG languageId, VARIANT_BOOL* result) override;
    HRESULT GetFunctions(BSTR operationState, BSTR* functions) override;
    HRESULT InvokeFunctionRequest(BSTR invokeId, BSTR functionCall, VARIANT_BOOL* result) override;
    HRESULT PrivateDialogEnabled(VARIANT_BOOL enabled, VARIANT_BOOL* result) override;

    // ---- IQuamberGate..IQuamberGate5 (GateControls.cpp) ----
    HRESULT get_ChannelCount(LONG* channelCount) override;
    HRESULT get_Channel(LONG index, IQuamberChannel** channel) override;
    HRESULT get_BoardCount(LONG* boardCount) override;
    HRESULT get_BoardName(LONG index, BSTR* boardName) override;
    HRESULT BeginChanges(ULONG* modificationContext) override;
    HRESULT EndChanges(ULONG modificationContext) override;
    HRESULT GetSystemTag(BSTR* systemTag) override;
    HRESULT GetContainer(IFdtContainer** container) override;
    HRESULT ResolveTextKey(BSTR key, BSTR* text) override;
    HRESULT LockDataSet() override;
    HRESULT UnlockDataSet() override;
    HRESULT GetLanguage(LONG* language) override;
    HRESULT get_ChildSystemTags(SAFEARRAY** systemTags) override;
    HRESULT GetChildInfo(BSTR systemTag, BSTR* tag, BSTR* name, BSTR* version, BSTR* vendor,
                         VARIANT_BOOL* haveAddress, ULONG* address) override;
    HRESULT SetChildAddress(BSTR systemTag, ULONG address) override;
    HRESULT ShowMessage(BSTR title, ULONG type, BSTR message, ULONG buttons, ULONG defaultButton,
                        ULONG* resultStatus, ULONG* resultButton) override;
    HRESULT SetGUIDisplayed(TQuamberGUI gui, VARIANT_BOOL displayed) override;
    HRESULT RegisterActiveX(BSTR invokeId) override;
    HRESULT UnregisterActiveX(BSTR invokeId) override;
    HRESULT get_DataSet(IQuamberDataSet** dataSet) override;
    HRESULT get_State(LONG* state) override;
    HRESULT get_UserRole(LONG* userRole) override;
    HRESULT RegisterGUI(IQuamberUserInterface* gui) override;
    HRESULT UnregisterGUI(IQuamberUserInterface* gui) override;
    HRESULT OpenGUI(TQuamberGUI kind, BSTR parameters) override;
    HRESULT CloseGUI(TQuamberGUI kind) override;
    HRESULT FetchGUIParameters(TQuamberGUI kind, BSTR* parameters) override;
    HRESULT get_DialogsEnabled(VARIANT_BOOL* enabled) override;
    HRESULT get_IOManager(IQuamberIOManager** ioManager) override;
    HRESULT get_EnableState(TQuamberEnableState* enableState) override;

    // ---- the other FDT interfaces (GateFdtInterfaces.cpp) ----
    HRESULT GetActiveXGuid(BSTR functionCall, BSTR* guid) override;
    HRESULT GetActiveXProgId(BSTR functionCall, BSTR* progId) override;
    HRESULT StartApplication(BSTR invokeId, BSTR functionCall, BSTR windowTitle, VARIANT_BOOL* result) override;
    HRESULT ExitApplication(BSTR invokeId, VARIANT_BOOL* result) override;
    HRESULT GetChannels(IFdtChannelCollection** channels) override;
    HRESULT GetDocumentation(BSTR functionCall, BSTR* documentation) override;
    HRESULT GetInformation(BSTR* information) override;
    HRESULT GetParameters(BSTR parameterPath, BSTR* parameters) override;
    HRESULT SetParameters(BSTR parameterPath, BSTR parameters, VARIANT_BOOL* result) override;
    HRESULT OnChildParameterChanged(BSTR systemTag) override;
    HRESULT OnParameterChanged(BSTR systemTag, BSTR parameters) override;
    HRESULT OnLockDataSet(BSTR systemTag, BSTR holder) override;
    HRESULT OnUnlockDataSet(BSTR systemTag, BSTR holder, VARIANT_BOOL* result) override;

    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

private:
    friend class CdtmGateTestAccess;

    // A registered control with its COM identity, taken when it registered
    // so that finding it again calls no control under the lock.
    struct TOpenGUI {
        CCmComPtr<IQuamberUserInterface> gui;
        CCmComPtr<IUnknown> identity;
    };

    // How one IDtm call reports (GateDtm.cpp).
    struct TdtmCallSpec {
        LPCWSTR method;
        LPCWSTR nullMessage;   // traced when the result pointer is missing (null: nothing)
        ULONG nullCategory;
        LPCWSTR logKey;        // the TLQ log key of a failure (null: none)
        bool showError;        // a failure's text goes to the user (after the abort)
    };
    // What a call has begun: a transition still open is aborted on failure.
    struct TdtmCall {
        bool transitionOpen = false;
    };
    template <class Body>
    HRESULT RunDtmCall(const TdtmCallSpec& spec, VARIANT_BOOL* result, Body&& body) noexcept;
    void FailDtmCall(const TdtmCallSpec& spec, const TdtmCall& call, const CCmRef<CCmError>& error) noexcept;
    CCmRef<CdtmEnvironment> RequiredEnvironment() const;
    // The state must be one of those given; else "Called in wrong state %d", E_FAIL.
    void RequireState(LPCWSTR method, std::initializer_list<ULONG> accepted) const;
    // The data set and the function handler a call needs (E_POINTER without).
    CdsDataSetPtr RequiredDataSet() const;
    CCmRef<CfnFunctionHandler> RequiredFunctionHandler() const;
    // The control of a function call (GetActiveXGuid, GetActiveXProgId).
    CCmGuid LookupControl(LPCWSTR method, BSTR functionCall) const;

    // Creates and binds a channel and stores it (GatePersistence.cpp).
    void CreateChannel(LPCWSTR method);
    // Inside catch (...) of InitNew and Load: the TLQ log, the data set and
    // channel the call stored dropped, the transition it began aborted.
    HRESULT BeginFailed(LPCWSTR method, LPCWSTR logKey, bool storedDataSet, bool began);
    // Takes the channel out under the lock.
    CcChannelPtr TakeChannel();
    void SetChannel(CcChannelPtr channel);
    // GoOnline's failure: stops the channel it started; a failing stop is
    // only traced (the channel's own exit line).
    static void StopStartedChannel(const CcChannelPtr& channel) noexcept;
    // PrepareToRelease's steps after BeginRelease.
    void ReleaseDataSetAndChannel();
    // A snapshot of the registered controls.
    CCmArray<TOpenGUI> OpenGUIs() const;
    // Runs work with the child DTM of the tag, then gives it back to the frame.
    template <class Work>
    void WithChild(const CCmString& systemTag, Work&& work);

    bool m_registered = false;
    std::atomic<bool> m_constructed{false};
    TQuamberEnableState m_enableState = QuamberGloballyEnabled;
    CCmRef<CdtmEnvironment> m_environment;
    // Made in FinalConstruct and kept until destruction (read without the lock).
    CCmRef<CfnFunctionHandler> m_functionHandler;
    CCmRef<CfnRoot> m_functionTree;
    // Guards the members below (read by other DTM objects' threads too).
    CCmRef<ICmLockable> m_lock{new CCmCriticalSection};
    CdsDataSetPtr m_dataSet;
    CcChannelPtr m_channel;
    CCmArray<TOpenGUI> m_openGUIs;
    // Parameter text per control kind, from OpenGUI until FetchGUIParameters.
    CCmMap<LONG, CCmString> m_guiParameters{17};
    bool m_childListLoaded = false;
    CCmArray<CCmString> m_childList;
    CProxyIQuamberGateEvents m_gateEvents{this};
    CProxyIQuamberGateEvents2 m_gateEvents2{this};
};
