// Registration of a server's type library. No type-library file or type
// information exists on this machine, so registering writes only the keys
// Windows' RegisterTypeLib writes, from a description of the library:
//
//   HKCR\TypeLib\{libid}\<major>.<minor>          = name (version in hex)
//                         ...\0\win32             = the server's file
//                         ...\FLAGS               = "0"
//                         ...\HELPDIR             = the server's folder
//   HKCR\Interface\{iid}                          = interface name
//                         ...\ProxyStubClsid32    = the Automation marshaller's class id
//                         ...\TypeLib             = {libid}, value Version
//
// Unregistering removes the version key and the interface keys; the
// library's key goes when no other version is left in it.
#pragma once

#include "Platform/Com/ComBase.h"

#include <string>
#include <vector>

namespace plat::com {

struct TypeLibInterface {
    IID iid;
    std::u16string name;
};

struct TypeLibDescription {
    GUID libid;
    WORD major = 1;
    WORD minor = 0;
    std::u16string name;
    std::vector<TypeLibInterface> interfaces;
};

// The class id Windows names for interfaces marshalled by their type library.
inline constexpr CLSID CLSID_PSOAInterface = {0x00020424, 0x0000, 0x0000,
                                              {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Results as RunRegistrationScript gives them.
HRESULT RegisterTypeLibrary(const TypeLibDescription& library, LPCWSTR serverFile);
HRESULT UnregisterTypeLibrary(const TypeLibDescription& library);

} // namespace plat::com
