// OLE drag and drop: data objects on global memory, the drag loop with its
// drop source, and drop targets registered per window.
//
// Data travels under registered clipboard formats (Platform/Win32's
// RegisterClipboardFormatW); between windows of the layer a format is the
// private MIME type ClipboardFormatMimeType gives. The drag loop asks the
// source after every change of the pointer or the keys whether to go on,
// and tells the target under the pointer (the window or its nearest
// ancestor with a registered target) Enter, Over, Leave and Drop. Tests
// script the pointer and keys (testing/UiDriver.h, DragScript).
#pragma once

#include "Platform/Com/ComBase.h"
#include "Platform/Com/GlobalMemory.h"
#include "Platform/Ui/WinUser.h"

#include <string>

using CLIPFORMAT = WORD;

inline constexpr DWORD DVASPECT_CONTENT = 1;
inline constexpr DWORD DVASPECT_THUMBNAIL = 2;
inline constexpr DWORD DVASPECT_ICON = 4;
inline constexpr DWORD TYMED_NULL = 0;
inline constexpr DWORD TYMED_HGLOBAL = 1;
inline constexpr DWORD TYMED_FILE = 2;
inline constexpr DWORD TYMED_ISTREAM = 4;
inline constexpr DWORD DATADIR_GET = 1;
inline constexpr DWORD DATADIR_SET = 2;

inline constexpr DWORD DROPEFFECT_NONE = 0;
inline constexpr DWORD DROPEFFECT_COPY = 1;
inline constexpr DWORD DROPEFFECT_MOVE = 2;
inline constexpr DWORD DROPEFFECT_LINK = 4;


inline constexpr HRESULT DV_E_FORMATETC = HResult(0x80040064);
inline constexpr HRESULT DV_E_LINDEX = HResult(0x80040068);
inline constexpr HRESULT DV_E_TYMED = HResult(0x80040069);
inline constexpr HRESULT DV_E_DVASPECT = HResult(0x8004006B);
inline constexpr HRESULT DATA_S_SAMEFORMATETC = HResult(0x00040130);
inline constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = HResult(0x80040003);
inline constexpr HRESULT DRAGDROP_S_DROP = HResult(0x00040100);
inline constexpr HRESULT DRAGDROP_S_CANCEL = HResult(0x00040101);
inline constexpr HRESULT DRAGDROP_S_USEDEFAULTCURSORS = HResult(0x00040102);
inline constexpr HRESULT DRAGDROP_E_NOTREGISTERED = HResult(0x80040100);
inline constexpr HRESULT DRAGDROP_E_ALREADYREGISTERED = HResult(0x80040101);
inline constexpr HRESULT DRAGDROP_E_INVALIDHWND = HResult(0x80040102);

struct DVTARGETDEVICE;
struct IAdviseSink;
struct IEnumSTATDATA;

struct FORMATETC {
    CLIPFORMAT cfFormat;
    DVTARGETDEVICE* ptd;
    DWORD dwAspect;
    LONG lindex;
    DWORD tymed;
};

struct STGMEDIUM {
    DWORD tymed;
    HGLOBAL hGlobal;
    IUnknown* pUnkForRelease;
};

struct IEnumFORMATETC : IUnknown {
    PB_COM_INTERFACE(IEnumFORMATETC, IUnknown, 0x00000103, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x46)
    virtual HRESULT Next(ULONG count, FORMATETC* formats, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumFORMATETC** clone) = 0;
};

struct IDataObject : IUnknown {
    PB_COM_INTERFACE(IDataObject, IUnknown, 0x0000010E, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x46)
    virtual HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) = 0;
    virtual HRESULT QueryGetData(FORMATETC* format) = 0;
    virtual HRESULT GetCanonicalFormatEtc(FORMATETC* format, FORMATETC* canonical) = 0;
    virtual HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) = 0;
    virtual HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** enumerator) = 0;
    virtual HRESULT DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) = 0;
    virtual HRESULT DUnadvise(DWORD connection) = 0;
    virtual HRESULT EnumDAdvise(IEnumSTATDATA** enumerator) = 0;
};

struct IDropSource : IUnknown {
    PB_COM_INTERFACE(IDropSource, IUnknown, 0x00000121, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x46)
    virtual HRESULT QueryContinueDrag(BOOL escapePressed, DWORD keyState) = 0;
    virtual HRESULT GiveFeedback(DWORD effect) = 0;
};

struct POINTL {
    LONG x;
    LONG y;
};

struct IDropTarget : IUnknown {
    PB_COM_INTERFACE(IDropTarget, IUnknown, 0x00000122, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x46)
    virtual HRESULT DragEnter(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) = 0;
    virtual HRESULT DragOver(DWORD keyState, POINTL point, DWORD* effect) = 0;
    virtual HRESULT DragLeave() = 0;
    virtual HRESULT Drop(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) = 0;
};

// The window's drop target (held with a reference until revoked or until
// the window is destroyed). DRAGDROP_E_ALREADYREGISTERED for a second one,
// DRAGDROP_E_INVALIDHWND for no window, E_INVALIDARG for no target.
HRESULT RegisterDragDrop(HWND window, IDropTarget* target);
HRESULT RevokeDragDrop(HWND window);
// The drag loop; DRAGDROP_S_DROP or DRAGDROP_S_CANCEL (effect NONE) or the
// source's failure. Runs on the GUI thread.
HRESULT DoDragDrop(IDataObject* data, IDropSource* source, DWORD allowedEffects, DWORD* effect);
// Frees the medium's global memory unless a release object owns it.
void ReleaseStgMedium(STGMEDIUM* medium);

namespace plat::ui {
// The private MIME type of a registered clipboard format
// ("application/x-clipformat-" and the name in lower case); empty for a
// format that was never registered.
std::string ClipboardFormatMimeType(UINT format);
} // namespace plat::ui
