// Send rules, one function per layer. Length fields are read from the data
// in the byte order each service uses; every sum is worked out wide and a
// result beyond a 16-bit length is refused rather than wrapped.
#include "Kravel/Kravel32/KravelSendRules.h"

namespace kravel {
namespace {

constexpr USHORT kInvalidLayer = static_cast<USHORT>(E_IF_INVALID_LAYER);
constexpr USHORT kInvalidService = static_cast<USHORT>(E_IF_INVALID_SERVICE);
constexpr USHORT kInvalidPrimitive = static_cast<USHORT>(E_IF_INVALID_PRIMITIVE);
constexpr USHORT kInvalidDataSize = static_cast<USHORT>(E_IF_INVALID_DATA_SIZE);

SendLength Length(ULONG length)
{
    if (length > kMaxServiceData)
        return {kInvalidDataSize, 0};
    return {0, length};
}

SendLength Refuse(USHORT code) { return {code, 0}; }

// A length field that limits itself: refused above `max`.
SendLength Bounded(ULONG field, ULONG max, ULONG extra)
{
    if (field > max)
        return Refuse(kInvalidDataSize);
    return Length(field + extra);
}

ULONG LittleU16(const UCHAR* data, ULONG offset) { return data[offset] | (ULONG{data[offset + 1]} << 8); }
ULONG BigU16(const UCHAR* data, ULONG offset) { return (ULONG{data[offset]} << 8) | data[offset + 1]; }

// n elements from data offset 2, each a length byte L and L bytes: 2 + sum(1 + L).
ULONG ListLength(const UCHAR* data, ULONG count)
{
    ULONG length = 2;
    for (ULONG i = 0; i < count; ++i)
        length += 1 + data[length];
    return length;
}

// n elements from data offset 76, each one byte, a length byte L and L bytes:
// 76 + sum(2 + L). The walk stops as soon as the total passes a 16-bit length.
ULONG ElementsLength(const UCHAR* data, ULONG count)
{
    ULONG length = 76;
    for (ULONG i = 0; i < count && length <= kMaxServiceData; ++i)
        length += 2 + data[length + 1];
    return length;
}

// ---- Layer 11: DP master ----
SendLength DpRequest(UCHAR service, const UCHAR* d)
{
    switch (service) {
    case 0: case 1: case 230:
        return Bounded(BigU16(d, 2), 244, 2);
    case 2: case 3: case 4: case 5: case 65: case 107: case 109: case 228: case 231: case 232:
        return Length(2);
    case 6:
        return Bounded(LittleU16(d, 2), 244, 4);
    case 7:
        return Bounded(LittleU16(d, 2), 238, 8);
    case 14: case 66: case 106: case 108: case 111: case 194: case 227:
        return Length(4);
    case 64:
        return Length(ULONG{d[13]} + d[15] + 16);
    case 67: case 68:
        return Length(ULONG{d[3]} + 4);
    case 104: case 225:
        return Bounded(LittleU16(d, 0), 240, 6);
    case 105: case 226:
        return Length(6);
    case 193:
        return Length(DP_INIT_MASTER_DATA_LENGTH);
    case 195: case 196: case 229:
        return Length(0);
    case 233: {
        const ULONG size = LittleU16(d, 8);
        if (size < 34 || size > 196)
            return Refuse(kInvalidDataSize);
        return Length(size + 8);
    }
    case 234:
        return Bounded(d[1], 244, 2);
    default:
        return Refuse(kInvalidService);
    }
}

SendLength DpResponse(UCHAR service, const UCHAR* d)
{
    switch (service) {
    case 104: case 107: case 108:
        return Length(2);
    case 105:
        return Bounded(LittleU16(d, 2), 240, 4);
    case 106:
        return Length(4);
    case 109:
        return Bounded(LittleU16(d, 2), 244, 4);
    default:
        return Refuse(kInvalidService);
    }
}

SendLength LayerDp(const service_descr& h, UCHAR* d)
{
    if (h.primitive == PRIMITIVE_REQ)
        return DpRequest(h.service, d);
    if (h.primitive == PRIMITIVE_RES)
        return DpResponse(h.service, d);
    return Refuse(kInvalidPrimitive);
}

// ---- Layer 9: DP slave ----
SendLength LayerDps(const service_descr& h, UCHAR* d)
{
    if (h.primitive == PRIMITIVE_REQ) {
        switch (h.service) {
        case 1:
            if (d[22] < 1 || d[22] > 244 || d[23] > 244)
                return Refuse(kInvalidDataSize);
            return Length(ULONG{d[23]} + 268);
        case 2: case 49:
            return Length(0);
        case 33: case 34: case 35:
            return Length(14);
        case 41:
            return Bounded(d[1], 238, 2);
        default:
            return Refuse(kInvalidService);
        }
    }
    if (h.primitive == PRIMITIVE_RES) {
        if (h.service == 33 || h.service == 34)
            return Length(2);
        return Refuse(kInvalidService);
    }
    return Refuse(kInvalidPrimitive);
}

// ---- Layer 13: FDL interface, any primitive ----
SendLength LayerFdlIf(const service_descr& h, UCHAR* d)
{
    switch (h.service) {
    case 0: case 1: case 2:
        return Length(ULONG{d[5]} + 6);
    case 3: case 4:
        return Length(ULONG{d[3]} + 4);
    case 5:
        return Length(224);
    case 6: case 21:
        return Length(0);
    case 7:
        return Length(12);
    case 8:
        return Length(8);
    case 9:
        return Length(4);
    case 10:
        return Length(2);
    default:
        return Refuse(kInvalidService);
    }
}

// ---- Layer 5: fieldbus management, any primitive ----
SendLength LayerFmb(const service_descr& h, UCHAR* d)
{
    switch (h.service) {
    case 15:
        return Length(ULONG{d[1]} + 2);
    case 16: case 17: case 25:
        return Length(2);
    case 20: case FMB_EXIT: case 24: case 26:
        return Length(0);
    case FMB_SET_BUSPARAMETER:
        return Length(20);
    case FMB_SET_CONFIGURATION:
        d[3] &= static_cast<UCHAR>(~1u);
        return Length(46);
    default:
        return Refuse(kInvalidService);
    }
}

// ---- Layer 4 ----
bool Layer4Known(UCHAR s)
{
    return s <= 8 || (s >= 11 && s <= 22) || s == 24 || s == 26 || s == 38;
}

SendLength Layer4Negative(UCHAR s)
{
    switch (s) {
    case 0: return Length(10);
    case 4: case 14: return Length(40);
    case 38: return Length(0);
    default: return Length(38);
    }
}

SendLength Layer4Request(UCHAR s, const UCHAR* d)
{
    switch (s) {
    case 0: return Length(0);
    case 38: return Length(20);
    case 1: case 11: return Length(2);
    case 3: case 13: return Length(70);
    case 5: case 15: return Length(ULONG{d[1]} + 2);
    case 6: case 16: return Length(2);
    case 22: return Length(224);
    case 7: case 17: return Length(2);
    case 8: case 18: return Length(2);
    default: return Length(0);   // 2, 4, 12, 14, 24, 19-21, 26
    }
}

SendLength Layer4Response(UCHAR s, const UCHAR* d)
{
    switch (s) {
    case 1: case 11: return Length(d[0] != 0 ? 82 + ULONG{d[81]} : 82);
    case 6: case 16: return Length(ULONG{d[1]} + 2);
    case 7: case 17: return Length(6);
    case 8: case 18: return Length(194);
    default: return Length(0);
    }
}

SendLength Layer4(const service_descr& h, UCHAR* d)
{
    if (!Layer4Known(h.service))
        return Refuse(kInvalidService);
    if (h.result != 0)
        return Layer4Negative(h.service);
    // A primitive above 3 counts as a response.
    if (h.primitive == PRIMITIVE_REQ)
        return Layer4Request(h.service, d);
    return Layer4Response(h.service, d);
}

// ---- Layer 1 ----
bool Layer1Known(UCHAR s)
{
    return s == 0 || (s >= 2 && s <= 38) || (s >= 42 && s <= 48) || (s >= 61 && s <= 63);
}

SendLength Layer1Negative(UCHAR s)
{
    if (s == 0)
        return Length(12);
    if ((s >= 21 && s <= 25) || s == 32)
        return Length(40);
    if ((s >= 33 && s <= 38) || (s >= 42 && s <= 48))
        return Length(0);
    return Length(38);
}

ULONG Layer1ServiceAccessLength(const UCHAR* d)
{
    switch (d[6]) {
    case 3: case 10: return 88 + 2 * ULONG{d[7]};
    case 6: case 9: return 88 + 4 * ULONG{d[7]};
    default: return 88;
    }
}

SendLength Layer1Request(UCHAR s, const UCHAR* d)
{
    switch (s) {
    case 0: return Length(18);
    case 38: return Length(20);
    case 2: case 3: return Length(0);
    case 34: return Length(8);
    case 46: return Length(108);
    case 47: return Length(6);
    case 4: return Length(38);
    case 5: return Length(ULONG{d[37]} + 38);
    case 6: return Length(38);
    case 7: return Length(38);
    case 8: case 36: return Length(44 * ULONG{d[38]} + d[39] + 40);
    case 9: return Length(ElementsLength(d, d[75]));
    case 10: return Length(36);
    case 11: case 14: case 16: case 61: return Length(36);
    case 12: case 15: return Length(36);
    case 13: return Length(38);
    case 17: case 18: case 62: return Length(ULONG{d[37]} + 38);
    case 63: return Length(36);
    case 19: return Length(ElementsLength(d, d[4]));
    case 20: case 22: case 24: case 25: return Length(36);
    case 21: case 23: return Length(70);
    case 48: return Length(42);
    case 26: case 27: return Length(38);
    case 35: return Length(ULONG{d[39]} + 40);
    case 37: return Length(ULONG{d[83]} + 84);
    case 28: return Length(6);
    case 29: return Length(ULONG{d[5]} + 6);
    case 30: return Length(2);
    case 31: return Length(ListLength(d, d[1]));
    case 32: return Length(0);
    case 33: return Length(ULONG{d[39]} + 40);
    case 42: return Length(42);
    case 43: return Length(6);
    case 44: return Length(Layer1ServiceAccessLength(d));
    case 45: return Length(4);
    default: return Refuse(kInvalidService);
    }
}

SendLength Layer1Response(UCHAR s, const UCHAR* d)
{
    switch (s) {
    case 0: return Length(8);
    case 2: return Length(6);
    case 3: return Length(102);
    case 4: return Length(ULONG{d[1]} + 2);
    case 6: return Length(d[1] != 0 ? ListLength(d, d[1]) : 0);
    case 7: return Length(44 * ULONG{d[0]} + d[1] + 2);
    case 9: case 19: return Length(2);
    case 12: case 15: return Length(ULONG{d[1]} + 2);
    case 63: return Length(2);
    case 28: return Length(ULONG{d[1]} + 2);
    default: return Length(0);
    }
}

SendLength Layer1(const service_descr& h, UCHAR* d)
{
    if (!Layer1Known(h.service))
        return Refuse(kInvalidService);
    if (h.result != 0)
        return Layer1Negative(h.service);
    if (h.primitive == PRIMITIVE_REQ)
        return Layer1Request(h.service, d);
    // A primitive above 3 counts as a response, except for services 2 and 3.
    if (h.primitive > PRIMITIVE_RES && (h.service == 2 || h.service == 3))
        return Length(0);
    return Layer1Response(h.service, d);
}

} // namespace

SendLength ServiceDataLength(const service_descr& header, UCHAR* data)
{
    switch (header.layer) {
    case LAYER_1: return Layer1(header, data);
    case LAYER_4: return Layer4(header, data);
    case LAYER_FMB: return LayerFmb(header, data);
    case LAYER_DPS: return LayerDps(header, data);
    case LAYER_DP: return LayerDp(header, data);
    case LAYER_FDLIF: return LayerFdlIf(header, data);
    default: return Refuse(kInvalidLayer);
    }
}

SendLength PrepareServiceBlock(service_descr& header, UCHAR* data)
{
    header.comm_ref &= 0x00FF;
    if (header.primitive == PRIMITIVE_CON || header.primitive == PRIMITIVE_IND)
        return Refuse(kInvalidPrimitive);
    if (header.primitive == PRIMITIVE_REQ)
        header.result = 0;
    return ServiceDataLength(header, data);
}

} // namespace kravel
