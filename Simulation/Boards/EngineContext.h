// What the parts of the classic firmware's service engine (DP master, DP
// slave) get from the engine: confirmations to queue, work for later on the
// board's sim thread, interrupts to the host, the data objects and the
// PROFIBUS segment. Every call happens with the board's lock held.
#pragma once

#include "Platform/Base/Clock.h"
#include "Simulation/Boards/DataObjects.h"
#include "Simulation/Boards/ServiceBlocks.h"
#include "Simulation/Segment/Segment.h"

#include <functional>
#include <optional>

namespace sim::boards {

class EngineContext {
public:
    virtual ~EngineContext() = default;
    // Queues a confirmation or indication for the host.
    virtual void Confirm(svc::Block block) = 0;
    // Runs `action` on the sim thread after `delay`, unless the firmware
    // restarted meanwhile.
    virtual void Later(plat::clock::Ticks delay, std::function<void()> action) = 0;
    virtual void Interrupt(uint16_t type) = 0;
    virtual DataObjects& Objects() = 0;
    virtual plat::kernel::sim::MemoryWindow& Dpram() = 0;
    virtual segment::Segment& Bus() = 0;
    // A part has periodic work now (bus cycles, connections, slave data).
    virtual void WantTick() = 0;
    // Output data sent to this station on the bus is collected for the DP slave.
    virtual void Watch(std::optional<uint8_t> station) = 0;
};

// A confirmation header for a request: the user layer, primitive CON.
inline service_descr ConfirmationHeader(const service_descr& request, SHORT result = 0)
{
    service_descr h = request;
    switch (request.layer) {
    case LAYER_FMB: h.layer = LAYER_FMB_USR; break;
    case LAYER_DPS: h.layer = LAYER_DPS_USR; break;
    case LAYER_DP: h.layer = LAYER_DP_USR; break;
    case LAYER_FDLIF: h.layer = LAYER_FDLIF_USR; break;
    default: break;
    }
    h.primitive = PRIMITIVE_CON;
    h.result = result;
    return h;
}

// A confirmation carrying a u16 status (result 1 unless the status is 0)
// and, at data offset 2, `address`; `length` data bytes in all.
inline svc::Block StatusConfirmation(const service_descr& request, uint16_t status, uint8_t address = 0,
                                     size_t length = 2)
{
    svc::Block b;
    b.header = ConfirmationHeader(request, status == svc::kStatusOk ? 0 : svc::kNegative);
    b.data.assign(length < 2 ? 2 : length, 0);
    svc::Put16(b.data, 0, status);
    if (b.data.size() > 2)
        b.data[2] = address;
    return b;
}

} // namespace sim::boards
