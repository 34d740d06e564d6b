#include "Platform/Com/TypeLibRegistration.h"

#include "Platform/Base/WideString.h"
#include "Platform/Com/Registrar.h"

#include <cstdio>

namespace plat::com {
namespace {

std::u16string HexVersion(const TypeLibDescription& library)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%x.%x", library.major, library.minor);
    return Utf8ToUtf16(text);
}

std::u16string FolderOf(std::u16string file)
{
    const size_t separator = file.find_last_of(u"\\/");
    return separator == std::u16string::npos ? std::u16string() : file.substr(0, separator + 1);
}

// The keys as a registration script; every name and value comes in as a
// replacement, so none of them is read as script.
std::u16string Script(const TypeLibDescription& library, std::vector<RegistrarReplacement>& replacements)
{
    replacements.push_back({u"LIBID", GuidToString(library.libid)});
    replacements.push_back({u"VERSION", HexVersion(library)});
    replacements.push_back({u"LIBNAME", library.name});
    replacements.push_back({u"PSOA", GuidToString(CLSID_PSOAInterface)});
    std::u16string script = u"HKCR\n{\n"
                            u" NoRemove TypeLib\n {\n"
                            u"  '%LIBID%'\n  {\n"
                            u"   '%VERSION%' = s '%LIBNAME%'\n   {\n"
                            u"    '0'\n    {\n     win32 = s '%MODULE%'\n    }\n"
                            u"    FLAGS = s '0'\n"
                            u"    HELPDIR = s '%HELPDIR%'\n"
                            u"   }\n  }\n }\n"
                            u" NoRemove Interface\n {\n";
    for (size_t i = 0; i < library.interfaces.size(); ++i) {
        const std::u16string n = Utf8ToUtf16(std::to_string(i));
        replacements.push_back({u"IID" + n, GuidToString(library.interfaces[i].iid)});
        replacements.push_back({u"IFNAME" + n, library.interfaces[i].name});
        script += u"  ForceRemove '%IID" + n + u"%' = s '%IFNAME" + n + u"%'\n  {\n"
                  u"   ProxyStubClsid32 = s '%PSOA%'\n"
                  u"   TypeLib = s '%LIBID%'\n   {\n    val Version = s '%VERSION%'\n   }\n  }\n";
    }
    script += u" }\n}\n";
    return script;
}

} // namespace

HRESULT RegisterTypeLibrary(const TypeLibDescription& library, LPCWSTR serverFile)
{
    if (!serverFile)
        return E_INVALIDARG;
    std::vector<RegistrarReplacement> replacements{{u"MODULE", serverFile}, {u"HELPDIR", FolderOf(serverFile)}};
    const std::u16string script = Script(library, replacements);
    return RunRegistrationScript(script, replacements, true);
}

HRESULT UnregisterTypeLibrary(const TypeLibDescription& library)
{
    std::vector<RegistrarReplacement> replacements{{u"MODULE", u""}, {u"HELPDIR", u""}};
    const std::u16string script = Script(library, replacements);
    return RunRegistrationScript(script, replacements, false);
}

} // namespace plat::com
