// The live list's export file: comma-separated values in UTF-16 code units,
// little-endian, without a byte-order mark and without a header line; one
// line of fields per device, each line ended by CR LF. Texts that come from
// the devices are written so that a spreadsheet never takes them for a
// formula.
#pragma once

#include "Platform/Base/WinTypes.h"
#include "Quamber/Framework/CmString.h"

#include <vector>

// The user's list separator (at most 4 characters), "," when it cannot be
// read.
CCmString AxListSeparator();

// One field as written: a field that begins with "=", "+", "-" or "@" gets
// a leading apostrophe; double quotes are doubled; the field is enclosed in
// double quotes when it contains the separator, a line feed, a carriage
// return or a zero character.
CCmString AxCsvField(const CCmString& field, const CCmString& separator);
// The fields joined by the separator, then CR LF; nothing for no fields.
CCmString AxCsvLine(const std::vector<CCmString>& fields, const CCmString& separator);

// Writes the lines to a new file at path (an existing one is replaced, no
// one else may open it meanwhile). Failures are thrown as HRESULT codes:
// the Win32 error of opening, writing or closing, E_UNEXPECTED for a short
// write; lines written before a failure stay.
void AxWriteCsvFile(const CCmString& path, const std::vector<CCmString>& lines);
