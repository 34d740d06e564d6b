// Byte helpers of the converters: big-endian and host-order fields, bounded
// reads of what a V6 entry or V5 request holds, and the builder of a V5
// block. Only the conversion files include this.
#pragma once

#include "Drivers/HardwareDriver/Conversion.h"
#include "Platform/Kernel/Kernel.h"

namespace tavlon::conversion {

inline USHORT Be16(const UCHAR* p) { return static_cast<USHORT>(p[0] << 8 | p[1]); }
inline ULONG Be32(const UCHAR* p) { return ULONG{Be16(p)} << 16 | Be16(p + 2); }
inline void PutBe16(PUCHAR p, ULONG v)
{
    p[0] = static_cast<UCHAR>(v >> 8);
    p[1] = static_cast<UCHAR>(v);
}
inline void PutBe32(PUCHAR p, ULONG v)
{
    PutBe16(p, v >> 16);
    PutBe16(p + 2, v);
}
inline USHORT U16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
inline void PutU16(PUCHAR p, ULONG v)
{
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}
inline void PutU32(PUCHAR p, ULONG v)
{
    PutU16(p, v);
    PutU16(p + 2, v >> 16);
}
inline ULONG Min(ULONG a, ULONG b) { return a < b ? a : b; }

inline bool TestBit(const UCHAR* map, ULONG bit) { return bit < 128 && (map[bit / 8] >> (bit % 8) & 1) != 0; }
inline void SetBit(PUCHAR map, ULONG bit)
{
    if (bit < 128)
        map[bit / 8] |= static_cast<UCHAR>(1u << (bit % 8));
}
inline void ClearBit(PUCHAR map, ULONG bit)
{
    if (bit < 128)
        map[bit / 8] &= static_cast<UCHAR>(~(1u << (bit % 8)));
}

// The data of a V6 entry as far as it goes: reads past its data length give
// 0 and copies stop there, whatever a length field inside the data says.
class EntryData {
public:
    EntryData(const UCHAR* data, ULONG length) : data_(data), length_(data ? length : 0) {}
    UCHAR operator[](ULONG i) const { return i < length_ ? data_[i] : 0; }
    USHORT Be16At(ULONG i) const { return static_cast<USHORT>((*this)[i] << 8 | (*this)[i + 1]); }
    ULONG Be32At(ULONG i) const { return ULONG{Be16At(i)} << 16 | Be16At(i + 2); }
    // How many of n bytes from i are present.
    ULONG Available(ULONG i, ULONG n) const { return i >= length_ ? 0 : Min(n, length_ - i); }
    // Copies n bytes from i; bytes past the data are 0.
    void CopyTo(PUCHAR out, ULONG i, ULONG n) const
    {
        const ULONG have = Available(i, n);
        if (have)
            RtlCopyMemory(out, data_ + i, have);
        if (have < n)
            RtlZeroMemory(out + have, n - have);
    }
    const UCHAR* At(ULONG i) const { return data_ + i; }

private:
    const UCHAR* data_;
    ULONG length_;
};

// A V5 block being built: header and up to FWD_MAX_V5_DATA data bytes,
// written to the caller's buffer only when it fits.
struct V5Block {
    service_descr Header{};
    UCHAR R[FWD_MAX_V5_DATA]{};
    ULONG DataLength = 0;
};

} // namespace tavlon::conversion
