// The Win32 error a registry store status stands for, as the registry API
// and the service control manager report it.
#pragma once

#include "Platform/Base/Status.h"
#include "Platform/Registry/RegistryStore.h"

namespace plat::win32::detail {

inline DWORD RegistryError(plat::registry::Status s)
{
    using plat::registry::Status;
    switch (s) {
    case Status::Success: return ERROR_SUCCESS;
    case Status::NotFound: return ERROR_FILE_NOT_FOUND;
    case Status::KeyDeleted: return ERROR_KEY_DELETED;
    case Status::HasSubKeys:
    case Status::AccessDenied: return ERROR_ACCESS_DENIED;
    case Status::InvalidName: return ERROR_BAD_PATHNAME;
    case Status::NoMoreItems: return ERROR_NO_MORE_ITEMS;
    case Status::StoreFailed: return ERROR_REGISTRY_IO_FAILED;
    case Status::StoreCorrupt: return ERROR_BADDB;
    case Status::StoreReadOnly: return ERROR_ACCESS_DENIED;
    case Status::StoreFull: return ERROR_DISK_FULL;
    }
    return ERROR_REGISTRY_IO_FAILED;
}

} // namespace plat::win32::detail
