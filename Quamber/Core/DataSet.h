// CdsDataSet: the persistent configuration of one DTM object: the names and
// the PROFIBUS bus parameters of its channel, the scan range of its bus scan
// and the switch of its audit trail. A COM object of its own (coclass
// QuamberDataSet) so that the controls can advise IQuamberDataSetEvents;
// everything else is called as member operations by the gate and the
// channel.
//
// Three protocols besides the values:
//   - modification contexts: BeginChanges snapshots the values, EndChanges
//     turns each changed value into an audit item and fires DataSetModified;
//   - the local lock: the first LocalLock locks the data set at the frame,
//     the last LocalUnlock asks the frame to save, and the Store of that save
//     unlocks at the frame (UnlockAtContainer);
//   - the external lock set and cleared by the frame; while it is set no
//     local lock can be taken.
//
// One recursive lock guards every field. Nothing is called out while it is
// held (frame, frame stream, environment, logger, event sinks): values are
// copied under it and used after it. Store writes a copy of the values to
// the frame's stream, Load reads into a copy and takes it over under the
// lock, GetParameters builds its document from a copy, and SetParameters
// parses before it takes the lock.
#pragma once

#include "Platform/Com/AtlConnectionPoints.h"
#include "Quamber/Core/BusParameters.h"
#include "Quamber/Core/Environment.h"
#include "Quamber/Core/QuamberTypeLib.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmLock.h"
#include "Quamber/Framework/CmMap.h"
#include "Quamber/Framework/CmStream.h"

// The data set's own codes.
inline constexpr HRESULT DS_E_VERSION = HResult(0xC2000600);           // stored version not 1..4
inline constexpr HRESULT DS_E_LOCK_REFUSED = HResult(0xC2000601);      // frame refused LockDataSet
inline constexpr HRESULT DS_E_EXTERNAL_LOCK = HResult(0xC2000602);     // locked by another party
inline constexpr HRESULT DS_E_ROOT_GROUP = HResult(0xC2000603);        // root group not "root"
inline constexpr HRESULT DS_E_SUB_GROUPS = HResult(0xC2000604);        // nested variable groups
inline constexpr HRESULT DS_E_UNKNOWN_VARIABLE = HResult(0xC2000605);  // variable of another name
inline constexpr HRESULT DS_E_SCAN_ADDRESS = HResult(0xC2000606);      // scan address above 126

// Calls the advised IQuamberDataSetEvents sinks in turn, each outside the
// point's lock; a sink removed meanwhile is skipped, results are ignored.
class CProxyIQuamberDataSetEvents {
public:
    explicit CProxyIQuamberDataSetEvents(IConnectionPointContainer* owner) : m_point(owner) {}

    void Fire_DataSetModified();
    void Fire_ExternalLockChanged();
    IConnectionPoint& Point() { return m_point; }

private:
    CComConnectionPoint<IQuamberDataSetEvents> m_point;
};

// The values of the stored record.
struct TdsStoredValues {
    CCmString deviceTag;
    bool auditTrailEnabled = false;
    CCmString channelId;
    CCmString boardName;
    TdsBusParameters busParameters{};
    CCmString channelTag;
    BYTE scanStart = 0;
    BYTE scanEnd = 126;
};

// The values of a new data set.
struct TdsNewDefaults {
    CCmString boardName;
    TdsBusParameters busParameters{};
    BYTE scanStart = 0;
    BYTE scanEnd = 126;
};

class CdsDataSet : public CComObjectRootEx<CComMultiThreadModel>,
                   public IQuamberDataSet,
                   public ISupportErrorInfo,
                   public IConnectionPointContainerImpl<CdsDataSet> {
public:
    BEGIN_COM_MAP(CdsDataSet)
        COM_INTERFACE_ENTRY(IQuamberDataSet)
        COM_INTERFACE_ENTRY2(IDispatch, IQuamberDataSet)
        COM_INTERFACE_ENTRY(ISupportErrorInfo)
        COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()

    BEGIN_CONNECTION_POINT_MAP(CdsDataSet)
        CONNECTION_POINT_ENTRY(m_events.Point())
    END_CONNECTION_POINT_MAP()

    CdsDataSet();
    ~CdsDataSet();

    // A new data set as the gate makes it (a CComObject with one reference).
    static CCmComPtr<CComObject<CdsDataSet>> Create();

    // ---- COM ----
    HRESULT get_ExternalLock(VARIANT_BOOL* locked) override;
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

    // ---- binding and life cycle ----
    void SetEnvironment(CCmRef<CdtmEnvironment> environment);
    // The contents of a new data set; a failure clears the data set.
    void New();
    // Back to the empty contents; the channel tag, the modified flag, the
    // locks and the contexts stay.
    void Clear();
    bool IsModified() const;

    // ---- the stored record (DataSetStream.cpp) ----
    // Writes version 4; then the frame gets the parameter document and the
    // frame lock of a finished save is released.
    void Store(IStream* stream, bool clearDirty);
    // Reads versions 1 to 4; any failure clears the data set.
    void Load(IStream* stream);

    // ---- the parameter document (DataSetParameters.cpp) ----
    CCmString GetParameters(const CCmString& path);
    // Reads the document inside a context of its own, opened and ended with
    // the lock flag.
    void SetParameters(const CCmString& path, const CCmString& xml, bool lock);
    void SetParameterChanges(const CCmString& xml);
    void NotifyParameterChanged();

    // ---- values ----
    CCmString GetDeviceTag() const;
    CCmString GetChannelId() const;
    CCmString GetChannelTag() const;
    CCmString GetBoardName() const;
    TdsBusParameters GetConfiguration() const;
    BYTE GetScanStartAddress() const;
    BYTE GetScanEndAddress() const;
    bool IsAuditTrailEnabled() const;

    // Setters store unchecked (the I/O channel checks what reaches a board)
    // and mark the data set modified.
    void SetBoardName(const CCmString& boardName);
    void SetChannelTag(const CCmString& channelTag);
    void SetConfiguration(TdsBusParameters parameters);
    void SetScanStartAddress(BYTE address);
    void SetScanEndAddress(BYTE address);

    // ---- modification contexts ----
    // A new context number (never reused); lock takes a local lock for it.
    ULONG BeginChanges(bool lock);
    // Audits the changes, releases the local lock when unlock is set, closes
    // the context and fires DataSetModified.
    void EndChanges(ULONG context, bool unlock);

    // ---- locks ----
    void LocalLock();
    void LocalUnlock();
    void UnlockAtContainer();
    void ExternalLock();
    void ExternalUnlock();

    // ---- audit trail ----
    void EnableAuditTrail();
    void DisableAuditTrail();
    void RealizeAuditTrail();

    // ---- helpers ----
    static const char16_t* GetBaudRateName(LONG baudRate) { return ::GetBaudRateName(baudRate); }
    static const char16_t* GetBaudRateText(LONG baudRate) { return ::GetBaudRateText(baudRate); }
    // The values of a new data set: the initial profile's groups where it
    // asks for them, else the DTM's defaults.
    static TdsNewDefaults GetNewDefaults();
    // The first board of the I/O manager that no other DTM object uses
    // (compared ignoring case); "" when there is none.
    static CCmString GetDefaultBoardName();

private:
    struct Snapshot {
        CCmString deviceTag;
        CCmString boardName;
        TdsBusParameters busParameters{};
        BYTE scanStart = 0;
        BYTE scanEnd = 0;
    };

    CCmRef<CdtmEnvironment> Environment() const;
    CCmRef<CdtmEnvironment> RequiredEnvironment() const;
    CCmRef<CdtmContainer> ContainerOrNull() const;
    CCmRef<CdtmLogger> RequiredLogger() const;
    // Sets modified and counts the change (a save clears modified only when
    // nothing changed while it wrote).
    void MarkModified();
    void ClearLocked();
    // Refuses (E_INVALIDARG, ERROR trace under the method) a text that no
    // parameter document can carry (CxmlElement::IsDocumentText): the data
    // set never holds one, so every document it writes reads back.
    static void CheckDocumentText(LPCWSTR method, const CCmString& text);
    // A setter: assigns under the lock and marks the data set modified; a
    // text is checked first (CheckDocumentText).
    template <class T>
    void Assign(LPCWSTR method, T& field, const T& value);
    void AuditChanges();
    CdtmAuditTrailItems CollectChangedVariables();
    void SetAuditTrail(LPCWSTR method, bool enabled);
    // Throws the own code with the environment's texts (E_POINTER without one).
    template <class... A>
    [[noreturn]] void Throw(HRESULT code, const A&... args) const
    {
        CCmRef<CdtmEnvironment> environment = Environment();
        ThrowError(static_cast<ICmEnvironment*>(environment.Get()), code, args...);
    }

    TdsStoredValues CopyStoredValues() const;
    void TakeStoredValues(const TdsStoredValues& values);

    // DataSetStream.cpp
    static void WriteRecord(CcmnStream& stream, const TdsStoredValues& values);
    static void ReadRecord(CcmnStream& stream, ULONG version, TdsStoredValues& values);

    // DataSetParameters.cpp
    CCmString BuildParameterDocument();
    static void WriteVariablesXML(NxmlFDTDataTypes::CDtmVariables* root, const TdsStoredValues& values);
    static CCmRef<NxmlFDTDataTypes::CVariant> CreateVariableXML(NxmlFDTDataTypes::CDtmVariables* root,
                                                                 LPCWSTR name);
    static void WriteStringVariableXML(NxmlFDTDataTypes::CDtmVariables* root, LPCWSTR name,
                                       const CCmString& value);
    static void WriteNumberVariableXML(NxmlFDTDataTypes::CDtmVariables* root, LPCWSTR name, LONG value);
    static void WriteBaudRateVariableXML(NxmlFDTDataTypes::CDtmVariables* root, LONG baudRate);
    void ReadDocument(const CCmString& xml);
    void ReadParametersXML(NxmlFDTDataTypes::CDtmVariables* root);
    static CCmRef<NxmlFDTDataTypes::CValue> FindVariableXML(
        CCmMap<CCmString, CCmRef<NxmlFDTDataTypes::CDtmVariable>>& variables, LPCWSTR name);
    static CCmString ReadStringVariableXML(NxmlFDTDataTypes::CValue* value);
    // Truncated toward zero; exact false for a fraction. Outside the 32-bit
    // range (or not a number) E_FAIL before anything is converted.
    static LONG ReadNumberVariableXML(NxmlFDTDataTypes::CValue* value, bool& exact);
    static LONG ReadBaudRateVariableXML(NxmlFDTDataTypes::CValue* value);
    // Like a number (a fraction is stored truncated and reported by the
    // caller), then 0..126 or DS_E_SCAN_ADDRESS.
    BYTE ReadAddressParameterXML(NxmlFDTDataTypes::CValue* value, bool& exact);

    CCmRef<ICmLockable> m_lock;
    CCmRef<CdtmEnvironment> m_environment;
    bool m_lockStateChanging = false;
    LONG m_localLockCount = 0;
    bool m_lockedAtFrame = false;
    bool m_externalLock = false;
    bool m_modified = false;
    ULONG m_changes = 0;
    CCmString m_deviceTag;
    bool m_auditTrailEnabled = false;
    CCmString m_channelId;
    CCmString m_channelTag;
    CCmString m_boardName;
    TdsBusParameters m_busParameters;
    BYTE m_scanStart = 0;
    BYTE m_scanEnd = 126;
    ULONG m_openContext = 0;
    ULONG m_nextContext = 1;
    Snapshot m_snapshot;
    CProxyIQuamberDataSetEvents m_events{this};
};

// The data set as it lives: the COM object with its reference count.
using CdsDataSetObject = CComObject<CdsDataSet>;
using CdsDataSetPtr = CCmComPtr<CdsDataSetObject>;
