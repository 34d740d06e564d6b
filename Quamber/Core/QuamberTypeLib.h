// The DTM's type library QUAMBERLib 1.7: its class ids, enumerations and the
// dual interfaces of the gate, the data set, the channel, communication and
// bus scan for internal clients, the I/O manager and the controls. Every
// interface derives from IDispatch and lists its methods in dispatch-id
// order; callers use these vtable slots (nothing calls through Invoke).
// All identifiers are the DTM's own.
#pragma once

#include "Platform/Com/ComBase.h"
#include "Platform/Com/ErrorInfo.h"
#include "Platform/Com/OleAuto.h"
#include "Platform/Fdt/Fdt.h"

// ---- library and classes ----

inline constexpr GUID LIBID_QUAMBERLib = plat::MakeGuid("5AA37755-D340-4660-8433-EB25D2641612");
// The library's major and minor version, which ModuleTypeLibrary hands on together with the
// library's id.
inline constexpr WORD QUAMBERLib_Major = 1;
inline constexpr WORD QUAMBERLib_Minor = 7;

// Class ids of the gate and the seven controls, each matched by an object-map entry and a
// registration script.
inline constexpr CLSID CLSID_QuamberGate = plat::MakeGuid("A17C3E21-6B1D-4F52-9C84-5E2D7B100101");
inline constexpr CLSID CLSID_QuamberAboutBox = plat::MakeGuid("95086BFE-4656-4035-89DA-85305178E8BF");
inline constexpr CLSID CLSID_QuamberBusConfiguration = plat::MakeGuid("386B46AA-3EA6-479F-93F5-F57CC8DCF4B9");
inline constexpr CLSID CLSID_QuamberEditAddresses = plat::MakeGuid("5B4420A2-BFAE-4737-B38D-5D1AB1CE79B6");
inline constexpr CLSID CLSID_QuamberLiveList = plat::MakeGuid("0373D9EA-8B3B-4FE1-9C31-9CC697ABE37E");
inline constexpr CLSID CLSID_QuamberKolmagateView = plat::MakeGuid("0CB906F3-CCDD-4CAA-BFB4-F9BFBE705DC9");
inline constexpr CLSID CLSID_QuamberQueryAddress = plat::MakeGuid("9793288E-AD60-46D0-A839-65165CC9D115");
inline constexpr CLSID CLSID_QuamberSetAddress = plat::MakeGuid("B261D37E-DF00-4AFC-969E-7E5DC4B9B032");
// Created only by the DTM object; not registered.
inline constexpr CLSID CLSID_QuamberDataSet = plat::MakeGuid("A17C3E21-6B1D-4F52-9C84-5E2D7B100109");

// ---- enumerations ----

// The DTM's controls.
enum TQuamberGUI : LONG {
    // These values belong to the library, so they must stay fixed; OpenGUI, CloseGUI,
    // FetchGUIParameters, SetGUIDisplayed and get_Kind all name a control by them. Their order
    // differs from the resource ids: AboutBox is 3 here but comes before EditAddresses among the
    // ids, at 107 against 112.
    QuamberGUIBusConfiguration = 0,
    QuamberGUISetAddress = 1,
    QuamberGUIEditAddresses = 2,
    QuamberGUIAboutBox = 3,
    QuamberGUIQueryAddress = 4,
    QuamberGUILiveList = 5,
    QuamberGUIKolmagateView = 6,
};

// Returned by get_EnableState and sent with EnableStateChanged.
enum TQuamberEnableState : LONG {
    QuamberNotEnabled = 0,
    QuamberGloballyEnabled = 1,
    QuamberPFEnabled = 2,
};

// The PROFIBUS baud rates.
enum TioBaudRate : LONG {
    // Numbered 0 to 9, the same range ReadRanged checks a profile's BaudRate against. The
    // profile's default of 3 is ioBaudRate93k75.
    ioBaudRate9k6 = 0,
    ioBaudRate19k2 = 1,
    ioBaudRate45k45 = 2,
    ioBaudRate93k75 = 3,
    ioBaudRate187k5 = 4,
    ioBaudRate500k = 5,
    ioBaudRate1m5 = 6,
    ioBaudRate3m = 7,
    ioBaudRate6m = 8,
    ioBaudRate12m = 9,
};

// Declared ahead so that interfaces can take pointers to ones defined further down, such as the
// channel returned by the gate's get_Channel.
struct IQuamberChannel;
struct IQuamberDataSet;
struct IQuamberIOManager;
struct IQuamberIOChannel;
struct IQuamberUserInterface;
struct IQuamberSetAddressEvents;
struct IQuamberCommunicationEvents;
struct IQuamberBusScanEvents;

// The interfaces' ids differ in their last byte.
#define QUAMBER_IID(n) 0xA17C3E22, 0x6B1D, 0x4F52, 0x9C, 0x84, 0x5E, 0x2D, 0x7B, 0x10, 0x02, n
// Lets QUAMBER_IID(n) expand into its separate GUID fields before PB_COM_INTERFACE receives them.
// Written straight into the call, the expansion would reach the macro as one argument, while the
// macro takes the fields one by one, as the full ids further down show.
#define QUAMBER_APPLY(macro, args) macro args
// The last bytes already in use are 0x01 to 0x08 and 0x0A to 0x17, so a new interface on this
// pattern needs a byte not yet taken.
#define QUAMBER_INTERFACE(Name, Base, n) QUAMBER_APPLY(PB_COM_INTERFACE, (Name, Base, QUAMBER_IID(n)))

// ---- the gate (the DTM object's own interface) ----

struct IQuamberGate : IDispatch {
    // Slots follow IDispatch's in the order listed. Because callers use the vtable, moving or
    // inserting a method here shifts every later slot for binary clients.
    QUAMBER_INTERFACE(IQuamberGate, IDispatch, 0x01)
    virtual HRESULT get_ChannelCount(LONG* channelCount) = 0;
    virtual HRESULT get_Channel(LONG index, IQuamberChannel** channel) = 0;
    virtual HRESULT get_BoardCount(LONG* boardCount) = 0;
    virtual HRESULT get_BoardName(LONG index, BSTR* boardName) = 0;
    // Hands out a ULONG context, the same type that EndChanges and every context-taking Set method
    // of the channel accept as their first argument.
    virtual HRESULT BeginChanges(ULONG* modificationContext) = 0;
    virtual HRESULT EndChanges(ULONG modificationContext) = 0;
    virtual HRESULT GetSystemTag(BSTR* systemTag) = 0;
    virtual HRESULT GetContainer(IFdtContainer** container) = 0;
    virtual HRESULT ResolveTextKey(BSTR key, BSTR* text) = 0;
    virtual HRESULT LockDataSet() = 0;
    virtual HRESULT UnlockDataSet() = 0;
    virtual HRESULT GetLanguage(LONG* language) = 0;
    virtual HRESULT get_ChildSystemTags(SAFEARRAY** systemTags) = 0;
    virtual HRESULT GetChildInfo(BSTR systemTag, BSTR* tag, BSTR* name, BSTR* version, BSTR* vendor,
                                 VARIANT_BOOL* haveAddress, ULONG* address) = 0;
    virtual HRESULT SetChildAddress(BSTR systemTag, ULONG address) = 0;
    virtual HRESULT ShowMessage(BSTR title, ULONG type, BSTR message, ULONG buttons, ULONG defaultButton,
                                ULONG* resultStatus, ULONG* resultButton) = 0;
    // Takes the same TQuamberGUI values as the control methods of the third version.
    virtual HRESULT SetGUIDisplayed(TQuamberGUI gui, VARIANT_BOOL displayed) = 0;
};

// Each later gate version derives from the one before and adds its methods after all inherited
// ones. A client holding an older interface therefore still finds its slots where they were.
struct IQuamberGate2 : IQuamberGate {
    QUAMBER_INTERFACE(IQuamberGate2, IQuamberGate, 0x02)
    virtual HRESULT RegisterActiveX(BSTR invokeId) = 0;
    virtual HRESULT UnregisterActiveX(BSTR invokeId) = 0;
    virtual HRESULT get_DataSet(IQuamberDataSet** dataSet) = 0;
};

struct IQuamberGate3 : IQuamberGate2 {
    QUAMBER_INTERFACE(IQuamberGate3, IQuamberGate2, 0x03)
    virtual HRESULT get_State(LONG* state) = 0;
    virtual HRESULT get_UserRole(LONG* userRole) = 0;
    virtual HRESULT RegisterGUI(IQuamberUserInterface* gui) = 0;
    virtual HRESULT UnregisterGUI(IQuamberUserInterface* gui) = 0;
    virtual HRESULT OpenGUI(TQuamberGUI kind, BSTR parameters) = 0;
    virtual HRESULT CloseGUI(TQuamberGUI kind) = 0;
    virtual HRESULT FetchGUIParameters(TQuamberGUI kind, BSTR* parameters) = 0;
    virtual HRESULT get_DialogsEnabled(VARIANT_BOOL* enabled) = 0;
};

struct IQuamberGate4 : IQuamberGate3 {
    QUAMBER_INTERFACE(IQuamberGate4, IQuamberGate3, 0x04)
    virtual HRESULT get_IOManager(IQuamberIOManager** ioManager) = 0;
};

struct IQuamberGate5 : IQuamberGate4 {
    QUAMBER_INTERFACE(IQuamberGate5, IQuamberGate4, 0x05)
    virtual HRESULT get_EnableState(TQuamberEnableState* enableState) = 0;
};

// The events have their own chain, like the gate's: the second version adds EnableStateChanged
// after LanguageChanged.
struct IQuamberGateEvents : IDispatch {
    QUAMBER_INTERFACE(IQuamberGateEvents, IDispatch, 0x06)
    virtual HRESULT LanguageChanged(LONG language) = 0;
};

struct IQuamberGateEvents2 : IQuamberGateEvents {
    QUAMBER_INTERFACE(IQuamberGateEvents2, IQuamberGateEvents, 0x07)
    virtual HRESULT EnableStateChanged(TQuamberEnableState enableState) = 0;
};

// ---- the data set ----

struct IQuamberDataSet : IDispatch {
    QUAMBER_INTERFACE(IQuamberDataSet, IDispatch, 0x08)
    virtual HRESULT get_ExternalLock(VARIANT_BOOL* locked) = 0;
};

struct IQuamberDataSetEvents : IDispatch {
    // Uses a full id of its own rather than the shared pattern, so its position in the pattern's
    // numbering says nothing about it.
    PB_COM_INTERFACE(IQuamberDataSetEvents, IDispatch, 0xC04434BC, 0x922C, 0x4B25, 0xB4, 0xE0, 0x9D, 0x22, 0x3A, 0x76,
                     0xEB, 0x2C)
    virtual HRESULT DataSetModified() = 0;
    virtual HRESULT ExternalLockChanged() = 0;
};

// ---- the channel ----

struct IQuamberChannel : IDispatch {
    // Most settings come twice: a put_ property that takes the value alone, and a Set method that
    // takes a modification context first. Four names differ from the profile's fields:
    // MaxRetryCount, GapUpdateRate, MinDelay and MaxDelay, against MaxRetryLimit, GapUpdateFactor,
    // MinStationDelay and MaxStationDelay.
    QUAMBER_INTERFACE(IQuamberChannel, IDispatch, 0x0A)
    virtual HRESULT get_BoardName(BSTR* boardName) = 0;
    virtual HRESULT put_BoardName(BSTR boardName) = 0;
    virtual HRESULT get_MasterAddress(LONG* value) = 0;
    virtual HRESULT put_MasterAddress(LONG value) = 0;
    virtual HRESULT get_BaudRate(TioBaudRate* value) = 0;
    virtual HRESULT put_BaudRate(TioBaudRate value) = 0;
    virtual HRESULT get_HighestAddress(LONG* value) = 0;
    virtual HRESULT put_HighestAddress(LONG value) = 0;
    virtual HRESULT get_MaxRetryCount(LONG* value) = 0;
    virtual HRESULT put_MaxRetryCount(LONG value) = 0;
    virtual HRESULT get_GapUpdateRate(LONG* value) = 0;
    virtual HRESULT put_GapUpdateRate(LONG value) = 0;
    virtual HRESULT get_SlotTime(LONG* value) = 0;
    virtual HRESULT put_SlotTime(LONG value) = 0;
    virtual HRESULT get_QuietTime(LONG* value) = 0;
    virtual HRESULT put_QuietTime(LONG value) = 0;
    virtual HRESULT get_TargetRotationTime(LONG* value) = 0;
    virtual HRESULT put_TargetRotationTime(LONG value) = 0;
    virtual HRESULT get_SetupTime(LONG* value) = 0;
    virtual HRESULT put_SetupTime(LONG value) = 0;
    virtual HRESULT get_MinDelay(LONG* value) = 0;
    virtual HRESULT put_MinDelay(LONG value) = 0;
    virtual HRESULT get_MaxDelay(LONG* value) = 0;
    virtual HRESULT put_MaxDelay(LONG value) = 0;
    virtual HRESULT SetBoardName(ULONG modificationContext, BSTR boardName) = 0;
    virtual HRESULT SetMasterAddress(ULONG modificationContext, LONG masterAddress) = 0;
    virtual HRESULT SetBaudRate(ULONG modificationContext, TioBaudRate baudRate) = 0;
    virtual HRESULT SetHighestAddress(ULONG modificationContext, LONG highestAddress) = 0;
    virtual HRESULT SetMaxRetryCount(ULONG modificationContext, LONG maxRetryCount) = 0;
    virtual HRESULT SetGapUpdateRate(ULONG modificationContext, LONG gapUpdateRate) = 0;
    virtual HRESULT SetSlotTime(ULONG modificationContext, LONG slotTime) = 0;
    virtual HRESULT SetQuietTime(ULONG modificationContext, LONG quietTime) = 0;
    virtual HRESULT SetTargetRotationTime(ULONG modificationContext, LONG targetRotationTime) = 0;
    virtual HRESULT SetSetupTime(ULONG modificationContext, LONG setupTime) = 0;
    virtual HRESULT SetMinDelay(ULONG modificationContext, LONG minDelay) = 0;
    virtual HRESULT SetMaxDelay(ULONG modificationContext, LONG maxDelay) = 0;
    virtual HRESULT IsDuplicateBoardName(VARIANT_BOOL* duplicate) = 0;
    virtual HRESULT IsOnline(VARIANT_BOOL* online) = 0;
    // The events object passed here has one method, Complete, which takes an invokeId, an HRESULT
    // and an IErrorInfo.
    virtual HRESULT SetDeviceAddress(BSTR invokeId, LONG oldAddress, LONG newAddress,
                                     IQuamberSetAddressEvents* events) = 0;
};

// get_LastAddedChild returns a system tag, the same kind of key that GetChildInfo and
// SetChildAddress on the gate take.
struct IQuamberChannel2 : IQuamberChannel {
    QUAMBER_INTERFACE(IQuamberChannel2, IQuamberChannel, 0x0B)
    virtual HRESULT get_LastAddedChild(BSTR* systemTag) = 0;
};

struct IQuamberChannel3 : IQuamberChannel2 {
    QUAMBER_INTERFACE(IQuamberChannel3, IQuamberChannel2, 0x0C)
    virtual HRESULT get_IOChannel(IQuamberIOChannel** ioChannel) = 0;
};

// Adds the scan range as BYTE values, unlike the LONG addresses of the base channel, again with a
// put_ and a context-taking Set for each. A profile keeps the same range, read as 0 to 126.
struct IQuamberChannel4 : IQuamberChannel3 {
    QUAMBER_INTERFACE(IQuamberChannel4, IQuamberChannel3, 0x0D)
    virtual HRESULT get_ScanStartAddress(BYTE* address) = 0;
    virtual HRESULT put_ScanStartAddress(BYTE address) = 0;
    virtual HRESULT get_ScanEndAddress(BYTE* address) = 0;
    virtual HRESULT put_ScanEndAddress(BYTE address) = 0;
    virtual HRESULT SetScanStartAddress(ULONG modificationContext, BYTE address) = 0;
    virtual HRESULT SetScanEndAddress(ULONG modificationContext, BYTE address) = 0;
};

// ---- communication and bus scan for the DTM's own clients ----

struct IQuamberCommunication : IDispatch {
    QUAMBER_INTERFACE(IQuamberCommunication, IDispatch, 0x0E)
    virtual HRESULT Connect(BSTR invokeId, BYTE address, BYTE api, IQuamberCommunicationEvents* callback) = 0;
    virtual HRESULT Disconnect(BSTR invokeId, BSTR communicationReference) = 0;
    virtual HRESULT AbortConnection(BSTR communicationReference) = 0;
    virtual HRESULT Read(BSTR invokeId, BSTR communicationReference, BYTE slot, BYTE index) = 0;
    // value: the bytes as hexadecimal text.
    virtual HRESULT Write(BSTR invokeId, BSTR communicationReference, BYTE slot, BYTE index, BSTR value) = 0;
};

struct IQuamberCommunicationEvents : IDispatch {
    QUAMBER_INTERFACE(IQuamberCommunicationEvents, IDispatch, 0x0F)
    virtual HRESULT ConnectComplete(BSTR invokeId, BSTR communicationReference, BYTE maxLenDataUnit) = 0;
    virtual HRESULT DisconnectComplete(BSTR invokeId) = 0;
    virtual HRESULT ReadComplete(BSTR invokeId, BSTR value) = 0;
    virtual HRESULT WriteComplete(BSTR invokeId) = 0;
    virtual HRESULT TransactionError(BSTR invokeId, LONG localError, LONG communicationError, BYTE errorDecode,
                                     BYTE errorCode1, BYTE errorCode2) = 0;
    virtual HRESULT ConnectionAborted(BSTR communicationReference) = 0;
};

struct IQuamberBusScan : IDispatch {
    QUAMBER_INTERFACE(IQuamberBusScan, IDispatch, 0x10)
    // addresses: a one-dimensional array of VT_UI1 with lower bound 0.
    virtual HRESULT StartScan(BSTR invokeId, SAFEARRAY* addresses, IQuamberBusScanEvents* callback) = 0;
    virtual HRESULT StopScan() = 0;
};

struct IQuamberBusScanEvents : IDispatch {
    QUAMBER_INTERFACE(IQuamberBusScanEvents, IDispatch, 0x11)
    virtual HRESULT StationFound(BSTR invokeId, BYTE address, ULONG identNumber, ULONG scanned, ULONG total) = 0;
    virtual HRESULT NoStationFound(BSTR invokeId, BYTE address, LONG communicationError, ULONG scanned,
                                   ULONG total) = 0;
    virtual HRESULT ScanComplete(BSTR invokeId) = 0;
    virtual HRESULT ScanError(BSTR invokeId, HRESULT error) = 0;
};

struct IQuamberSetAddressEvents : IDispatch {
    QUAMBER_INTERFACE(IQuamberSetAddressEvents, IDispatch, 0x12)
    virtual HRESULT Complete(BSTR invokeId, HRESULT result, IErrorInfo* errorInfo) = 0;
};

// ---- controls, I/O manager and I/O channels ----

// The controls' default interfaces; they have no members of their own.
struct IQuamberBusConfiguration : IDispatch {
    // Uses a full id of its own, as do AboutBox, LiveList, SetAddress and KolmagateView.
    // EditAddresses and QueryAddress use the shared pattern instead.
    PB_COM_INTERFACE(IQuamberBusConfiguration, IDispatch, 0x0DA691F4, 0x733C, 0x4506, 0xA7, 0x27, 0x7C, 0x4F, 0x52,
                     0xC5, 0x7F, 0xC4)
};
struct IQuamberAboutBox : IDispatch {
    PB_COM_INTERFACE(IQuamberAboutBox, IDispatch, 0x9B4A0B2B, 0xA2B7, 0x4C1C, 0x9E, 0xB4, 0x1D, 0xD7, 0x04, 0x7F, 0x9F,
                     0x51)
};
struct IQuamberLiveList : IDispatch {
    PB_COM_INTERFACE(IQuamberLiveList, IDispatch, 0x6B7FE037, 0x6585, 0x4291, 0xAB, 0x8B, 0x2C, 0x2F, 0xA8, 0x1F, 0x93,
                     0x13)
};
struct IQuamberSetAddress : IDispatch {
    PB_COM_INTERFACE(IQuamberSetAddress, IDispatch, 0x29A751D7, 0x0875, 0x4862, 0xA1, 0x4F, 0x80, 0x28, 0x4A, 0xE2,
                     0x26, 0x79)
};
struct IQuamberKolmagateView : IDispatch {
    PB_COM_INTERFACE(IQuamberKolmagateView, IDispatch, 0x4CF1F088, 0x71DE, 0x463E, 0x93, 0xF4, 0x97, 0x8C, 0x76, 0x3A,
                     0x9F, 0xE3)
};
struct IQuamberEditAddresses : IDispatch {
    QUAMBER_INTERFACE(IQuamberEditAddresses, IDispatch, 0x16)
};
struct IQuamberQueryAddress : IDispatch {
    QUAMBER_INTERFACE(IQuamberQueryAddress, IDispatch, 0x17)
};

struct IQuamberUserInterface : IDispatch {
    // The gate's RegisterGUI and UnregisterGUI take objects of this interface, and get_Kind
    // reports which TQuamberGUI value the object stands for.
    QUAMBER_INTERFACE(IQuamberUserInterface, IDispatch, 0x13)
    // The invoke id the frame opened the control under, as GUID text.
    virtual HRESULT get_InvokeId(BSTR* invokeId) = 0;
    virtual HRESULT get_Kind(TQuamberGUI* kind) = 0;
};

struct IQuamberIOManager : IDispatch {
    // I/O channels are reached by a ULONG index, while the gate's get_Channel takes a LONG one.
    QUAMBER_INTERFACE(IQuamberIOManager, IDispatch, 0x14)
    virtual HRESULT get_IOChannelCount(ULONG* count) = 0;
    virtual HRESULT get_IOChannel(ULONG index, IQuamberIOChannel** channel) = 0;
};

struct IQuamberIOChannel : IDispatch {
    QUAMBER_INTERFACE(IQuamberIOChannel, IDispatch, 0x15)
    virtual HRESULT get_BoardNumber(LONG* boardNumber) = 0;
    virtual HRESULT get_BoardName(BSTR* boardName) = 0;
    virtual HRESULT get_BoardTypeId(ULONG* boardTypeId) = 0;
    virtual HRESULT get_KolmagateAddress(BSTR* address) = 0;
};

#undef QUAMBER_INTERFACE
#undef QUAMBER_APPLY
#undef QUAMBER_IID
