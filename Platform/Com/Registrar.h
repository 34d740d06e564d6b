// The registrar: runs a registration script in ATL's registrar format, to
// register (create what it describes) or unregister (remove it again).
//
//     HKCR
//     {
//         NoRemove CLSID
//         {
//             ForceRemove {...} = s 'Some Class'
//             {
//                 InprocServer32 = s '%MODULE%'
//                 {
//                     val ThreadingModel = s 'Free'
//                 }
//             }
//         }
//     }
//
// Roots: HKCR, HKCU, HKLM, HKU (or their HKEY_ names). A key is a name or a
// 'quoted name', optionally with "= <type> '<value>'" for its default value
// and a { } block of values ("val <name> = <type> '<value>'") and sub-keys.
// Types: s (text), d (a 32-bit number, decimal or 0x hex), b (bytes as hex
// digits). Quotes inside quoted text are doubled ('').
//
// Replacements: %NAME% inside a name or value is replaced by the value given
// for NAME ("%%" is one "%"); an unknown name fails the script. Replaced text
// is never read as script, so a value cannot change the script's shape.
//
// Marks on a key:
//   ForceRemove  registering deletes the key with everything below it first;
//                unregistering deletes it with everything below it.
//   NoRemove     unregistering never deletes the key itself (what the script
//                names below it is still removed).
//   Delete       registering deletes the key; unregistering leaves it.
// An unmarked key is unregistered by removing the script's own sub-keys and
// values from it; the key itself goes only when nothing is left in it, so
// values and sub-keys the script did not create survive with their key.
//
// Results: S_OK; DISP_E_EXCEPTION for a script that does not parse (nothing
// is changed then); HRESULT_FROM_WIN32 of the first registry call that fails
// (registering stops there; unregistering goes on and reports the first
// failure). A key or value that is already gone is no failure when
// unregistering.
#pragma once

#include "Platform/Com/ComBase.h"

#include <string>
#include <string_view>
#include <vector>

namespace plat::com {

struct RegistrarReplacement {
    std::u16string name;
    std::u16string value;
};

HRESULT RunRegistrationScript(std::u16string_view script, const std::vector<RegistrarReplacement>& replacements,
                              bool registering);

} // namespace plat::com
