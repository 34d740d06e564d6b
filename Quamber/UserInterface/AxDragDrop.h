// Drag and drop of station addresses between the DTM's controls: the
// dragged text as a data object with its one format, the drag loop's
// source, and one drop target per drop window of a control. The format is
// the DTM's registered drag-and-drop format (GetDragDropClipboardFormat).
#pragma once

#include "Platform/Com/ComObject.h"
#include "Platform/Ui/Ole.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmString.h"

class CaxUserInterfaceCore;

// The one format record of the DTM's drag and drop.
FORMATETC AxDragDropFormat();

class CaxDataObject final : public plat::com::ComObject<IDataObject> {
public:
    explicit CaxDataObject(const CCmString& text) : m_text(text) {}

    HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override;
    HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) override;
    HRESULT QueryGetData(FORMATETC* format) override;
    HRESULT GetCanonicalFormatEtc(FORMATETC* format, FORMATETC* canonical) override;
    HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) override;
    HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** enumerator) override;
    HRESULT DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) override;
    HRESULT DUnadvise(DWORD connection) override;
    HRESULT EnumDAdvise(IEnumSTATDATA** enumerator) override;

private:
    const CCmString m_text;
};

class CaxEnumFormat final : public plat::com::ComObject<IEnumFORMATETC> {
public:
    explicit CaxEnumFormat(ULONG position = 0) : m_position(position) {}

    HRESULT Next(ULONG count, FORMATETC* formats, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumFORMATETC** clone) override;

private:
    const FORMATETC m_format = AxDragDropFormat();
    ULONG m_position;
};

class CaxDragSource final : public plat::com::ComObject<IDropSource> {
public:
    explicit CaxDragSource(const CCmRef<CaxUserInterfaceCore>& core);
    ~CaxDragSource() override;

    HRESULT QueryContinueDrag(BOOL escapePressed, DWORD keyState) override;
    HRESULT GiveFeedback(DWORD effect) override;

    // Runs the drag loop with `text`; the effect the target chose.
    DWORD Run(const CCmString& text, bool rightButton, DWORD allowedEffects);
    bool InDrag() const { return m_inDrag; }

private:
    CCmRef<CaxUserInterfaceCore> m_core;
    CCmComPtr<IDataObject> m_dataObject;
    BYTE m_rightButton = 0;
    BYTE m_inDrag = 0;
};

class CaxDragTarget final : public plat::com::ComObject<IDropTarget> {
public:
    explicit CaxDragTarget(const CCmRef<CaxUserInterfaceCore>& core);
    ~CaxDragTarget() override;

    // Registers this target for `window` (revoking the one before); null
    // only revokes.
    void SetWindow(HWND window);
    HWND GetWindow() const { return m_window; }
    // Revokes the window and lets go of the core (breaks the reference
    // cycle between the core's list and its targets).
    void Detach();

    HRESULT DragEnter(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) override;
    HRESULT DragOver(DWORD keyState, POINTL point, DWORD* effect) override;
    HRESULT DragLeave() override;
    HRESULT Drop(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) override;

private:
    CCmRef<CaxUserInterfaceCore> m_core;
    HWND m_window = nullptr;
    CCmComPtr<IDataObject> m_dataObject;
};
