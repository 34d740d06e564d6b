// Registered clipboard formats: a name gives one process-wide format number
// from 0xC000 on, the same for every registration of that name (compared
// without regard to case). Drag and drop carries data under such a format;
// the user-interface layer turns the name into a private MIME type.
#pragma once

#include "Platform/Base/WinTypes.h"

// The format of the name; 0 with ERROR_INVALID_PARAMETER for a null or
// empty name, or when the formats are used up.
UINT RegisterClipboardFormatW(LPCWSTR name);
// Copies the format's name (cut to capacity - 1 characters, terminated);
// its length, or 0 with ERROR_INVALID_PARAMETER for a format never
// registered.
int GetClipboardFormatNameW(UINT format, LPWSTR buffer, int capacity);
