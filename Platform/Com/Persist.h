// Persistence interfaces: an object that saves its state to a stream and
// loads it again (IPersistStreamInit), as a frame application keeps its
// objects in its project.
#pragma once

#include "Platform/Com/ComBase.h"
#include "Platform/Com/Stream.h"

struct IPersist : IUnknown {
    PB_COM_INTERFACE(IPersist, IUnknown, 0x0000010C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
    virtual HRESULT GetClassID(CLSID* clsid) = 0;
};
inline constexpr const IID& IID_IPersist = IPersist::Iid;

struct IPersistStreamInit : IPersist {
    PB_COM_INTERFACE(IPersistStreamInit, IPersist, 0x7FD52380, 0x4E07, 0x101B, 0xAE, 0x2D, 0x08, 0x00, 0x2B, 0x2E, 0xC7, 0x13)
    // S_OK when changed since the last save, else S_FALSE.
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT Load(IStream* stream) = 0;
    virtual HRESULT Save(IStream* stream, BOOL clearDirty) = 0;
    virtual HRESULT GetSizeMax(ULARGE_INTEGER* size) = 0;
    virtual HRESULT InitNew() = 0;
};
inline constexpr const IID& IID_IPersistStreamInit = IPersistStreamInit::Iid;

// Listed by type libraries; objects here need only its identity.
struct IPersistPropertyBag : IPersist {
    PB_COM_INTERFACE(IPersistPropertyBag, IPersist, 0x37D84F60, 0x42CB, 0x11CE, 0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51)
};
inline constexpr const IID& IID_IPersistPropertyBag = IPersistPropertyBag::Iid;
