// The DTM object as the controls' tests play it: the gate interface a
// control reaches through its business logic, with the frame's container,
// the registered GUIs, the GUI parameter texts, text keys, messages and the
// gate's event source. Each method can be made to fail.
#pragma once

#include "Platform/Com/AtlConnectionPoints.h"
#include "Platform/Com/ComObject.h"
#include "Quamber/Core/QuamberTypeLib.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace axtest {

struct ShownMessage {
    std::u16string title;
    ULONG type = 0;
    std::u16string message;
    ULONG buttons = 0;
    ULONG defaultButton = 0;
};

class FakeGate final : public plat::com::ComObject<IQuamberGate5, IConnectionPointContainer> {
public:
    FakeGate(std::u16string systemTag, IFdtContainer* container);

    // Failure codes by method name ("GetSystemTag", "RegisterGUI", ...).
    std::map<std::string, HRESULT> failures;
    std::map<TQuamberGUI, std::u16string> parameters;
    std::map<std::u16string, std::u16string> texts;
    // Keys `texts` lacks are asked here (the DTM's language file, say).
    std::function<bool(const std::u16string& key, std::u16string& text)> resolve;
    std::vector<ShownMessage> messages;
    ULONG messageStatus = 3;
    ULONG messageButton = 4;
    bool offerEvents = true;
    // The business logic a control edits: channel 0, the data set, the
    // board names, and the modification contexts (E_NOTIMPL where unset).
    plat::com::ComPtr<IQuamberChannel> channel;
    plat::com::ComPtr<IQuamberDataSet> dataSet;
    std::vector<std::u16string> boards;
    std::function<HRESULT(ULONG*)> beginChanges;
    std::function<HRESULT(ULONG)> endChanges;
    plat::com::ComPtr<IQuamberIOManager> ioManager;   // the IOManager property
    // State, user role and the private-dialogs switch (E_NOTIMPL while
    // unset); the GUIs opened and closed through the gate, in order.
    std::optional<LONG> state;
    std::optional<LONG> userRole;
    std::optional<bool> dialogsEnabled;
    std::vector<std::pair<TQuamberGUI, std::u16string>> openedGUIs;
    std::vector<TQuamberGUI> closedGUIs;
    // The child system tags the gate answers (E_NOTIMPL where unset).
    std::function<HRESULT(SAFEARRAY**)> childSystemTags;

    // The GUIs registered now, in order.
    std::vector<IQuamberUserInterface*> Registered() const { return m_registered; }
    void FireLanguageChanged(LONG language);
    size_t EventSinks();

    HRESULT QueryInterface(REFIID iid, void** ppv) override;

    // IQuamberGate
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
    // IQuamberGate2
    HRESULT RegisterActiveX(BSTR invokeId) override;
    HRESULT UnregisterActiveX(BSTR invokeId) override;
    HRESULT get_DataSet(IQuamberDataSet** dataSet) override;
    // IQuamberGate3
    HRESULT get_State(LONG* state) override;
    HRESULT get_UserRole(LONG* userRole) override;
    HRESULT RegisterGUI(IQuamberUserInterface* gui) override;
    HRESULT UnregisterGUI(IQuamberUserInterface* gui) override;
    HRESULT OpenGUI(TQuamberGUI kind, BSTR parameters) override;
    HRESULT CloseGUI(TQuamberGUI kind) override;
    HRESULT FetchGUIParameters(TQuamberGUI kind, BSTR* parameters) override;
    HRESULT get_DialogsEnabled(VARIANT_BOOL* enabled) override;
    // IQuamberGate4, IQuamberGate5
    HRESULT get_IOManager(IQuamberIOManager** ioManager) override;
    HRESULT get_EnableState(TQuamberEnableState* enableState) override;
    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

private:
    ~FakeGate() override;
    HRESULT Failure(const char* method) const;

    std::u16string m_systemTag;
    IFdtContainer* m_container;
    std::vector<IQuamberUserInterface*> m_registered;
    CComConnectionPoint<IQuamberGateEvents2> m_events2{this};
    CComConnectionPoint<IQuamberGateEvents> m_events{this};
};

} // namespace axtest
