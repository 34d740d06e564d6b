/*
 * Implements drag and drop of one text in the DTM's registered clipboard format. A drag starts in
 * CaxUserInterfaceCore::DragDrop, which makes a CaxDragSource. The source's Run wraps the text in
 * a CaxDataObject and runs the OLE drag loop until the starting button is released or Escape is
 * pressed. Drops arrive at one CaxDragTarget per registered window, kept in the core's
 * m_dragTargets. Each target forwards to the core, which reads the text back from the data object,
 * asks its Do hooks for an effect and restores the window when a step fails. Targets hold the
 * core, so unregistering, revoking and failed registration detach them to release it.
 */
#include "Quamber/UserInterface/AxDragDrop.h"

#include "Quamber/Core/DtmInformation.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmSystemError.h"
#include "Quamber/Framework/CmTrace.h"
#include "Quamber/UserInterface/AxGuiServices.h"
#include "Quamber/UserInterface/AxUserInterfaceCore.h"

#include <cstring>
#include <new>

namespace {

constexpr const char16_t* kClass = u"UIC";

constexpr CmMethodTags Tags(LPCWSTR method) { return CmMethodTags{kAxModule, kClass, method}; }

template <class... A>
void Trace(ULONG category, LPCWSTR method, LPCWSTR format, const A&... args)
{
    TraceMessage(category, kAxModule, kClass, method, format, args...);
}

// The HRESULT as unsigned, for the %08lx trace formats.
ULONG Code(HRESULT hr) { return static_cast<ULONG>(hr); }

// A new COM object of the DTM's own held by one counted reference; a
// failed allocation is E_OUTOFMEMORY.
template <class T, class... A>
CCmRef<T> NewComObject(const A&... args)
{
    // The nothrow form of new, so allocation failure becomes E_OUTOFMEMORY rather than
    // std::bad_alloc.
    T* object = new (std::nothrow) T(args...);
    if (!object)
        throw CCmCodeException(E_OUTOFMEMORY);
    CCmRef<T> held(object);
    object->Release();
    return held;
}

// The checks of a format request, in their order; `exactMedium` asks for
// exactly TYMED_HGLOBAL rather than a set that includes it.
HRESULT CheckFormat(const FORMATETC& format, bool exactMedium)
{
    // The first failing check decides the result: a request with a wrong format and a wrong aspect
    // gets DV_E_FORMATETC. Formats are compared as WORDs, the width of CLIPFORMAT.
    if (static_cast<WORD>(format.cfFormat) != static_cast<WORD>(GetDragDropClipboardFormat()))
        return DV_E_FORMATETC;
    if (format.lindex != -1)
        return DV_E_LINDEX;
    // GetData accepts any medium set that contains TYMED_HGLOBAL, such as TYMED_HGLOBAL |
    // TYMED_ISTREAM. GetDataHere needs exactly TYMED_HGLOBAL because the caller's medium is
    // already of one kind.
    if (exactMedium ? format.tymed != TYMED_HGLOBAL : !(format.tymed & TYMED_HGLOBAL))
        return DV_E_TYMED;
    if (format.dwAspect != DVASPECT_CONTENT)
        return DV_E_DVASPECT;
    return S_OK;
}

// Bytes of the UTF-16 text plus its terminating zero: a 2-character text takes (2 + 1) * 2 = 6
// bytes.
ULONG TextBytes(const CCmString& text) { return (text.GetLength() + 1) * sizeof(WCHAR); }

// Copies the text with its terminating zero into the global memory.
HRESULT CopyInto(HGLOBAL memory, const CCmString& text)
{
    void* place = GlobalLock(memory);
    // A failed lock reports the Win32 last error as an HRESULT.
    if (!place)
        return CmLastErrorResult();
    std::memcpy(place, text.c_str(), TextBytes(text));
    GlobalUnlock(memory);
    return S_OK;
}

} // namespace

FORMATETC AxDragDropFormat()
{
    // The format with no target device, content aspect, index -1 (all of the data) and global
    // memory as the medium; CheckFormat accepts this record with either flag.
    return FORMATETC{static_cast<CLIPFORMAT>(GetDragDropClipboardFormat()), nullptr, DVASPECT_CONTENT, -1,
                     TYMED_HGLOBAL};
}

// ---- data object ----

HRESULT CaxDataObject::GetData(FORMATETC* format, STGMEDIUM* medium)
{
    return CmComMethod(Tags(u"GetData"), IDataObject::Iid, CmErrorSource::None, [&]() -> HRESULT {
        if (!format || !medium)
            return E_POINTER;
        if (const HRESULT hr = CheckFormat(*format, false); hr != S_OK)
            return hr;
        // Each call hands out a fresh moveable block. The medium has no release object, so the
        // caller owns the block and ReleaseStgMedium frees it with GlobalFree.
        HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, TextBytes(m_text));
        if (!memory)
            return CmLastErrorResult();
        if (const HRESULT hr = CopyInto(memory, m_text); FAILED(hr)) {
            // The block is freed here only because it never reached the caller.
            GlobalFree(memory);
            return hr;
        }
        *medium = STGMEDIUM{TYMED_HGLOBAL, memory, nullptr};
        return S_OK;
    });
}

HRESULT CaxDataObject::GetDataHere(FORMATETC* format, STGMEDIUM* medium)
{
    return CmComMethod(Tags(u"GetDataHere"), IDataObject::Iid, CmErrorSource::None, [&]() -> HRESULT {
        if (!format || !medium)
            return E_POINTER;
        if (const HRESULT hr = CheckFormat(*format, true); hr != S_OK)
            return hr;
        // The medium's own type is checked as well, since the format's tymed only describes the
        // request.
        if (medium->tymed != TYMED_HGLOBAL)
            return DV_E_TYMED;
        // The caller's block must hold the text and its zero: a 4-byte block for a 2-character
        // text (6 bytes) gives STG_E_MEDIUMFULL.
        if (GlobalSize(medium->hGlobal) < TextBytes(m_text))
            return STG_E_MEDIUMFULL;
        return CopyInto(medium->hGlobal, m_text);
    });
}

HRESULT CaxDataObject::QueryGetData(FORMATETC* format)
{
    return CmComMethod(Tags(u"QueryGetData"), IDataObject::Iid, CmErrorSource::None,
                       [&]() -> HRESULT { return format ? CheckFormat(*format, false) : E_POINTER; });
}

HRESULT CaxDataObject::GetCanonicalFormatEtc(FORMATETC* format, FORMATETC* canonical)
{
    return CmComMethod(Tags(u"GetCanonicalFormatEtc"), IDataObject::Iid, CmErrorSource::None, [&]() -> HRESULT {
        if (!format)
            return E_POINTER;
        if (const HRESULT hr = CheckFormat(*format, false); hr != S_OK)
            return hr;
        // The output pointer is checked only after the format passes, so a bad format is reported
        // ahead of a null canonical.
        if (!canonical)
            return E_POINTER;
        *canonical = *format;
        canonical->ptd = nullptr;
        canonical->tymed = TYMED_HGLOBAL;
        // The copy is the request with no target device and the HGLOBAL medium.
        return DATA_S_SAMEFORMATETC;
    });
}

// The text is fixed at construction, so nothing can be set.
HRESULT CaxDataObject::SetData(FORMATETC*, STGMEDIUM*, BOOL) { return E_NOTIMPL; }

HRESULT CaxDataObject::EnumFormatEtc(DWORD direction, IEnumFORMATETC** enumerator)
{
    return CmComMethod(Tags(u"EnumFormatEtc"), IDataObject::Iid, CmErrorSource::None, [&]() -> HRESULT {
        if (!enumerator)
            return E_POINTER;
        *enumerator = nullptr;
        // No format can be set, so only the get direction has an enumerator.
        if (direction == DATADIR_SET)
            return E_NOTIMPL;
        *enumerator = new (std::nothrow) CaxEnumFormat();
        return *enumerator ? S_OK : E_OUTOFMEMORY;
    });
}

// No change notifications, since the text never changes.
HRESULT CaxDataObject::DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) { return OLE_E_ADVISENOTSUPPORTED; }
HRESULT CaxDataObject::DUnadvise(DWORD) { return OLE_E_ADVISENOTSUPPORTED; }
HRESULT CaxDataObject::EnumDAdvise(IEnumSTATDATA**) { return OLE_E_ADVISENOTSUPPORTED; }

// ---- format enumerator ----

HRESULT CaxEnumFormat::Next(ULONG count, FORMATETC* formats, ULONG* fetched)
{
    // fetched may be null only when at most one format is asked for.
    if (!formats || (count > 1 && !fetched))
        return E_POINTER;
    ULONG given = 0;
    // With one format, position 0 means not yet given and 1 means given. Next(3) at position 0
    // returns one format, sets fetched to 1 and returns S_FALSE; Next(1) there returns S_OK; any
    // call with a positive count at position 1 returns nothing.
    if (count > 0 && m_position == 0) {
        formats[0] = m_format;
        m_position = 1;
        given = 1;
    }
    if (fetched)
        *fetched = given;
    // Next(0) gives nothing and still returns S_OK, because the requested count was met.
    return given == count ? S_OK : S_FALSE;
}

HRESULT CaxEnumFormat::Skip(ULONG count)
{
    // left is 1 at position 0 and 0 at position 1. Skip(2) from position 0 moves to 1 and returns
    // S_FALSE because only one element could be skipped.
    const ULONG left = 1 - m_position;
    m_position += std::min(count, left);
    return count <= left ? S_OK : S_FALSE;
}

HRESULT CaxEnumFormat::Reset()
{
    m_position = 0;
    return S_OK;
}

HRESULT CaxEnumFormat::Clone(IEnumFORMATETC** clone)
{
    if (!clone)
        return E_POINTER;
    *clone = new (std::nothrow) CaxEnumFormat(m_position);
    return *clone ? S_OK : E_OUTOFMEMORY;
}

// ---- drag source ----

CaxDragSource::CaxDragSource(const CCmRef<CaxUserInterfaceCore>& core) : m_core(core) {}

CaxDragSource::~CaxDragSource() = default;

HRESULT CaxDragSource::QueryContinueDrag(BOOL escapePressed, DWORD keyState)
{
    // Escape cancels at once. Otherwise the drag goes on while the button that started it is held
    // and drops when that button is released.
    if (escapePressed)
        return DRAGDROP_S_CANCEL;
    const DWORD button = m_rightButton ? MK_RBUTTON : MK_LBUTTON;
    return (keyState & button) ? S_OK : DRAGDROP_S_DROP;
}

// The OLE default cursors show the effect the target reports.
HRESULT CaxDragSource::GiveFeedback(DWORD) { return DRAGDROP_S_USEDEFAULTCURSORS; }

DWORD CaxDragSource::Run(const CCmString& text, bool rightButton, DWORD allowedEffects)
{
    constexpr LPCWSTR kMethod = u"Run";
    return CmTracedCall(Tags(kMethod), [&] {
        // One drag loop per source at a time; a nested Run fails with E_FAIL.
        if (m_inDrag) {
            Trace(CM_TRACE_ERROR, kMethod, u"In drag drop operation already");
            throw CCmCodeException(E_FAIL);
        }
        m_inDrag = 1;
        try {
            try {
                m_dataObject = NewComObject<CaxDataObject>(text).Get();
            } catch (const CCmException& e) {
                Trace(CM_TRACE_ERROR, kMethod, u"Failed to create data object (hr=0x%08lx)", Code(e.GetCode()));
                throw;
            }
            m_rightButton = rightButton ? 1 : 0;
            DWORD effect = DROPEFFECT_NONE;
            // DoDragDrop blocks in the OLE drag loop, calling QueryContinueDrag and GiveFeedback
            // on this object, until the drop, a cancel or a failure. effect receives what the
            // target chose.
            const HRESULT hr = DoDragDrop(m_dataObject, this, allowedEffects, &effect);
            if (FAILED(hr)) {
                Trace(CM_TRACE_ERROR, kMethod, u"Drag and drop operation failed (hr=0x%08lx)", Code(hr));
                throw CCmCodeException(hr);
            }
            // On success only the in-drag flag is cleared before the effect is returned.
            m_inDrag = 0;
            return effect;
        } catch (...) {
            // Any failure, including creating the data object, resets all drag state before
            // rethrowing, so the source can run again.
            m_dataObject = nullptr;
            m_inDrag = 0;
            m_rightButton = 0;
            throw;
        }
    });
}

// ---- drop target ----

CaxDragTarget::CaxDragTarget(const CCmRef<CaxUserInterfaceCore>& core) : m_core(core) {}

CaxDragTarget::~CaxDragTarget() = default;

void CaxDragTarget::SetWindow(HWND window)
{
    // Setting the same window again does nothing, so it is never registered twice.
    if (window == m_window)
        return;
    if (m_window) {
        // The old window is revoked first, so a target is registered for at most one window.
        RevokeDragDrop(m_window);
        m_window = nullptr;
    }
    if (!window)
        return;
    m_window = window;
    const HRESULT hr = RegisterDragDrop(window, this);
    if (FAILED(hr)) {
        // After a failed registration the target has no window, so a later Detach revokes nothing.
        m_window = nullptr;
        Trace(CM_TRACE_ERROR, u"SetWindow", u"Failed to register for drag and drop (hr=0x%08lx)", Code(hr));
        throw CCmCodeException(hr);
    }
}

void CaxDragTarget::Detach()
{
    // Revokes first so OLE stops calling in, then drops the stored data object and the core
    // reference.
    SetWindow(nullptr);
    m_dataObject = nullptr;
    m_core = nullptr;
}

HRESULT CaxDragTarget::DragEnter(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect)
{
    DWORD answer = DROPEFFECT_NONE;
    try {
        // The data object is kept for DragOver, which OLE calls without one. It is stored before
        // the checks, and DragLeave or Drop clears it.
        m_dataObject = data;
        if (!data || !effect || !m_core)
            throw CCmCodeException(E_POINTER);
        answer = m_core->DragEnter(m_window, data, keyState, point.x, point.y, *effect);
    } catch (...) {
        // Every failure, including a core that refuses the drop, becomes DROPEFFECT_NONE. The
        // method still returns S_OK, so OLE shows a no-drop cursor instead of ending the drag.
        answer = DROPEFFECT_NONE;
    }
    if (effect)
        *effect = answer;
    return S_OK;
}

HRESULT CaxDragTarget::DragOver(DWORD keyState, POINTL point, DWORD* effect)
{
    DWORD answer = DROPEFFECT_NONE;
    try {
        // Works with the data object kept by DragEnter.
        if (!effect || !m_core)
            throw CCmCodeException(E_POINTER);
        answer = m_core->DragOver(m_window, m_dataObject, keyState, point.x, point.y, *effect);
    } catch (...) {
        answer = DROPEFFECT_NONE;
    }
    if (effect)
        *effect = answer;
    return S_OK;
}

HRESULT CaxDragTarget::DragLeave()
{
    // Cleared first so the reference goes even when the core's handler throws; the handler's
    // errors are ignored.
    m_dataObject = nullptr;
    try {
        if (m_core)
            m_core->DragLeave(m_window);
    } catch (...) {
    }
    return S_OK;
}

HRESULT CaxDragTarget::Drop(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect)
{
    // The kept data object is no longer needed, because Drop gets the data from OLE again.
    m_dataObject = nullptr;
    DWORD answer = DROPEFFECT_NONE;
    try {
        if (!data || !effect || !m_core)
            throw CCmCodeException(E_POINTER);
        answer = m_core->Drop(m_window, data, keyState, point.x, point.y, *effect);
    } catch (...) {
        answer = DROPEFFECT_NONE;
    }
    if (effect)
        *effect = answer;
    return S_OK;
}

// ---- the core's side ----

DWORD CaxUserInterfaceCore::DragDrop(const CCmString& text, bool rightButton, DWORD allowedEffects)
{
    return CmTracedCall(Tags(u"DragDrop"), [&] {
        CCmRef<CaxDragSource> source;
        try {
            // Each drag gets a new source, which holds a counted reference to this core.
            source = NewComObject<CaxDragSource>(CCmRef<CaxUserInterfaceCore>(this));
        } catch (const CCmException& e) {
            Trace(CM_TRACE_ERROR, u"DragDrop", u"Failed to create drag source object (hr=0x%08lx)", Code(e.GetCode()));
            throw;
        }
        // Returns the effect the drop target chose.
        return source->Run(text, rightButton, allowedEffects);
    });
}

LONG CaxUserInterfaceCore::FindDragTarget(HWND window) const
{
    // Linear search by window; the result is -1 when no target has it.
    for (ULONG i = 0; i < m_dragTargets.GetCount(); ++i)
        if (m_dragTargets.GetAt(static_cast<LONG>(i))->GetWindow() == window)
            return static_cast<LONG>(i);
    return -1;
}

void CaxUserInterfaceCore::RegisterDragTarget(HWND window)
{
    AxSwallow(kClass, u"RegisterDragTarget", [&] {
        CmTracedCall(Tags(u"RegisterDragTarget"), [&] {
            // A window can have only one target. A second registration is traced and rejected with
            // E_INVALIDARG, and AxSwallow keeps the error inside this method.
            if (FindDragTarget(window) >= 0) {
                Trace(CM_TRACE_ERROR, u"RegisterDragTarget", u"Drag target already registered");
                throw CCmCodeException(E_INVALIDARG);
            }
            CCmRef<CaxDragTarget> target;
            try {
                target = NewComObject<CaxDragTarget>(CCmRef<CaxUserInterfaceCore>(this));
            } catch (const CCmException& e) {
                Trace(CM_TRACE_ERROR, u"RegisterDragTarget", u"Failed to create drag target object (hr=0x%08lx)",
                      Code(e.GetCode()));
                throw;
            }
            try {
                target->SetWindow(window);
            } catch (...) {
                // Detach releases the target's core reference, which the unregistered target would
                // otherwise keep.
                target->Detach();
                throw;
            }
            // Only a target whose registration succeeded is listed.
            m_dragTargets.Append(target);
        });
    });
}

void CaxUserInterfaceCore::UnregisterDragTarget(HWND window)
{
    AxSwallow(kClass, u"UnregisterDragTarget", [&] {
        CmTracedCall(Tags(u"UnregisterDragTarget"), [&] {
            const LONG index = FindDragTarget(window);
            if (index < 0) {
                Trace(CM_TRACE_ERROR, u"UnregisterDragTarget", u"Drag target not registered");
                throw CCmCodeException(E_INVALIDARG);
            }
            // The local reference keeps the target alive after it leaves the list, so Detach runs
            // on a live object.
            CCmRef<CaxDragTarget> target = m_dragTargets.GetAt(index);
            m_dragTargets.RemoveAt(static_cast<ULONG>(index));
            target->Detach();
        });
    });
}

void CaxUserInterfaceCore::RevokeDragTargets()
{
    // The list is copied and emptied before any Detach, so it is already empty when a Detach
    // fails. Each Detach is swallowed on its own, so one failure does not stop the rest.
    CCmArray<CCmRef<CaxDragTarget>> targets = m_dragTargets;
    m_dragTargets.RemoveAll();
    for (ULONG i = 0; i < targets.GetCount(); ++i) {
        CCmRef<CaxDragTarget> target = targets.GetAt(static_cast<LONG>(i));
        AxSwallow(kClass, u"RevokeDragTargets", [&] { target->Detach(); });
    }
}

CCmString CaxUserInterfaceCore::ReadDroppedText(IDataObject* data)
{
    if (!data)
        throw CCmCodeException(E_FAIL);
    FORMATETC format = AxDragDropFormat();
    STGMEDIUM medium{};
    // Any result other than S_OK fails with E_FAIL, including other success codes.
    const HRESULT hr = data->GetData(&format, &medium);
    if (hr != S_OK)
        throw CCmCodeException(E_FAIL);
    // A medium of another type is released before failing.
    if (medium.tymed != TYMED_HGLOBAL) {
        ReleaseStgMedium(&medium);
        throw CCmCodeException(E_FAIL);
    }
    const auto* text = static_cast<const WCHAR*>(GlobalLock(medium.hGlobal));
    if (!text) {
        const HRESULT failure = CmLastErrorResult();
        ReleaseStgMedium(&medium);
        // The lock failure is reported with its last-error code, after the medium has been
        // released.
        throw CCmCodeException(failure);
    }
    // The text ends at its zero or at the block's end, whichever comes first.
    const SIZE_T capacity = GlobalSize(medium.hGlobal) / sizeof(WCHAR);
    ULONG length = 0;
    while (length < capacity && text[length] != 0)
        ++length;
    // The text is copied into the result before the block is unlocked and released.
    CCmString result(text, length);
    GlobalUnlock(medium.hGlobal);
    ReleaseStgMedium(&medium);
    return result;
}

DWORD CaxUserInterfaceCore::QueryDrop(HWND window, IDataObject* data, DWORD keyState, LONG x, LONG y, DWORD effect)
{
    const CCmString text = ReadDroppedText(data);
    // A hook answer of DROPEFFECT_NONE becomes an exception, so the callers' catch blocks restore
    // the window.
    const DWORD answer = DoQueryDrop(window, x, y, keyState, text, effect);
    if (answer == DROPEFFECT_NONE)
        throw CCmCodeException(E_FAIL);
    return answer;
}

DWORD CaxUserInterfaceCore::DragEnter(HWND window, IDataObject* data, DWORD keyState, LONG x, LONG y, DWORD effect)
{
    try {
        // DoDragEnter runs before the first query so the hook can record the state to restore; any
        // failure restores that state at once.
        DoDragEnter(window);
        return QueryDrop(window, data, keyState, x, y, effect);
    } catch (...) {
        DoDragRestore(window);
        throw;
    }
}

DWORD CaxUserInterfaceCore::DragOver(HWND window, IDataObject* data, DWORD keyState, LONG x, LONG y, DWORD effect)
{
    try {
        // Each move asks the hook again. A refusal restores the window, and the target then
        // reports no effect.
        return QueryDrop(window, data, keyState, x, y, effect);
    } catch (...) {
        DoDragRestore(window);
        throw;
    }
}

void CaxUserInterfaceCore::DragLeave(HWND window)
{
    // The window's state is restored before the drag is ended.
    DoDragRestore(window);
    DoDragEnd(window);
}

DWORD CaxUserInterfaceCore::Drop(HWND window, IDataObject* data, DWORD keyState, LONG x, LONG y, DWORD effect)
{
    try {
        // The text is read and checked again, because the drop point or effect may differ from the
        // last DragOver.
        const CCmString text = ReadDroppedText(data);
        const DWORD answer = DoQueryDrop(window, x, y, keyState, text, effect);
        if (answer == DROPEFFECT_NONE)
            throw CCmCodeException(E_FAIL);
        DoDrop(window, x, y, keyState, text);
        // DoDragEnd runs on both paths; on failure it follows DoDragRestore.
        DoDragEnd(window);
        return answer;
    } catch (...) {
        DoDragRestore(window);
        DoDragEnd(window);
        throw;
    }
}
