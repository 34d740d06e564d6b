// Send rules of the API library: how many data bytes follow a service header.
// The application passes the header and a data buffer but no length; the rule
// of the header's layer works it out from the service, the primitive, the
// result and length fields inside the data. Stateless; shared by the library
// and its fuzz target.
#pragma once

#include "Include/V5Interface.h"
#include "Platform/Base/WinTypes.h"

namespace kravel {

// Longest data part a service block may carry: lengths are 16-bit values and
// a length that would wrap is refused.
inline constexpr ULONG kMaxServiceData = 0xFFFF;

struct SendLength {
    USHORT code = 0;    // 0, or E_IF_INVALID_LAYER/SERVICE/PRIMITIVE/DATA_SIZE
    ULONG length = 0;   // data bytes after the header, when code is 0
};

// Steps before a service block is written, in the caller's buffers: byte 1
// of the communication reference is cleared, a request gets result 0, and the
// layer's rule gives the data length (FMB_SET_CONFIGURATION also clears bit 0
// of data byte 3). The data buffer is read for as many bytes as the rule
// needs; the caller must provide them.
SendLength PrepareServiceBlock(service_descr& header, UCHAR* data);

// The rule of one layer alone (the header already prepared).
SendLength ServiceDataLength(const service_descr& header, UCHAR* data);

} // namespace kravel
