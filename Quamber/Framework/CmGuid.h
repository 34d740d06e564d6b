// CCmGuid: a GUID as a plain 16-byte value, with the text forms the DTM
// exchanges (communication references, categories, class and interface ids).
#pragma once

#include "Platform/Base/Guid.h"
#include "Platform/Base/WinTypes.h"
#include "Quamber/Framework/CmString.h"

class CCmBstr;

class CCmGuid {
public:
    // The zero GUID.
    CCmGuid() noexcept : m_guid() {}
    // The zero GUID, or a new one from CoCreateGuid when create is set (its
    // failure is thrown).
    explicit CCmGuid(bool create);
    CCmGuid(const GUID& guid) noexcept : m_guid(guid) {}
    // Parsed with Parse; a null text counts as empty.
    explicit CCmGuid(LPCWSTR text);
    explicit CCmGuid(const CCmString& text);
    explicit CCmGuid(const CCmBstr& text);

    bool operator==(const CCmGuid& other) const noexcept { return m_guid == other.m_guid; }
    bool operator!=(const CCmGuid& other) const noexcept { return !(*this == other); }
    // The exclusive or of the four 32-bit words: the hash of GUID map keys.
    ULONG Hash() const noexcept { return plat::GuidHash(m_guid); }

    // Text with or without braces. Braces are added when the text is empty or
    // does not begin with "{"; CLSIDFromString's failure is thrown (the empty
    // text thus fails as "{}" does). On failure the value is left unchanged.
    void Parse(const CCmString& text);
    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, or the same
    // without the braces.
    CCmString ToString(bool braces) const;
    CCmString ToString() const { return ToString(false); }

    const GUID& Get() const noexcept { return m_guid; }
    operator const GUID&() const noexcept { return m_guid; }

private:
    GUID m_guid;
};
