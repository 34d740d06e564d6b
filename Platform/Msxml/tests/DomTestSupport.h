// Helpers for the XML layer's tests: BSTR and VARIANT shorthands, loading
// texts, and files written below the test's system root.
#pragma once

#include "Platform/Base/SystemRoot.h"
#include "Platform/Base/WideString.h"
#include "Platform/Com/ComObject.h"
#include "Platform/Msxml/MsXml.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace xmltest {

using plat::com::ComPtr;

// A BSTR that frees itself.
class Text {
public:
    // Allocates with an explicit length, so an empty view, or one holding NUL characters, becomes
    // a BSTR of exactly that length. Copies are deleted because two copies would free one BSTR
    // twice.
    Text(std::u16string_view text) : bstr_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~Text() { SysFreeString(bstr_); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    // Lets a temporary Text go straight into a BSTR parameter. It is freed at the end of the
    // caller's full expression, so the callee must not keep the pointer.
    operator BSTR() const { return bstr_; }

private:
    BSTR bstr_;
};

// Takes a BSTR out-parameter's result and frees it.
inline std::u16string Take(BSTR text)
{
    // A null BSTR stands for the empty string: SysStringLen gives 0 for it and SysFreeString
    // ignores it. The length, not a NUL, bounds the copy.
    std::u16string result(text ? text : u"", SysStringLen(text));
    SysFreeString(text);
    return result;
}

inline std::string Narrow(std::u16string_view text) { return plat::Utf16ToUtf8(text); }

class Variant {
public:
    Variant() { VariantInit(&value_); }
    explicit Variant(std::u16string_view text) : Variant()
    {
        value_.vt = VT_BSTR;
        value_.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    }
    explicit Variant(IUnknown* object) : Variant()
    {
        value_.vt = VT_UNKNOWN;
        // VariantClear releases punkVal of a VT_UNKNOWN, so this extra reference leaves the
        // caller's own one intact.
        value_.punkVal = object;
        if (object)
            object->AddRef();
    }
    static Variant Long(LONG value)
    {
        Variant v;
        v.value_.vt = VT_I4;
        v.value_.lVal = value;
        return v;
    }
    static Variant Double(double value)
    {
        Variant v;
        v.value_.vt = VT_R8;
        v.value_.dblVal = value;
        return v;
    }
    ~Variant() { VariantClear(&value_); }
    // Takes the VARIANT bit for bit and resets the source to VT_EMPTY, so only this object clears
    // it.
    Variant(Variant&& other) noexcept : value_(other.value_) { VariantInit(&other.value_); }
    Variant(const Variant&) = delete;
    operator const VARIANT&() const { return value_; }
    VARIANT* Out()
    {
        // Clears the old value first, so a getter writing here does not leak what was held.
        VariantClear(&value_);
        return &value_;
    }
    const VARIANT& Get() const { return value_; }

private:
    VARIANT value_;
};

inline ComPtr<IXMLDOMDocument2> NewDocument()
{
    ComPtr<IXMLDOMDocument2> document;
    EXPECT_EQ(S_OK, plat::msxml::CreateDocument(document.ReleaseAndGetAddressOf()));
    return document;
}

// Loads text; returns what loadXML returned.
inline HRESULT LoadText(IXMLDOMDocument2* document, std::u16string_view text)
{
    VARIANT_BOOL ok = VARIANT_FALSE;
    const HRESULT hr = document->loadXML(Text(text), &ok);
    // loadXML must agree with itself: S_OK exactly when ok is VARIANT_TRUE.
    EXPECT_EQ(hr == S_OK, ok == VARIANT_TRUE);
    return hr;
}

inline ComPtr<IXMLDOMElement> Root(IXMLDOMDocument2* document)
{
    ComPtr<IXMLDOMElement> root;
    // The HRESULT is ignored, so a document without an element yields an empty pointer.
    document->get_documentElement(root.ReleaseAndGetAddressOf());
    return root;
}

inline std::u16string XmlOf(IXMLDOMNode* node)
{
    BSTR xml = nullptr;
    EXPECT_EQ(S_OK, node->get_xml(&xml));
    return Take(xml);
}

inline LONG SelectCount(IXMLDOMNode* node, std::u16string_view xpath)
{
    ComPtr<IXMLDOMNodeList> list;
    if (FAILED(node->selectNodes(Text(xpath), list.ReleaseAndGetAddressOf())))
        return -1;
    // -1 marks a failed selection or an unset length, kept apart from a real count of 0.
    LONG length = -1;
    list->get_length(&length);
    return length;
}

struct ParseReport {
    LONG code = 0;
    std::u16string reason;
    std::u16string source;
    LONG line = 0;
    LONG position = 0;
};

inline ParseReport ReportOf(IXMLDOMDocument2* document)
{
    ComPtr<IXMLDOMParseError> error;
    EXPECT_EQ(S_OK, document->get_parseError(error.ReleaseAndGetAddressOf()));
    ParseReport report;
    BSTR text = nullptr;
    error->get_errorCode(&report.code);
    error->get_reason(&text);
    report.reason = Take(text);
    error->get_srcText(&text);
    report.source = Take(text);
    error->get_line(&report.line);
    error->get_linepos(&report.position);
    return report;
}

// Writes a file below the system root; returns its Windows path.
inline std::u16string WriteRootFile(const std::string& relative, const std::string& content)
{
    const std::filesystem::path path = plat::SystemRoot() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    std::string windows = "C:\\" + relative;
    for (char& c : windows) {
        if (c == '/')
            c = '\\';
    }
    return plat::Utf8ToUtf16(windows);
}

} // namespace xmltest
