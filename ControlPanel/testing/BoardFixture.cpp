#include "ControlPanel/testing/BoardFixture.h"

#include "ControlPanel/KolmaRegistry.h"
#include "Platform/Base/Status.h"

namespace olvane::testing {
namespace {

const WCHAR* ParametersKey(Driver driver)
{
    return driver == Driver::V5 ? TAVLON_PARAMETERS_KEY : RISTEL_PARAMETERS_KEY;
}

std::optional<DWORD> ReadDword(CKolmaRegistry& key, LPCWSTR name)
{
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (key.QueryValue(name, &value, size) != static_cast<LONG>(ERROR_SUCCESS) || size != sizeof(value))
        return std::nullopt;
    return value;
}

} // namespace

bool DeclareBoard(const BoardRecord& board)
{
    return WriteBoardRecord(board) != FALSE;
}

bool DeclareBoard(DWORD boardNumber, DWORD typeId, DWORD operationMode)
{
    return DeclareBoard(MakeBoardRecord(boardNumber, typeId, operationMode));
}

bool RemoveBoard(DWORD boardNumber)
{
    return DeleteBoardRecord(boardNumber) != FALSE;
}

std::optional<DWORD> BoardStatus(DWORD boardNumber, Driver driver)
{
    CKolmaRegistry key(ParametersKey(driver), boardNumber);
    return ReadDword(key, BoardValue::Status);
}

std::optional<DWORD> OpenDeviceCounter(Driver driver)
{
    CKolmaRegistry key(ParametersKey(driver));
    return ReadDword(key, BoardValue::OpenDeviceCounter);
}

} // namespace olvane::testing
