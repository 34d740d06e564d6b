// Resource accounting of a communication relationship list: each entry is
// normalised, its four resource counts worked out, and the running totals kept.
// One list at a time per process; like the rest of the library, no lock.
#include "Kravel/Kravel32/Dremic.h"

#include <array>
#include <cstring>

namespace {

constexpr size_t kCounts = 4;
constexpr size_t kStationSlots = 65;   // stations 0-63, and 128 in the last slot
constexpr UCHAR kSlotStation128 = 128;
constexpr ULONG kMaxCount = 255;
constexpr ULONG kMaxTotal = 0xFFFF;
constexpr UCHAR kSapSpecial = 127;

constexpr UCHAR kKindMask = 0x0F;
constexpr UCHAR kOption1 = 0x02;
constexpr UCHAR kOption2 = 0x04;
constexpr UCHAR kExtraCount = 0x80;
constexpr UCHAR kStationMaxMask = 0x03;

enum class EntryType { Type0, Type2, Type3, Type8, Type9, Refused };

struct CrlState {
    std::array<USHORT, 6> totals{};
    UCHAR localStation = 0;
    bool firstType2Seen = false;
    std::array<std::array<UCHAR, kCounts>, kStationSlots> stationMax{};
};

CrlState g_state;

struct Counts {
    std::array<ULONG, kCounts> x{};
    ULONG y = 0;
};

EntryType classify(const crl_entry& entry, UCHAR localStation)
{
    switch (entry.type_flags & kKindMask) {
    case 0:
        return EntryType::Type0;
    case 1: case 3: case 5: case 7:
        return entry.remote_address == localStation ? EntryType::Type2 : EntryType::Type3;
    case 8: case 10:
        return entry.remote_sap == kSapSpecial ? EntryType::Type8 : EntryType::Type9;
    default:
        return EntryType::Refused;
    }
}

// The preset puts the u32 at bytes 8-11 to 256 (first two entries) or 1.
void rewriteEntry(USHORT index, EntryType type, crl_entry& e)
{
    if (e.preset == 1) {
        e.a = index < 2 ? 0 : 1;
        e.b = index < 2 ? 1 : 0;
        e.c = 0;
        e.d = 0;
    }
    const bool option1 = (e.type_flags & kOption1) != 0;
    const bool option2 = (e.type_flags & kOption2) != 0;
    if (type == EntryType::Type2) {
        e.b = 0;
        if (option1) e.a = 0;
        if (!option2) e.d = 0;
    } else if (type == EntryType::Type3) {
        e.a = 0;
        if (option1) e.b = 0;
        if (!option2) e.c = 0;
    }
}

// v, or 1 when v is 0, on the full sum; the result is then kept as a byte.
UCHAR atLeastOne(ULONG v) { return static_cast<UCHAR>(v == 0 ? 1 : v); }
UCHAR asByte(ULONG v) { return static_cast<UCHAR>(v); }

Counts countType0(const crl_entry& e)
{
    const UCHAR p = asByte(atLeastOne(e.a + e.c) + 1);
    const UCHAR q = asByte(atLeastOne(e.b + e.d) + 1);
    const ULONG r = e.m != 0 ? 1 : 0;
    const UCHAR s = atLeastOne(e.a + e.c);
    Counts n;
    n.x[0] = p + q + r + 1;
    n.x[1] = s + r + p + q + r + 1 + 1;
    n.x[2] = s + r + p + q;
    n.x[3] = r + 1;
    return n;
}

Counts countType2(const crl_entry& e, ULONG first)
{
    const bool option1 = (e.type_flags & kOption1) != 0;
    const ULONG a = option1 ? 1 : e.a;
    const ULONG b = option1 ? 1 : 0;
    const ULONG m = option1 ? 0 : e.m;
    const ULONG extra = option1 && (e.type_flags & kExtraCount) != 0 ? 1 : 0;
    const UCHAR y = option1 ? atLeastOne(e.count) : 1;
    const ULONG u = m != 0 ? 1 : 0;
    const UCHAR v = asByte(atLeastOne(a + e.c) + 1);
    Counts n;
    n.x[0] = v + (e.d + 1) + (u + 1) + extra;
    n.x[1] = e.c + e.d + y + first;
    n.x[2] = e.c + y + v + (e.d + 1) + extra + b;
    n.x[3] = e.d + y + (u + 1);
    n.y = y;
    return n;
}

Counts countType3(const crl_entry& e)
{
    const bool option1 = (e.type_flags & kOption1) != 0;
    const ULONG b = option1 ? 1 : e.b;
    const ULONG m = option1 ? 0 : e.m;
    const ULONG g = option1 ? 1 : 0;
    const ULONG u = m != 0 ? 1 : 0;
    const UCHAR q = asByte(atLeastOne(b + e.d) + 1);
    Counts n;
    n.x[0] = (e.c + 1) + q + (u + 1);
    n.x[1] = e.c + (u + 2) + (e.c + 1) + q + (u + 1) + 2;
    n.x[2] = e.c + (u + 2) + (e.c + 1) + q + (u + 1) + 1 + g;
    return n;
}

Counts countSingle(UCHAR value)
{
    const UCHAR w = atLeastOne(value);
    Counts n;
    n.x[0] = w;
    n.x[1] = w + 1;
    n.x[2] = w;
    return n;
}

bool countsFit(const Counts& n)
{
    for (ULONG x : n.x) {
        if (x > kMaxCount) return false;
    }
    return true;
}

// Slot of a station in the per-station table, or -1 outside it.
int stationSlot(UCHAR station)
{
    if (station < kStationSlots - 1) return station;
    if (station == kSlotStation128) return static_cast<int>(kStationSlots - 1);
    return -1;
}

bool takesPartInStationMax(EntryType type, const crl_entry& e)
{
    return type == EntryType::Type0 && (e.station_max & kStationMaxMask) == 1;
}

// Each count becomes how much it raises the slot's maximum; the slot is only
// updated in `slot`, a copy the caller commits once the entry is accepted.
void applyStationMax(std::array<UCHAR, kCounts>& slot, Counts& n)
{
    for (size_t i = 0; i < kCounts; ++i) {
        if (n.x[i] > slot[i]) {
            const ULONG raise = n.x[i] - slot[i];
            slot[i] = static_cast<UCHAR>(n.x[i]);
            n.x[i] = raise;
        } else {
            n.x[i] = 0;
        }
    }
}

// The totals are 16 bits wide; an entry that would wrap them does not fit.
bool totalsFit(const CrlState& state, const Counts& n)
{
    for (size_t i = 0; i < kCounts; ++i) {
        if (state.totals[i] + n.x[i] > kMaxTotal) return false;
    }
    return state.totals[4] + n.y <= kMaxTotal;
}

void addToTotals(CrlState& state, const Counts& n)
{
    for (size_t i = 0; i < kCounts; ++i) {
        state.totals[i] = static_cast<USHORT>(state.totals[i] + n.x[i]);
    }
    state.totals[4] = static_cast<USHORT>(state.totals[4] + n.y);
}

void copyTotals(const CrlState& state, crl_resources* out)
{
    crl_resources r{};
    for (size_t i = 0; i < state.totals.size(); ++i) {
        r.t[i] = state.totals[i];
    }
    std::memcpy(out, &r, sizeof(r));
}

}  // namespace

extern "C" {

DREMIC_API void ccrl_resrces_init(const UCHAR* record)
{
    g_state = CrlState{};
    g_state.localStation = record[2];
}

DREMIC_API USHORT ccrl_resrces_add_entry(USHORT index, crl_entry* entry, crl_resources* out)
{
    const EntryType type = classify(*entry, g_state.localStation);
    if (type == EntryType::Refused) {
        return CCRL_ENTRY_REFUSED;
    }
    rewriteEntry(index, type, *entry);

    Counts n;
    switch (type) {
    case EntryType::Type0: n = countType0(*entry); break;
    case EntryType::Type2: n = countType2(*entry, g_state.firstType2Seen ? 0 : 1); break;
    case EntryType::Type3: n = countType3(*entry); break;
    case EntryType::Type8: n = countSingle(entry->c); break;
    case EntryType::Type9: n = countSingle(entry->d); break;
    case EntryType::Refused: break;
    }
    if (!countsFit(n)) {
        return CCRL_ENTRY_REFUSED;
    }

    std::array<UCHAR, kCounts>* slot = nullptr;
    std::array<UCHAR, kCounts> newSlot{};
    if (takesPartInStationMax(type, *entry)) {
        const int slotIndex = stationSlot(entry->remote_address);
        if (slotIndex < 0) {
            return CCRL_ENTRY_REFUSED;
        }
        slot = &g_state.stationMax[static_cast<size_t>(slotIndex)];
        newSlot = *slot;
        applyStationMax(newSlot, n);
    }
    if (!totalsFit(g_state, n)) {
        return CCRL_ENTRY_REFUSED;
    }

    // Accepted: only now does the entry change the list's state.
    if (slot != nullptr) {
        *slot = newSlot;
    }
    if (type == EntryType::Type2) {
        g_state.firstType2Seen = true;
    }
    addToTotals(g_state, n);
    copyTotals(g_state, out);
    return 0;
}

}  // extern "C"
