#include "Platform/Com/ClassObjects.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/WideString.h"
#include "Platform/Win32/Modules.h"
#include "Platform/Win32/Registry.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace {

// The default value of HKEY_CLASSES_ROOT\<path>, when it is a text.
std::optional<std::u16string> ClassesRootText(const std::u16string& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0;
    DWORD size = 0;
    std::optional<std::u16string> text;
    if (RegQueryValueExW(key, u"", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ) {
        std::u16string value(size / sizeof(WCHAR), u'\0');
        if (RegQueryValueExW(key, u"", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) ==
            ERROR_SUCCESS) {
            value.resize(std::min<size_t>(value.size(), size / sizeof(WCHAR)));
            value.resize(std::u16string_view(value.c_str()).size());   // up to the terminator
            text = value;
        }
    }
    RegCloseKey(key);
    return text;
}

std::u16string ClassKey(REFCLSID clsid) { return u"CLSID\\" + plat::GuidToString(clsid); }

// Servers loaded for activation, by file name without regard to case.
struct ServerTable {
    std::mutex lock;
    std::map<std::u16string, HMODULE> servers;
};
ServerTable& Servers()
{
    static auto* table = new ServerTable;
    return *table;
}

std::u16string FoldCase(std::u16string text)
{
    for (auto& c : text)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return text;
}

HRESULT LoadServer(const std::u16string& file, HMODULE* module)
{
    ServerTable& table = Servers();
    std::lock_guard<std::mutex> guard(table.lock);
    const std::u16string key = FoldCase(file);
    auto it = table.servers.find(key);
    if (it != table.servers.end()) {
        *module = it->second;
        return S_OK;
    }
    HMODULE loaded = LoadLibraryW(file.c_str());
    if (!loaded) {
        const DWORD error = GetLastError();
        return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    table.servers.emplace(key, loaded);
    *module = loaded;
    return S_OK;
}

// Class objects the program offers, by cookie.
struct OfferedClass {
    CLSID clsid;
    IUnknown* object;
};
struct OfferedTable {
    std::mutex lock;
    std::map<DWORD, OfferedClass> classes;
    DWORD nextCookie = 1;
};
OfferedTable& Offered()
{
    static auto* table = new OfferedTable;
    return *table;
}

// The offered class object of clsid with a reference, or null.
IUnknown* FindOffered(REFCLSID clsid)
{
    OfferedTable& table = Offered();
    std::lock_guard<std::mutex> guard(table.lock);
    for (const auto& [cookie, offered] : table.classes) {
        if (offered.clsid == clsid) {
            offered.object->AddRef();
            return offered.object;
        }
    }
    return nullptr;
}

} // namespace

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD, DWORD, DWORD* cookie)
{
    if (!classObject || !cookie)
        return E_INVALIDARG;
    OfferedTable& table = Offered();
    std::lock_guard<std::mutex> guard(table.lock);
    classObject->AddRef();
    *cookie = table.nextCookie++;
    table.classes.emplace(*cookie, OfferedClass{clsid, classObject});
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie)
{
    IUnknown* object = nullptr;
    {
        OfferedTable& table = Offered();
        std::lock_guard<std::mutex> guard(table.lock);
        auto it = table.classes.find(cookie);
        if (it == table.classes.end())
            return CO_E_OBJNOTREG;
        object = it->second.object;
        table.classes.erase(it);
    }
    object->Release();
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID iid, void** ppv)
{
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    if (serverInfo)
        return E_INVALIDARG;
    if (!(context & CLSCTX_INPROC_SERVER))
        return REGDB_E_CLASSNOTREG;
    if (IUnknown* offered = FindOffered(clsid)) {
        const HRESULT hr = offered->QueryInterface(iid, ppv);
        offered->Release();
        return hr;
    }
    const auto file = ClassesRootText(ClassKey(clsid) + u"\\InprocServer32");
    if (!file || file->empty())
        return REGDB_E_CLASSNOTREG;
    HMODULE module = nullptr;
    const HRESULT loaded = LoadServer(*file, &module);
    if (FAILED(loaded))
        return loaded;
    auto getClassObject = plat::win32::ProcAs<DllGetClassObjectFunction>(GetProcAddress(module, "DllGetClassObject"));
    if (!getClassObject)
        return CO_E_ERRORINDLL;
    return getClassObject(clsid, iid, ppv);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** ppv)
{
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    if (outer && iid != IID_IUnknown)
        return E_INVALIDARG;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    hr = factory->CreateInstance(outer, iid, ppv);
    factory->Release();
    return hr;
}

void CoFreeUnusedLibraries()
{
    ServerTable& table = Servers();
    std::lock_guard<std::mutex> guard(table.lock);
    for (auto it = table.servers.begin(); it != table.servers.end();) {
        auto canUnload = plat::win32::ProcAs<DllCanUnloadNowFunction>(GetProcAddress(it->second, "DllCanUnloadNow"));
        if (canUnload && canUnload() == S_OK) {
            FreeLibrary(it->second);
            it = table.servers.erase(it);
        } else {
            ++it;
        }
    }
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId)
{
    if (!progId)
        return E_INVALIDARG;
    *progId = nullptr;
    const auto text = ClassesRootText(ClassKey(clsid) + u"\\ProgID");
    if (!text || text->empty())
        return REGDB_E_CLASSNOTREG;
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((text->size() + 1) * sizeof(OLECHAR)));
    if (!copy)
        return E_OUTOFMEMORY;
    std::memcpy(copy, text->c_str(), (text->size() + 1) * sizeof(OLECHAR));
    *progId = copy;
    return S_OK;
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid)
{
    if (!progId || !clsid)
        return E_INVALIDARG;
    const auto text = ClassesRootText(std::u16string(progId) + u"\\CLSID");
    if (!text)
        return CO_E_CLASSSTRING;
    CLSID parsed{};
    if (FAILED(plat::GuidFromString(*text, parsed)))
        return CO_E_CLASSSTRING;
    *clsid = parsed;
    return S_OK;
}
