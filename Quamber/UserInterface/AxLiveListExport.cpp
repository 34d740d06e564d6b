/*
 * Builds the live list's CSV export. Each field is escaped, the fields are joined with the user's
 * list separator into lines ended by CR LF, and the lines are written as raw UTF-16 code units to
 * a file opened without sharing. Failures surface as CCmCodeException carrying an HRESULT, and the
 * file is closed before a write error propagates.
 */
#include "Quamber/UserInterface/AxLiveListExport.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Win32/CrtFile.h"
#include "Platform/Win32/Locale.h"
#include "Quamber/Framework/CmException.h"

#include <string>

namespace {

HRESULT LastErrorCode()
{
    const DWORD error = GetLastError();
    // Zero and values with the sign bit already set, i.e. existing HRESULTs, pass through
    // unchanged; positive Win32 codes are wrapped, so 5 becomes HRESULT_FROM_WIN32(5).
    return static_cast<LONG>(error) <= 0 ? static_cast<HRESULT>(error) : HRESULT_FROM_WIN32(error);
}

// The code units little-endian, whatever they hold (zeros included).
void WriteText(plat::crt::CrtFile* file, const CCmString& text)
{
    const ULONG length = text.GetLength();
    std::string bytes;
    bytes.reserve(static_cast<size_t>(length) * 2);
    const char16_t* units = text.c_str();
    for (ULONG i = 0; i < length; ++i) {
        bytes.push_back(static_cast<char>(units[i] & 0xFF));
        bytes.push_back(static_cast<char>(units[i] >> 8));
    }
    if (bytes.empty())
        return;
    // Clearing the error first lets a short write that set no Win32 error fall back to
    // E_UNEXPECTED.
    SetLastError(0);
    const size_t written = plat::crt::fwrite(bytes.data(), 1, bytes.size(), file);
    if (written != bytes.size())
        throw CCmCodeException(GetLastError() != 0 ? LastErrorCode() : E_UNEXPECTED);
}

} // namespace

CCmString AxListSeparator()
{
    char16_t buffer[5] = {};
    // The buffer holds four characters plus the terminator; a longer separator makes the call fail
    // and, like an empty one, yields the comma.
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SLIST, buffer, 5) <= 0 || buffer[0] == 0)
        return CCmString(u",");
    return CCmString(buffer);
}

CCmString AxCsvField(const CCmString& field, const CCmString& separator)
{
    const std::u16string in(field.c_str(), field.GetLength());
    std::u16string out;
    // Only the first character is checked: "-5" becomes "'-5", while "5-" stays as it is.
    if (!in.empty() && (in[0] == u'=' || in[0] == u'+' || in[0] == u'-' || in[0] == u'@'))
        out.push_back(u'\'');
    for (char16_t c : in) {
        out.push_back(c);
        if (c == u'"')
            out.push_back(u'"');
    }
    const std::u16string sep(separator.c_str(), separator.GetLength());
    const bool enclose = (!sep.empty() && out.find(sep) != std::u16string::npos) ||
                         out.find_first_of(std::u16string(u"\n\r\0", 3)) != std::u16string::npos;
    if (enclose)
        out = u"\"" + out + u"\"";
    return CCmString(out.data(), static_cast<ULONG>(out.size()));
}

CCmString AxCsvLine(const std::vector<CCmString>& fields, const CCmString& separator)
{
    CCmString line;
    if (fields.empty())
        return line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            line += separator;
        line += AxCsvField(fields[i], separator);
    }
    line += u"\r\n";
    return line;
}

void AxWriteCsvFile(const CCmString& path, const std::vector<CCmString>& lines)
{
    SetLastError(0);
    plat::crt::CrtFile* file = plat::crt::_wfsopen(path.c_str(), u"wb", _SH_DENYRW);
    if (!file)
        throw CCmCodeException(LastErrorCode());
    try {
        for (const CCmString& line : lines)
            WriteText(file, line);
    } catch (...) {
        // The file is closed before rethrowing, so a failed write never leaves it open and locked
        // against others.
        plat::crt::fclose(file);
        throw;
    }
    SetLastError(0);
    if (plat::crt::fclose(file) != 0)
        throw CCmCodeException(LastErrorCode());
}
