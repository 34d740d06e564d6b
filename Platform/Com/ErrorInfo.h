// COM error information: an error object describing the last failure, kept
// per thread. CreateErrorInfo makes one to fill in; SetErrorInfo makes it the
// calling thread's; GetErrorInfo hands it over and clears the thread's slot.
#pragma once

#include "Platform/Com/ComBase.h"
#include "Platform/Com/OleAuto.h"

struct IErrorInfo : IUnknown {
    PB_COM_INTERFACE(IErrorInfo, IUnknown,
                     0x1CF2B120, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19)
    virtual HRESULT GetGUID(GUID* guid) = 0;
    // Each gives a new BSTR the caller frees; null when the text was never set.
    virtual HRESULT GetSource(BSTR* source) = 0;
    virtual HRESULT GetDescription(BSTR* description) = 0;
    virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;
};
inline constexpr const IID& IID_IErrorInfo = IErrorInfo::Iid;

struct ICreateErrorInfo : IUnknown {
    PB_COM_INTERFACE(ICreateErrorInfo, IUnknown,
                     0x22F03340, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19)
    virtual HRESULT SetGUID(REFGUID guid) = 0;
    // Texts are copied; null sets the empty text.
    virtual HRESULT SetSource(LPOLESTR source) = 0;
    virtual HRESULT SetDescription(LPOLESTR description) = 0;
    virtual HRESULT SetHelpFile(LPOLESTR helpFile) = 0;
    virtual HRESULT SetHelpContext(DWORD helpContext) = 0;
};
inline constexpr const IID& IID_ICreateErrorInfo = ICreateErrorInfo::Iid;

struct ISupportErrorInfo : IUnknown {
    PB_COM_INTERFACE(ISupportErrorInfo, IUnknown,
                     0xDF0B3D60, 0x548F, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19)
    // S_OK when the object's methods of interface `iid` set error information.
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID iid) = 0;
};
inline constexpr const IID& IID_ISupportErrorInfo = ISupportErrorInfo::Iid;

// A new, empty error object (it also answers IErrorInfo). E_INVALIDARG for
// null, E_OUTOFMEMORY. Fault points: CreateErrorInfo, and on the object
// ErrorInfoSetSource, ErrorInfoSetGuid, ErrorInfoSetDescription and
// ErrorInfoQueryInterface (QueryInterface for IErrorInfo).
HRESULT CreateErrorInfo(ICreateErrorInfo** info);
// Makes `info` (null: none) the calling thread's error object, taking a
// reference and releasing the previous one. reserved must be 0
// (E_INVALIDARG). Fault point SetErrorInfo.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
// Hands the thread's error object to the caller (S_OK; the caller releases
// it) and clears the thread's slot, or gives null and S_FALSE when there is
// none. E_INVALIDARG for a null pointer or reserved != 0. Fault point
// GetErrorInfo (the slot is kept).
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);
