/*
 * Builds the name-value rows shown in the dialog's list; the number variant formats with %d, so -5
 * becomes "-5".
 */
#include "ControlPanel/PropertyList.h"

#include "Platform/Base/Format.h"

namespace olvane {

void AddListRow(PropertyList& list, std::u16string name, std::u16string value)
{
    list.push_back({std::move(name), std::move(value)});
}

void AddListRowNumber(PropertyList& list, std::u16string name, int number)
{
    AddListRow(list, std::move(name), plat::Format(u"%d", number).text);
}

} // namespace olvane
