// The I/O channel's side of the DP and FMB service blocks: the bus
// parameters of FMB_SET_BUSPARAMETER with their range check and baud-rate
// codes, and the view through which the worker reads a confirmation or
// indication no further than the bytes it read. The layouts and request
// builders are Include/DpServiceBlocks.h.
#pragma once

#include "Include/DpServiceBlocks.h"
#include "Quamber/Communication/IoTypes.h"

// The baud-rate code of FMB_SET_BUSPARAMETER for a TioBaudRate (45.45 kBit/s
// is 11); false for a value that is none.
bool IoBaudRateCode(LONG baudRate, UCHAR& code);

// True when every bus parameter lies in its PROFIBUS range and fits its
// field of FMB_SET_BUSPARAMETER; otherwise false with the name of the first
// one that does not.
bool IoCheckBusParameters(const TdtmBusParameters& parameters, LPCWSTR* invalidName = nullptr);

// The FDL record of FMB_SET_BUSPARAMETER. The parameters must pass the check.
fdl_bus_param IoFdlBusParameters(const TdtmBusParameters& parameters);

// The fewest bytes a confirmation or indication the channel reads must have
// for the fields it takes from it (8 for blocks it reads nothing more of).
ULONG IoMinimumResponseSize(const service_descr& header);

// A block read from the service device: `size` bytes at `bytes`, at least
// the header. Fields are read only within those bytes.
class TioResponse {
public:
    TioResponse(const BYTE* bytes, ULONG size) : m_bytes(bytes), m_size(size) {}

    ULONG Size() const { return m_size; }
    const service_descr& Header() const { return *reinterpret_cast<const service_descr*>(m_bytes); }
    // Only the low byte of the reference travels.
    LONG CommRef() const { return static_cast<BYTE>(Header().comm_ref); }
    bool Positive() const { return Header().result == 0; }
    // Whether the block holds what IoMinimumResponseSize asks of it.
    bool HasMinimumSize() const { return m_size >= IoMinimumResponseSize(Header()); }

    // The service data as a record; null when the block is shorter than the
    // header and `minimumData` bytes.
    template <class Record>
    const Record* Data(ULONG minimumData = sizeof(Record)) const
    {
        return m_size >= SERVICE_DESCR_SIZE + minimumData ? reinterpret_cast<const Record*>(m_bytes + SERVICE_DESCR_SIZE)
                                                          : nullptr;
    }
    // `count` bytes at `offset` of the service data; null when they run past
    // the block.
    const BYTE* DataBytes(ULONG offset, ULONG count) const
    {
        const uint64_t end = uint64_t(SERVICE_DESCR_SIZE) + offset + count;
        return end <= m_size ? m_bytes + SERVICE_DESCR_SIZE + offset : nullptr;
    }

private:
    const BYTE* m_bytes;
    ULONG m_size;
};
