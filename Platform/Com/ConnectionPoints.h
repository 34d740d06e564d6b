// Connection points: how an object offers outgoing interfaces to which
// clients connect sinks (Advise) and from which they disconnect them
// (Unadvise, by the cookie Advise gave). Declarations only; the ATL-shaped
// implementations are in AtlConnectionPoints.h.
#pragma once

#include "Platform/Com/ComBase.h"

inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = HResult(0x80040202);
inline constexpr HRESULT CONNECT_E_OVERRIDDEN = HResult(0x80040203);

struct IConnectionPointContainer;

struct CONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
};

struct IEnumConnections : IUnknown {
    PB_COM_INTERFACE(IEnumConnections, IUnknown, 0xB196B287, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07)
    // Each CONNECTDATA handed out holds a reference to its sink.
    virtual HRESULT Next(ULONG count, CONNECTDATA* connections, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** clone) = 0;
};
inline constexpr const IID& IID_IEnumConnections = IEnumConnections::Iid;

struct IConnectionPoint : IUnknown {
    PB_COM_INTERFACE(IConnectionPoint, IUnknown, 0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07)
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
    // CONNECT_E_CANNOTCONNECT when the sink lacks the outgoing interface.
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    // CONNECT_E_NOCONNECTION for a cookie that names no connection.
    virtual HRESULT Unadvise(DWORD cookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** connections) = 0;
};
inline constexpr const IID& IID_IConnectionPoint = IConnectionPoint::Iid;

struct IEnumConnectionPoints : IUnknown {
    PB_COM_INTERFACE(IEnumConnectionPoints, IUnknown, 0xB196B285, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07)
    virtual HRESULT Next(ULONG count, IConnectionPoint** points, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** clone) = 0;
};
inline constexpr const IID& IID_IEnumConnectionPoints = IEnumConnectionPoints::Iid;

struct IConnectionPointContainer : IUnknown {
    PB_COM_INTERFACE(IConnectionPointContainer, IUnknown, 0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07)
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
    // CONNECT_E_NOCONNECTION for an interface the object does not offer.
    virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;
};
inline constexpr const IID& IID_IConnectionPointContainer = IConnectionPointContainer::Iid;
