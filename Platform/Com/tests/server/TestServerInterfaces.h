// The interfaces and class ids of the test server, shared by the server and
// the program that loads it.
#pragma once

#include "Platform/Com/ComBase.h"

struct IThing : IDispatch {
    PB_COM_INTERFACE(IThing, IDispatch, 0x5E1A0001, 0x1111, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01)
    virtual HRESULT get_Value(LONG* value) = 0;
    virtual HRESULT put_Value(LONG value) = 0;
    // Tells every advised IThingEvents sink the value.
    virtual HRESULT Fire() = 0;
};

struct IThingEvents : IDispatch {
    PB_COM_INTERFACE(IThingEvents, IDispatch, 0x5E1A0002, 0x1111, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02)
    virtual HRESULT OnValue(LONG value) = 0;
};

struct IOther : IUnknown {
    PB_COM_INTERFACE(IOther, IUnknown, 0x5E1A0003, 0x1111, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03)
    virtual LONG Twice(LONG value) = 0;
};

// An interface neither class answers.
struct INever : IUnknown {
    PB_COM_INTERFACE(INever, IUnknown, 0x5E1A0004, 0x1111, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04)
};

inline constexpr CLSID CLSID_TestThing = {0x5E1A1001, 0x1111, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x11}};
inline constexpr CLSID CLSID_TestWidget = {0x5E1A1002, 0x1111, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x12}};
inline constexpr GUID LIBID_TestServer = {0x5E1A2001, 0x1111, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x21}};
