// Arbitrary text as the gateway's configuration answer: the checks and every
// value the client takes from it stay inside the text and the value buffer,
// and the address parser takes the same bytes as address text.
#include "Drivers/HardwareDriver/GatewayProtocol.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The client reads at most 8191 bytes of text.
    if (size >= gateway::kConfigBufferSize)
        size = gateway::kConfigBufferSize - 1;
    const std::vector<char> text(data, data + size);   // no terminator: the parser must not need one
    const ULONG length = static_cast<ULONG>(size);
    gateway::ConfigAccepted(text.data(), length);
    USHORT port = 0;
    if (gateway::DevicePort(text.data(), length, &port) == gateway::PortValue::Valid)
        Check(port != 0);
    const gateway::NodeValue values[] = {gateway::NodeValue::FirmwareVersion, gateway::NodeValue::BoardDevice,
                                         gateway::NodeValue::ServiceDevice, gateway::NodeValue::DataDevice,
                                         gateway::NodeValue::SlaveInputDevice, gateway::NodeValue::SlaveOutputDevice};
    for (USHORT node : {USHORT{0}, USHORT{1}, USHORT{0xFFFF}}) {
        for (gateway::NodeValue which : values) {
            char value[gateway::kConfigValueSize + 1];
            value[gateway::kConfigValueSize] = 0x5A;   // guard byte
            if (gateway::NodeConfigValue(text.data(), length, node, which, value)) {
                Check(std::strlen(value) < gateway::kConfigValueSize);
                ULONG mode = 0;
                if (gateway::OperationModeOf(value, &mode))
                    Check(mode == 0 || mode == 2 || mode == 6);
            }
            Check(value[gateway::kConfigValueSize] == 0x5A);
        }
    }
    std::vector<WCHAR> address(size / 2);
    std::memcpy(address.data(), data, address.size() * sizeof(WCHAR));
    ULONG stop = 0;
    gateway::ParseAddress(address.data(), static_cast<ULONG>(address.size()), &stop);
    Check(stop <= address.size());
    return 0;
}
