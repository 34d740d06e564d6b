#include "Quamber/Framework/CmBuffer.h"
#include "FrameworkTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using cmtest::CodeOf;
using cmtest::Str;

namespace {

CCmByteBuffer Bytes(std::vector<BYTE> bytes)
{
    CCmByteBuffer buffer;
    buffer.Assign(bytes.data(), static_cast<ULONG>(bytes.size()));
    return buffer;
}

std::vector<BYTE> Contents(const CCmByteBuffer& buffer)
{
    const BYTE* data = buffer.GetData();
    return data ? std::vector<BYTE>(data, data + buffer.GetLength()) : std::vector<BYTE>();
}

} // namespace

TEST(BufferTest, TypedReadsInBothByteOrders)
{
    const CCmByteBuffer b = Bytes({0x12, 0x34, 0x56, 0x78, 0x9A});
    EXPECT_EQ(b.GetUInt16(0, true), 0x1234);
    EXPECT_EQ(b.GetUInt16(0, false), 0x3412);
    EXPECT_EQ(b.GetUInt32(0, true), 0x12345678u);
    EXPECT_EQ(b.GetUInt32(1, false), 0x9A785634u);
    EXPECT_EQ(b.GetByte(4), 0x9A);
}

TEST(BufferTest, ReadsBeyondTheEndAreRefusedWithoutWrapping)
{
    const CCmByteBuffer b = Bytes({1, 2, 3, 4, 5, 6});
    const CCmByteBuffer empty;
    struct Case {
        const char* what;
        std::function<void()> read;
        HRESULT code;
    };
    const Case cases[] = {
        {"GetUInt32 ending at the length", [&] { EXPECT_EQ(b.GetUInt32(2, true), 0x03040506u); }, S_OK},
        {"GetUInt32 one beyond", [&] { b.GetUInt32(3, true); }, E_INVALIDARG},
        {"GetUInt16 ending at the length", [&] { b.GetUInt16(4, true); }, S_OK},
        {"GetUInt16 one beyond", [&] { b.GetUInt16(5, true); }, E_INVALIDARG},
        {"GetByte at the length", [&] { b.GetByte(6); }, E_INVALIDARG},
        {"GetByte of an empty buffer", [&] { empty.GetByte(0); }, E_INVALIDARG},
        {"GetUInt16 near 2^32", [&] { b.GetUInt16(0xFFFFFFFFu, false); }, E_INVALIDARG},
        {"GetUInt32 near 2^32", [&] { b.GetUInt32(0xFFFFFFFEu, false); }, E_INVALIDARG},
        {"GetUInt32 at 2^32 - 4", [&] { b.GetUInt32(0xFFFFFFFCu, false); }, E_INVALIDARG},
        {"ToUtf16Text count near 2^31", [&] { b.ToUtf16Text(2, 0x80000001u, false); }, E_INVALIDARG},
        {"ToUtf16Text pos beyond", [&] { b.ToUtf16Text(7, 0, false); }, E_INVALIDARG},
        {"ToUtf16Text pos near 2^32", [&] { b.ToUtf16Text(0xFFFFFFFFu, 1, false); }, E_INVALIDARG},
        {"ToUtf16Text ending at the length", [&] { b.ToUtf16Text(2, 2, false); }, S_OK},
        {"ToUtf16Text of nothing at the end", [&] { EXPECT_TRUE(b.ToUtf16Text(6, 0, false).IsEmpty()); }, S_OK},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CodeOf(c.read), c.code) << c.what;
}

TEST(BufferTest, WritesGrowTheBufferAndRefuseLengthsThatWrap)
{
    CCmByteBuffer b;
    b.SetUInt16(0xABCD, 4, true);
    EXPECT_EQ(Contents(b), (std::vector<BYTE>{0, 0, 0, 0, 0xAB, 0xCD}));
    b.SetUInt16(0xABCD, 0, false);
    EXPECT_EQ(Contents(b), (std::vector<BYTE>{0xCD, 0xAB, 0, 0, 0xAB, 0xCD}));

    b.Write(Bytes({7, 8, 9}), 5);
    EXPECT_EQ(Contents(b), (std::vector<BYTE>{0xCD, 0xAB, 0, 0, 0xAB, 7, 8, 9}));
    b.Write(b, 6); // its own bytes
    EXPECT_EQ(Contents(b), (std::vector<BYTE>{0xCD, 0xAB, 0, 0, 0xAB, 7, 0xCD, 0xAB, 0, 0, 0xAB, 7, 8, 9}));

    const std::vector<BYTE> before = Contents(b);
    EXPECT_EQ(CodeOf([&] { b.SetUInt16(1, 0xFFFFFFFFu, false); }), E_OUTOFMEMORY);
    EXPECT_EQ(CodeOf([&] { b.SetUInt16(1, 0xFFFFFFF2u, false); }), E_OUTOFMEMORY);
    EXPECT_EQ(CodeOf([&] { b.Write(Bytes({1, 2, 3, 4}), 0xFFFFFFFEu); }), E_OUTOFMEMORY);
    EXPECT_EQ(CodeOf([&] { b.SetUtf16Text(CCmString(u"ab"), 0xFFFFFFFDu, false); }), E_OUTOFMEMORY);
    EXPECT_EQ(CodeOf([&] { b.SetLength(CCmByteBuffer::kMaxLength + 1); }), E_OUTOFMEMORY);
    EXPECT_EQ(Contents(b), before);
}

TEST(BufferTest, Utf16TextInBothByteOrders)
{
    CCmByteBuffer b = Bytes({0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE});
    b.SetUtf16Text(CCmString(u"A\x20AC"), 1, true);
    EXPECT_EQ(Contents(b), (std::vector<BYTE>{0xEE, 0x00, 0x41, 0x20, 0xAC, 0xEE, 0xEE}));
    b.SetUtf16Text(CCmString(u"A\x20AC"), false);
    EXPECT_EQ(Contents(b), (std::vector<BYTE>{0x41, 0x00, 0xAC, 0x20, 0xAC, 0xEE, 0xEE}));

    EXPECT_EQ(Str(Bytes({0x00, 0x41, 0x00, 0x42}).ToUtf16Text(true)), u"AB");
    EXPECT_EQ(Str(Bytes({0x41, 0x00, 0x42, 0x00, 0x43}).ToUtf16Text(false)), u"AB");
    EXPECT_EQ(Str(b.ToUtf16Text(2, 1, false)), u"\x20AC");
}

TEST(BufferTest, HexText)
{
    const CCmByteBuffer b = Bytes({0x0A, 0xFF});
    EXPECT_EQ(Str(b.ToHexText(true)), u"0AFF");
    EXPECT_EQ(Str(b.ToHexText(false)), u"0aff");
    EXPECT_TRUE(CCmByteBuffer().ToHexText(true).IsEmpty());

    CCmByteBuffer parsed;
    parsed.SetHexText(u"0aFf10");
    EXPECT_EQ(Contents(parsed), (std::vector<BYTE>{0x0A, 0xFF, 0x10}));

    // Exactly two hex digits per byte; a refused text changes nothing.
    for (const char16_t* bad : {u"abc", u"zz", u"-1", u" f", u"+f", u"f ", u"0x", u"1g", u"\x0661\x0662"}) {
        CCmByteBuffer target = Bytes({1, 2});
        EXPECT_EQ(CodeOf([&] { target.SetHexText(bad); }), CM_E_INVALID_HEX_TEXT);
        EXPECT_EQ(Contents(target), (std::vector<BYTE>{1, 2}));
    }
    CCmByteBuffer withZero = Bytes({1});
    EXPECT_EQ(CodeOf([&] { withZero.SetHexText(CCmString(u"0\0", 2)); }), CM_E_INVALID_HEX_TEXT);

    CCmByteBuffer cleared = Bytes({1, 2});
    cleared.SetHexText(u"");
    EXPECT_EQ(cleared.GetLength(), 0u);
    cleared = Bytes({1});
    cleared.SetHexText(static_cast<LPCWSTR>(nullptr));
    EXPECT_EQ(cleared.GetLength(), 0u);
}

TEST(BufferTest, WritesLeaveASharingBufferUnchanged)
{
    const CCmByteBuffer original = Bytes({1, 2, 3, 4});
    struct Case {
        const char* what;
        std::function<void(CCmByteBuffer&)> write;
    };
    const Case cases[] = {
        {"SetUInt16", [](CCmByteBuffer& b) { b.SetUInt16(0xFFFF, 0, false); }},
        {"Write", [](CCmByteBuffer& b) { b.Write(Bytes({9}), 3); }},
        {"SetUtf16Text", [](CCmByteBuffer& b) { b.SetUtf16Text(CCmString(u"x"), 2, false); }},
        {"SetHexText of the same length", [](CCmByteBuffer& b) { b.SetHexText(u"09080706"); }},
        {"Assign of the same length", [](CCmByteBuffer& b) { const BYTE x[4] = {}; b.Assign(x, 4); }},
        {"GetWritableData", [](CCmByteBuffer& b) { b.GetWritableData()[0] = 0x55; }},
        {"SetLength", [](CCmByteBuffer& b) { b.SetLength(2); }},
    };
    for (const Case& c : cases) {
        CCmByteBuffer copy(original);
        EXPECT_EQ(copy.GetData(), original.GetData()) << c.what;
        c.write(copy);
        EXPECT_NE(Contents(copy), Contents(original)) << c.what;
        EXPECT_EQ(Contents(original), (std::vector<BYTE>{1, 2, 3, 4})) << c.what;
    }
}

TEST(BufferTest, AssignAndLength)
{
    CCmByteBuffer b(3);
    EXPECT_EQ(Contents(b), (std::vector<BYTE>{0, 0, 0}));
    const BYTE* block = b.GetData();
    const BYTE bytes[3] = {4, 5, 6};
    b.Assign(bytes, 3); // same length, not shared: in place
    EXPECT_EQ(b.GetData(), block);
    EXPECT_EQ(Contents(b), (std::vector<BYTE>{4, 5, 6}));
    EXPECT_EQ(CodeOf([&] { b.Assign(nullptr, 1); }), E_POINTER);
    b.SetLength(5);
    EXPECT_EQ(Contents(b), (std::vector<BYTE>{4, 5, 6, 0, 0}));
    b.SetLength(2);
    EXPECT_EQ(Contents(b), (std::vector<BYTE>{4, 5}));
    b.Assign(nullptr, 0);
    EXPECT_EQ(b.GetLength(), 0u);
    EXPECT_EQ(b.GetData(), nullptr);
}

TEST(BufferTest, LockedBlocksAreCopiedAndExclusiveOnesKept)
{
    CCmByteBuffer lent = Bytes({1, 2});
    lent.SetLockState(CM_LOCK_LENT);
    CCmByteBuffer copy(lent);
    EXPECT_NE(copy.GetData(), lent.GetData());
    EXPECT_EQ(Contents(copy), Contents(lent));
    CCmByteBuffer assigned = Bytes({9});
    assigned = lent;
    EXPECT_NE(assigned.GetData(), lent.GetData());
    EXPECT_EQ(Contents(assigned), (std::vector<BYTE>{1, 2}));
    lent.SetLockState(CM_LOCK_FREE);
    CCmByteBuffer shared(lent);
    EXPECT_EQ(shared.GetData(), lent.GetData());

    CCmByteBuffer exclusive = Bytes({3, 4});
    exclusive.SetLockState(CM_LOCK_EXCLUSIVE);
    EXPECT_EQ(CodeOf([&] { exclusive.Empty(); }), CM_E_LOCKED);
    EXPECT_EQ(CodeOf([&] { exclusive.SetLength(1); }), CM_E_LOCKED);
    EXPECT_EQ(CodeOf([&] { exclusive = shared; }), CM_E_LOCKED);
    EXPECT_EQ(CodeOf([&] { exclusive.SetHexText(u"00"); }), CM_E_LOCKED);
    exclusive.SetUInt16(0x0506, 0, true); // in place is allowed
    EXPECT_EQ(Contents(exclusive), (std::vector<BYTE>{5, 6}));
    exclusive.SetLockState(CM_LOCK_FREE);
}

TEST(BufferTest, CharacterBuffer)
{
    CCmCharBuffer chars;
    EXPECT_EQ(CodeOf([&] { chars.GetAt(0); }), CM_E_INDEX_OUT_OF_RANGE);
    const WCHAR text[] = u"xyz";
    chars.Assign(text, 3);
    EXPECT_EQ(chars.GetAt(2), u'z');
    EXPECT_EQ(CodeOf([&] { chars.GetAt(3); }), CM_E_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(CodeOf([&] { chars.SetLength(CCmCharBuffer::kMaxLength + 1); }), E_OUTOFMEMORY);
    EXPECT_EQ(CCmCharBuffer::kMaxLength, 0x7FFFFFF9u);
}
