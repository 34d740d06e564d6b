// A snapshot enumerator of Automation values (a collection's _NewEnum): it
// keeps its own copy of each value (VariantCopy) and hands out copies of them.
#pragma once

#include "Platform/Com/OleAuto.h"
#include "Platform/Com/SnapshotEnum.h"

namespace plat::com {

struct CopyVariant {
    static void Init(VARIANT* item) { VariantInit(item); }
    static HRESULT Copy(VARIANT* to, const VARIANT* from) { return VariantCopy(to, from); }
    static void Destroy(VARIANT* item) { VariantClear(item); }
};

using VariantEnum = SnapshotEnum<IEnumVARIANT, VARIANT, CopyVariant>;

} // namespace plat::com
