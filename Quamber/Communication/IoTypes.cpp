/*
 * Compares two station addresses field by field; the two MAC buffers count as equal when they hold
 * the same bytes.
 */
#include "Quamber/Communication/IoTypes.h"

#include <cstring>

namespace {

bool SameBytes(const CCmByteBuffer& left, const CCmByteBuffer& right)
{
    const ULONG length = left.GetLength();
    // At length 0, memcmp is skipped, so two empty buffers are equal whatever their data pointers
    // are.
    return length == right.GetLength() && (length == 0 || std::memcmp(left.GetData(), right.GetData(), length) == 0);
}

} // namespace

bool operator==(const TioStationAddress& left, const TioStationAddress& right)
{
    return left.BusAddress == right.BusAddress && left.SourceApi == right.SourceApi &&
           left.SourceScl == right.SourceScl && left.DestinationApi == right.DestinationApi &&
           left.DestinationScl == right.DestinationScl && SameBytes(left.SourceMac, right.SourceMac) &&
           SameBytes(left.DestinationMac, right.DestinationMac);
}
