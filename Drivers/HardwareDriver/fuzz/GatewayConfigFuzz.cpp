// Arbitrary text as the gateway's configuration answer: the checks and every
// value the client takes from it stay inside the text and the value buffer,
// and the address parser takes the same bytes as address text.
#include "Drivers/HardwareDriver/GatewayProtocol.h"
#include "Platform/Testing/FuzzTarget.h"
#include "Simulation/Gateway/Gateway.h"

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

// The simulated gateway's own answers: one node, three nodes of each mode,
// and an answer without "200 OK".
std::vector<plat::fuzz::Seed> plat::fuzz::Seeds()
{
    using sim::gateway::Gateway;
    using sim::gateway::GatewaySpec;
    using sim::gateway::NodeSpec;
    const GatewaySpec one{};
    const GatewaySpec three{.nodes = {NodeSpec{.firmwareText = "PROFIBUS FIRMWARE DPS V5.10"},
                                      NodeSpec{.firmwareText = "PROFIBUS FIRMWARE FMS/DPV1 V6.00"},
                                      NodeSpec{.firmwareText = "Ristel Master V1.2"}},
                            .devicePort = 65535};
    auto seed = [](const char* name, const std::string& answer) { return Seed{name, BytesOf(std::string_view(answer))}; };
    return {
        seed("document", Gateway::AnswerOf(Gateway::DocumentOf(one))),
        seed("three-nodes", Gateway::AnswerOf(Gateway::DocumentOf(three))),
        seed("not-found", Gateway::AnswerOf(Gateway::DocumentOf(one), false)),
    };
}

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
    if (!address.empty())
        std::memcpy(address.data(), data, address.size() * sizeof(WCHAR));
    ULONG stop = 0;
    gateway::ParseAddress(address.data(), static_cast<ULONG>(address.size()), &stop);
    Check(stop <= address.size());
    return 0;
}
