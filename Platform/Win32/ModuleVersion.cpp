// The version record of one built module (see VersionRecord.h), compiled
// into the module by pb_add_version_record() with its file version text.
#include "Platform/Win32/VersionRecord.h"

#ifndef PB_MODULE_FILE_VERSION
#error "PB_MODULE_FILE_VERSION names the module's file version"
#endif

namespace {

constexpr std::u16string_view kFileVersion = u"" PB_MODULE_FILE_VERSION;

// Kept in a section of its own: nothing refers to it, the file is read.
[[gnu::used, gnu::section(".pb_version")]] constexpr auto kVersionRecord =
    plat::win32::version::EncodeFileVersion<plat::win32::version::FileVersionRecordSize(kFileVersion.size())>(
        kFileVersion);

} // namespace
