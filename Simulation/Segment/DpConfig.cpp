#include "Simulation/Segment/DpConfig.h"

#include <algorithm>
#include <set>
#include <utility>

namespace sim::segment {
namespace {

constexpr uint8_t kDirectionMask = 0x30;
constexpr uint8_t kDirectionInput = 0x10;
constexpr uint8_t kDirectionOutput = 0x20;
constexpr uint8_t kWordBit = 0x40;

// Length byte of a special identifier: bits 0-5 plus one, doubled for words.
size_t LengthByteCount(uint8_t b)
{
    size_t n = static_cast<size_t>(b & 0x3F) + 1;
    return (b & kWordBit) ? n * 2 : n;
}

void Fail(std::string* why, std::string text)
{
    if (why)
        *why = std::move(text);
}

} // namespace

std::optional<IoLengths> ConfigLengths(std::span<const uint8_t> config)
{
    IoLengths lengths;
    size_t pos = 0;
    while (pos < config.size()) {
        uint8_t id = config[pos++];
        if (id & kDirectionMask) {
            size_t n = static_cast<size_t>(id & 0x0F) + 1;
            if (id & kWordBit)
                n *= 2;
            if (id & kDirectionInput)
                lengths.inputs += n;
            if (id & kDirectionOutput)
                lengths.outputs += n;
            continue;
        }
        // Special identifier: 0, 1 or 2 length bytes (output before input),
        // then the manufacturer bytes (0 and 15 both mean none).
        size_t manufacturer = id & 0x0F;
        if (manufacturer == 15)
            manufacturer = 0;
        uint8_t kind = id >> 6;
        size_t lengthBytes = kind == 0 ? 0 : (kind == 3 ? 2 : 1);
        if (config.size() - pos < lengthBytes + manufacturer)
            return std::nullopt;
        if (kind == 1) {
            lengths.inputs += LengthByteCount(config[pos]);
        } else if (kind == 2) {
            lengths.outputs += LengthByteCount(config[pos]);
        } else if (kind == 3) {
            lengths.outputs += LengthByteCount(config[pos]);
            lengths.inputs += LengthByteCount(config[pos + 1]);
        }
        pos += lengthBytes + manufacturer;
    }
    return lengths;
}

Bytes MakeConfig(size_t inputs, size_t outputs)
{
    Bytes config;
    auto add = [&config](size_t count, uint8_t direction) {
        while (count > 0) {
            size_t chunk = std::min<size_t>(count, 16);
            config.push_back(static_cast<uint8_t>(direction | (chunk - 1)));
            count -= chunk;
        }
    };
    add(inputs, kDirectionInput);
    add(outputs, kDirectionOutput);
    return config;
}

StationConfig MakeDpSlave(uint8_t address, uint16_t ident, size_t inputs, size_t outputs)
{
    StationConfig c;
    c.address = address;
    c.type = StationType::DpSlave;
    c.ident = ident;
    c.config = MakeConfig(inputs, outputs);
    c.inputs.assign(inputs, 0);
    return c;
}

StationConfig MakeMaster(uint8_t address, FdlState state)
{
    StationConfig c;
    c.address = address;
    c.type = StationType::Master;
    c.fdlState = state;
    return c;
}

StationConfig MakePassiveStation(uint8_t address)
{
    StationConfig c;
    c.address = address;
    c.type = StationType::PassiveFdl;
    return c;
}

bool ValidateStation(const StationConfig& c, std::string* why)
{
    if (c.address > kMaxStationAddress) {
        Fail(why, "address " + std::to_string(c.address) + " out of range 0..126");
        return false;
    }
    if (c.type == StationType::Master && c.fdlState == FdlState::Passive) {
        Fail(why, "a master is an active station");
        return false;
    }
    if (!IsDpType(c.type))
        return true;
    std::optional<IoLengths> io = ConfigLengths(c.config);
    if (!io) {
        Fail(why, "configuration identifiers run past their end");
        return false;
    }
    if (c.config.size() > kMaxDpLength || io->inputs > kMaxDpLength || io->outputs > kMaxDpLength) {
        Fail(why, "configuration longer than 244 bytes of identifiers, inputs or outputs");
        return false;
    }
    if (c.inputs.size() > io->inputs) {
        Fail(why, "more input data than the configuration's " + std::to_string(io->inputs) + " input bytes");
        return false;
    }
    if (c.extDiag.size() > kMaxDpLength - diag::kStandardLength) {
        Fail(why, "extended diagnosis longer than 238 bytes");
        return false;
    }
    if (c.maxLenDataUnit == 0 || c.maxLenDataUnit > kMaxDpv1Length) {
        Fail(why, "maximum DPV1 data unit must be 1..240");
        return false;
    }
    std::set<std::pair<uint8_t, uint8_t>> seen;
    for (const Dpv1Object& o : c.objects) {
        if (o.data.size() > kMaxDpv1Length) {
            Fail(why, "object " + std::to_string(o.slot) + "/" + std::to_string(o.index) + " longer than 240 bytes");
            return false;
        }
        if (!seen.insert({o.slot, o.index}).second) {
            Fail(why, "object " + std::to_string(o.slot) + "/" + std::to_string(o.index) + " given twice");
            return false;
        }
    }
    return true;
}

} // namespace sim::segment
