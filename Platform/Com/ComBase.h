// The COM object model of this machine: IUnknown, interface ids, the way
// every COM interface of the project is declared, task memory, GUID creation
// and the (apartment-free) initialisation calls.
//
// Declaring an interface. An interface is a struct that derives from exactly
// one interface (IUnknown at the root), declares only pure virtual functions
// in the order of its published vtable, and names its id and its base with
// PB_COM_INTERFACE. Virtual functions of a struct occupy vtable slots in
// declaration order after those of its base, so the slot order is fixed by
// the declaration; interfaces never get data members or a virtual destructor
// (that would add slots). Example:
//
//     struct ISequentialStream : IUnknown {
//         PB_COM_INTERFACE(ISequentialStream, IUnknown,
//                          0x0c733a30, 0x2a1c, 0x11ce, 0xad, 0xe5, 0x00, 0xaa, 0x00, 0x44, 0x77, 0x3a)
//         virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
//         virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
//     };
//     inline constexpr const IID& IID_ISequentialStream = ISequentialStream::Iid;
//
// Objects implement interfaces with plat::com::ComObject (ComObject.h), whose
// QueryInterface answers every interface listed and each one's bases.
// Class factories, registration, connection points and IDispatch's methods
// follow the same pattern and are added beside these headers.
#pragma once

#include "Platform/Base/Guid.h"
#include "Platform/Base/Status.h"
#include "Platform/Base/WinTypes.h"

#include <type_traits>

// ---- basic types ----
using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using SCODE = LONG;
// GUID, IID, CLSID, REFIID, IsEqualGUID, StringFromGUID2, CLSIDFromString and
// IIDFromString come from Platform/Base/Guid.h.

// ---- results the COM layer adds ----
inline constexpr HRESULT STG_E_INSUFFICIENTMEMORY = HResult(0x80030008);
inline constexpr HRESULT STG_E_INVALIDPARAMETER = HResult(0x80030057);
inline constexpr HRESULT STG_E_INVALIDFLAG = HResult(0x800300FF);
inline constexpr HRESULT RPC_E_CHANGED_MODE = HResult(0x80010106);
inline constexpr HRESULT TYPE_E_OUTOFBOUNDS = HResult(0x80028CA1);

// Declares an interface's id and base inside its struct (see above).
#define PB_COM_INTERFACE(Name, Base, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7)            \
    static constexpr IID Iid = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};             \
    using BaseInterface = Base;

// ---- IUnknown ----
struct IUnknown {
    static constexpr IID Iid = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    using BaseInterface = void;

    // S_OK and an added reference in *ppv, or E_NOINTERFACE and null.
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    // Both return the new count (for information only).
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};
inline constexpr const IID& IID_IUnknown = IUnknown::Iid;

// ---- IDispatch ----
using DISPID = LONG;
struct ITypeInfo;   // no type information exists on this machine
struct VARIANT;
struct DISPPARAMS {
    VARIANT* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};
struct EXCEPINFO;

// The dispatch part of dual interfaces. Nothing on this machine calls
// through Invoke: the project's callers use the interfaces' own vtable slots
// (which follow these four), and there is no type information. So the four
// methods have bodies that give E_NOTIMPL, and every dual interface inherits
// them; a class overrides them only if it wants to answer late binding.
struct IDispatch : IUnknown {
    PB_COM_INTERFACE(IDispatch, IUnknown, 0x00020400, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
    virtual HRESULT GetTypeInfoCount(UINT* count)
    {
        if (count)
            *count = 0;
        return count ? S_OK : E_POINTER;
    }
    virtual HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info)
    {
        if (info)
            *info = nullptr;
        return E_NOTIMPL;
    }
    virtual HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }
    virtual HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) { return E_NOTIMPL; }
};
inline constexpr const IID& IID_IDispatch = IDispatch::Iid;

namespace plat::com {

// The id of an interface type (Windows' __uuidof).
template <class I>
constexpr const IID& IidOf()
{
    return I::Iid;
}

// True when `iid` is the id of I or of one of I's bases.
template <class I>
constexpr bool InterfaceChainHas(REFIID iid)
{
    if (iid == I::Iid)
        return true;
    if constexpr (std::is_same_v<typename I::BaseInterface, void>)
        return false;
    else
        return InterfaceChainHas<typename I::BaseInterface>(iid);
}

} // namespace plat::com

// QueryInterface(IID_PPV_ARGS(&p)) with p an I*.
#define IID_PPV_ARGS(pp)                                                                   \
    ::plat::com::IidOf<std::remove_pointer_t<std::remove_pointer_t<decltype(pp)>>>(),      \
        reinterpret_cast<void**>(pp)

// ---- task memory ----
// malloc-like; null when exhausted (fault point Allocation).
void* CoTaskMemAlloc(SIZE_T size);
// Null is allowed. A failed reallocation leaves the block unchanged.
void* CoTaskMemRealloc(void* block, SIZE_T size);
void CoTaskMemFree(void* block);

// ---- initialisation and apartments ----
// Each thread keeps the apartment it entered: the first CoInitializeEx of a
// thread gives S_OK and fixes the model, further calls with the same model
// S_FALSE, a call asking for the other model RPC_E_CHANGED_MODE (and needs
// no CoUninitialize). The last CoUninitialize leaves the apartment.
// There is no marshalling: every object is reached directly from any thread,
// so the apartment only tells which kind of thread runs (the DTM's event
// thread is in the multithreaded apartment), never how a call travels.
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
HRESULT CoInitialize(void* reserved);
void CoUninitialize();

enum APTTYPE : int32_t { APTTYPE_CURRENT = -1, APTTYPE_STA = 0, APTTYPE_MTA = 1, APTTYPE_NA = 2, APTTYPE_MAINSTA = 3 };
enum APTTYPEQUALIFIER : int32_t { APTTYPEQUALIFIER_NONE = 0 };
// The calling thread's apartment; CO_E_NOTINITIALIZED outside one.
HRESULT CoGetApartmentType(APTTYPE* type, APTTYPEQUALIFIER* qualifier);

// ---- GUIDs ----
// A random version-4 GUID from the OS random source. E_INVALIDARG for null;
// fault point CreateGuid.
HRESULT CoCreateGuid(GUID* guid);
