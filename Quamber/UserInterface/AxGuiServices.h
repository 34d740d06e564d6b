// What the control core and the dialog core share: texts and messages
// through the gate, the frame container from the gate, the connection to
// the gate's events and the tooltip window. Each takes the class tag its
// caller traces under ("UIC", "DC").
#pragma once

#include "Platform/Ui/CommCtrl.h"
#include "Quamber/Core/QuamberTypeLib.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmString.h"
#include "Quamber/UserInterface/AxContainer.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

class CContainedWindow;
class CMessageMap;

inline constexpr const char16_t* kAxModule = u"AX";

// The key's text in the gate's language; the key itself without a gate or
// when the gate fails.
CCmString AxResolveTextKey(IQuamberGate5* gate, const CCmString& key);

// The gate's ShowMessage; the results are copied out on success. No gate or
// a failed call is traced and not reported (the results stay unchanged).
void AxShowMessage(LPCWSTR classTag, IQuamberGate5* gate, const CCmString& title, ULONG type,
                   const CCmString& message, ULONG buttons, ULONG defaultButton, ULONG& resultStatus,
                   ULONG& resultButton);

// The frame container from the gate's system tag and container; a failing
// gate is traced and thrown with its error information.
CCmRef<CaxContainer> AxOpenContainer(LPCWSTR classTag, IQuamberGate5* gate);

// Connects `sink` to the connection point `iid` of `source` (the gate, the
// data set); the cookie, or 0 when that fails (traced with `failure`, which
// takes the code).
DWORD AxAdvise(LPCWSTR classTag, IUnknown* source, REFIID iid, IUnknown* sink, LPCWSTR failure);
void AxUnadvise(LPCWSTR classTag, IUnknown* source, REFIID iid, DWORD cookie, LPCWSTR failure);
inline DWORD AxAdviseGate(LPCWSTR classTag, IQuamberGate5* gate, REFIID iid, IUnknown* sink, LPCWSTR failure)
{
    return AxAdvise(classTag, gate, iid, sink, failure);
}
inline void AxUnadviseGate(LPCWSTR classTag, IQuamberGate5* gate, REFIID iid, DWORD cookie, LPCWSTR failure)
{
    AxUnadvise(classTag, gate, iid, cookie, failure);
}

// The GUI's tooltip window, owned by `owner`; `toolTip` holds it. Failure:
// "Failed to create tool tip window" and E_FAIL thrown.
void AxCreateToolTip(LPCWSTR classTag, HWND owner, HWND& toolTip);
// Registers `child` at the tooltip window, its text asked from `owner`.
void AxAddTool(LPCWSTR classTag, HWND toolTip, HWND owner, HWND child);

// Answers TTN_GETDISPINFOW when it comes from `toolTip`; false otherwise.
// `text` stores the text shown so it outlives the answer.
bool AxAnswerToolTip(LPCWSTR classTag, HWND toolTip, NMHDR* header, const std::function<LONG(HWND)>& controlId,
                     const std::function<bool(LONG, CCmString&)>& toolTipText, CCmString& text);

// Runs a step whose failure is only traced (message handlers, events).
void AxSwallow(LPCWSTR classTag, LPCWSTR method, const std::function<void()>& step) noexcept;

// Runs an answer of the channel (its event thread calls) on the window
// thread, as COM carries a call into the control's single-threaded
// apartment; the caller waits, holding its reference on the control, so the
// control outlives the step. `window` is read there: a control whose window
// has gone lets the answer go. The step's failure is only traced.
void AxOnWindowThread(LPCWSTR classTag, LPCWSTR method, const HWND& window,
                      const std::function<void()>& step) noexcept;

// A handler's step between its entry and exit trace lines; a failure is
// traced and not passed on.
void AxHandle(LPCWSTR classTag, LPCWSTR method, const std::function<void()>& step) noexcept;

// Channel 0 of the gate; a failure is traced ("Failed to get business logic
// IQuamberChannel interface") and thrown with the gate's error information,
// no channel is E_POINTER.
CCmComPtr<IQuamberChannel> AxGetChannel(LPCWSTR classTag, IQuamberGate5* gate);

// The dialog items routed through `owner`'s message map `mapId`, in order,
// and back to their own window procedures.
void AxSubclassItems(CMessageMap* owner, DWORD mapId, HWND dialog, std::initializer_list<LONG> ids,
                     std::vector<std::unique_ptr<CContainedWindow>>& items);
void AxUnsubclassItems(std::vector<std::unique_ptr<CContainedWindow>>& items);
// Lets the items tell the dialog of their creation and destruction.
void AxClearNoParentNotify(HWND dialog, std::initializer_list<LONG> ids);

// A window's whole text.
CCmString AxWindowText(HWND window);
