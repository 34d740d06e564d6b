#include "Quamber/Framework/CmGuid.h"

#include "Platform/Com/ComBase.h"
#include "Quamber/Framework/CmBstr.h"

CCmGuid::CCmGuid(bool create) : m_guid()
{
    if (create) {
        const HRESULT hr = CoCreateGuid(&m_guid);
        if (FAILED(hr))
            throw CCmCodeException(hr);
    }
}

CCmGuid::CCmGuid(LPCWSTR text) : m_guid()
{
    Parse(CCmString(text));
}

CCmGuid::CCmGuid(const CCmString& text) : m_guid()
{
    Parse(text);
}

CCmGuid::CCmGuid(const CCmBstr& text) : m_guid()
{
    Parse(CCmString(text));
}

void CCmGuid::Parse(const CCmString& text)
{
    CCmString braced = text;
    if (braced.IsEmpty() || braced.GetAt(0) != u'{')
        braced = braced.Concat(u'{', 1, false).Concat(u'}', 1, true);
    GUID parsed{};
    const HRESULT hr = CLSIDFromString(braced.c_str(), &parsed);
    if (FAILED(hr))
        throw CCmCodeException(hr);
    m_guid = parsed;
}

CCmString CCmGuid::ToString(bool braces) const
{
    WCHAR text[plat::kGuidTextLength + 1] = {};
    if (StringFromGUID2(m_guid, text, static_cast<int>(plat::kGuidTextLength + 1)) == 0)
        throw CCmCodeException(E_UNEXPECTED);
    if (braces)
        return CCmString(text);
    return CCmString(text + 1, static_cast<ULONG>(plat::kGuidTextLength - 2));
}
