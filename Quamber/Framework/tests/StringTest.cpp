#include "Quamber/Framework/CmError.h"
#include "Quamber/Framework/CmString.h"
#include "FrameworkTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using cmtest::AssertRecorder;
using cmtest::CodeOf;
using cmtest::Str;

TEST(StringTest, EmptyStringsShareOneTerminatedText)
{
    const CCmString byDefault;
    const CCmString fromNull(static_cast<LPCWSTR>(nullptr));
    const CCmString fromEmpty(u"");
    const CCmString fromNothing(nullptr, 0);
    for (const CCmString* s : {&byDefault, &fromNull, &fromEmpty, &fromNothing}) {
        EXPECT_TRUE(s->IsEmpty());
        ASSERT_NE(s->c_str(), nullptr);
        EXPECT_EQ(s->c_str()[0], 0);
        EXPECT_EQ(s->c_str(), byDefault.c_str());
    }
    EXPECT_EQ(CodeOf([] { CCmString s(nullptr, 2); }), E_POINTER);
}

TEST(StringTest, CopiesShareUntilOneChanges)
{
    CCmString first(u"abc");
    CCmString copy(first);
    EXPECT_EQ(copy.c_str(), first.c_str());

    copy += u"d";
    EXPECT_EQ(Str(first), u"abc");
    EXPECT_EQ(Str(copy), u"abcd");

    // An unshared string whose capacity suffices changes in place.
    const WCHAR* block = copy.c_str();
    copy.Keep(1, 2);
    copy.Insert(0, u'x', 2);
    EXPECT_EQ(Str(copy), u"xxbc");
    EXPECT_EQ(copy.c_str(), block);
}

TEST(StringTest, AssigningEmptyTextKeepsAnUnsharedBlockAndDropsASharedOne)
{
    CCmString alone(u"text");
    const WCHAR* block = alone.c_str();
    alone = u"";
    EXPECT_TRUE(alone.IsEmpty());
    EXPECT_EQ(alone.c_str(), block);

    CCmString shared(u"text");
    CCmString other(shared);
    shared = u"";
    EXPECT_EQ(shared.c_str(), CCmString().c_str());
    EXPECT_EQ(Str(other), u"text");
}

TEST(StringTest, TextTakenFromTheStringItself)
{
    CCmString s(u"abc");
    s += s;
    EXPECT_EQ(Str(s), u"abcabc");
    s.LockBuffer(20, false); // room to grow in place
    s.UnlockBuffer();
    s += s.c_str() + 1;
    EXPECT_EQ(Str(s), u"abcabcbcabc");
    s = s.c_str() + 8;
    EXPECT_EQ(Str(s), u"abc");
    s.Format(u"<%s>", s);
    EXPECT_EQ(Str(s), u"<abc>");
}

TEST(StringTest, PositionAndRangeChecks)
{
    const CCmString s(u"hello");
    struct Case {
        const char* what;
        std::function<void()> call;
        HRESULT code;
    };
    const Case cases[] = {
        {"Left(length + 1)", [&] { s.Left(6); }, CM_E_RANGE_OUT_OF_RANGE},
        {"Mid(length + 1)", [&] { s.Mid(6); }, CM_E_RANGE_OUT_OF_RANGE},
        {"GetAt(length)", [&] { s.GetAt(5); }, CM_E_INDEX_OUT_OF_RANGE},
        {"Insert(length + 1)", [&] { CCmString t(s); t.Insert(6, u'x', 1); }, CM_E_INDEX_OUT_OF_RANGE},
        {"Keep(length + 1, 0)", [&] { CCmString t(s); t.Keep(6, 0); }, CM_E_INDEX_OUT_OF_RANGE},
        {"Keep(2, 4)", [&] { CCmString t(s); t.Keep(2, 4); }, CM_E_RANGE_OUT_OF_RANGE},
        {"Left(length)", [&] { EXPECT_EQ(Str(s.Left(5)), u"hello"); }, S_OK},
        {"Mid(length)", [&] { EXPECT_TRUE(s.Mid(5).IsEmpty()); }, S_OK},
        {"Mid(2)", [&] { EXPECT_EQ(Str(s.Mid(2)), u"llo"); }, S_OK},
        {"Left(0)", [&] { EXPECT_TRUE(s.Left(0).IsEmpty()); }, S_OK},
        {"Keep(1, 3)", [&] { CCmString t(s); t.Keep(1, 3); EXPECT_EQ(Str(t), u"ell"); }, S_OK},
        {"Insert(length) appends",
         [&] { CCmString t(s); t.Insert(5, u'!', 2); EXPECT_EQ(Str(t), u"hello!!"); }, S_OK},
        {"Insert of none", [&] { CCmString t(s); t.Insert(2, u'!', 0); EXPECT_EQ(Str(t), u"hello"); }, S_OK},
        {"GetAt(4)", [&] { EXPECT_EQ(s.GetAt(4), u'o'); }, S_OK},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CodeOf(c.call), c.code) << c.what;
    EXPECT_EQ(Str(s), u"hello");
}

TEST(StringTest, LengthsThatDoNotFitAreRefused)
{
    CCmString s(u"abc");
    EXPECT_EQ(CodeOf([&] { s.Insert(1, u'x', 0xFFFFFFFFu); }), E_OUTOFMEMORY);
    EXPECT_EQ(CodeOf([&] { s.Insert(3, u'x', CCmString::kMaxLength - 2); }), E_OUTOFMEMORY);
    EXPECT_EQ(CodeOf([&] { s.LockBuffer(0xFFFFFFFFu, false); }), E_OUTOFMEMORY);
    EXPECT_EQ(Str(s), u"abc");
    EXPECT_EQ(CodeOf([&] { s.UnlockBuffer(); }), CM_E_NOT_LOCKED);
}

TEST(StringTest, Search)
{
    const CCmString s(u"a.b.c");
    ULONG pos = 99;
    EXPECT_TRUE(s.Find(u'.', pos));
    EXPECT_EQ(pos, 1u);
    EXPECT_FALSE(s.Find(u'x', pos));
    EXPECT_EQ(pos, 5u);
    EXPECT_FALSE(s.Find(u'\0', pos));
    EXPECT_EQ(pos, 5u);

    EXPECT_TRUE(s.Find(u"b.c", pos));
    EXPECT_EQ(pos, 2u);
    pos = 99;
    EXPECT_FALSE(s.Find(u"", pos));
    EXPECT_EQ(pos, 5u);
    pos = 99;
    EXPECT_FALSE(s.Find(static_cast<LPCWSTR>(nullptr), pos));
    EXPECT_EQ(pos, 5u);

    EXPECT_TRUE(s.FindOneOf(u"cb", pos));
    EXPECT_EQ(pos, 2u);
    EXPECT_FALSE(s.FindOneOf(u"", pos));
    EXPECT_EQ(pos, 5u);

    EXPECT_TRUE(s.ReverseFind(u'.', pos));
    EXPECT_EQ(pos, 3u);
    EXPECT_FALSE(s.ReverseFind(u'x', pos));
    EXPECT_EQ(pos, 0xFFFFFFFFu);

    const CCmString empty;
    EXPECT_FALSE(empty.Find(u"a", pos));
    EXPECT_EQ(pos, 0u);
}

TEST(StringTest, Comparison)
{
    struct Case {
        const char16_t* left;
        const char16_t* right;
        int ordinal;
        int noCase;
    };
    const Case cases[] = {
        {u"B", u"a", -1, 1},
        {u"abc", u"abc", 0, 0},
        {u"ABC", u"abc", -1, 0},
        {u"ab", u"abc", -1, -1},
        {u"a", nullptr, 1, 1},
        {u"", nullptr, 0, 0},
        {u"\xE9", u"z", 1, 1}, // by code-unit value, no locale
        {u"_", u"A", 1, -1},   // without case '_' sorts before letters
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const CCmString s(cases[i].left);
        EXPECT_EQ(s.Compare(cases[i].right), cases[i].ordinal) << "case " << i;
        EXPECT_EQ(s.CompareNoCase(cases[i].right), cases[i].noCase) << "case " << i;
    }
}

TEST(StringTest, TrimReplaceLower)
{
    CCmString s(u" \t a b  ");
    CCmString right(s);
    right.TrimRight();
    EXPECT_EQ(Str(right), u" \t a b");
    s.TrimLeft();
    EXPECT_EQ(Str(s), u"a b  ");

    for (const char16_t* blanks : {u"   ", u"\r\n"}) {
        CCmString left(blanks), rightOnly(blanks);
        left.TrimLeft();
        rightOnly.TrimRight();
        EXPECT_TRUE(left.IsEmpty());
        EXPECT_TRUE(rightOnly.IsEmpty());
    }

    CCmString original(u"a-b-c");
    CCmString replaced(original);
    EXPECT_EQ(replaced.Replace(u'-', u'+'), 2u);
    EXPECT_EQ(Str(replaced), u"a+b+c");
    EXPECT_EQ(Str(original), u"a-b-c");
    CCmString empty;
    EXPECT_EQ(empty.Replace(u'a', u'b'), 0u);

    CCmString mixed(u"AbC_\xC4");
    CCmString lower(mixed);
    lower.MakeLower();
    EXPECT_EQ(Str(lower), u"abc_\xC4");
    EXPECT_EQ(Str(mixed), u"AbC_\xC4");
}

TEST(StringTest, Concatenation)
{
    const CCmString s(u"mid");
    EXPECT_EQ(Str(s + CCmString(u"R")), u"midR");
    EXPECT_EQ(Str(s + u"R"), u"midR");
    EXPECT_EQ(Str(u"L" + s), u"Lmid");
    EXPECT_EQ(Str(s + static_cast<LPCWSTR>(nullptr)), u"mid");
    EXPECT_EQ(Str(s.Concat(u'{', 1, false).Concat(u'}', 1, true)), u"{mid}");
    EXPECT_EQ(Str(s), u"mid");

    const CCmString withZero(u"a\0b", 3);
    EXPECT_EQ(withZero.GetLength(), 3u);
    EXPECT_EQ(Str(s + withZero), std::u16string(u"mida\0b", 6));
}

TEST(StringTest, LentBufferIsCopiedNotSharedAndUnlockSetsTheLength)
{
    CCmString s(u"abc");
    WCHAR* buffer = s.LockBuffer(100, false);
    EXPECT_EQ(std::u16string(buffer), u"abc");

    CCmString copy(s);
    EXPECT_NE(copy.c_str(), s.c_str());
    EXPECT_EQ(Str(copy), u"abc");

    std::u16string(u"hello").copy(buffer, 5);
    EXPECT_EQ(CodeOf([&] { s.UnlockBuffer(101); }), CM_E_LENGTH_EXCEEDS_CAPACITY);
    EXPECT_EQ(CodeOf([&] { s.LockBuffer(1, false); }), CM_E_ALREADY_LOCKED);
    s.UnlockBuffer(5);
    EXPECT_EQ(Str(s), u"hello");
    EXPECT_EQ(Str(copy), u"abc");
    EXPECT_EQ(CodeOf([&] { s.UnlockBuffer(5); }), CM_E_NOT_LOCKED);

    // Once unlocked it is shared again.
    CCmString again(s);
    EXPECT_EQ(again.c_str(), s.c_str());
}

TEST(StringTest, AssignmentIntoALentBufferCopiesTheText)
{
    CCmString target;
    WCHAR* buffer = target.LockBuffer(10, false);
    const CCmString source(u"new");
    target = source;
    EXPECT_EQ(target.c_str(), buffer);
    target.UnlockBuffer();
    EXPECT_EQ(Str(target), u"new");
}

TEST(StringTest, UnlockWithoutLengthReadsTheTerminatedText)
{
    CCmString s;
    WCHAR* buffer = s.LockBuffer(4, false);
    std::u16string(u"ab").copy(buffer, 3);
    buffer[2] = 0;
    s.UnlockBuffer();
    EXPECT_EQ(Str(s), u"ab");

    // A writer that filled every unit without a terminator.
    buffer = s.LockBuffer(4, false);
    std::u16string(u"wxyz").copy(buffer, 4);
    s.UnlockBuffer();
    EXPECT_EQ(Str(s), u"wxyz");
}

TEST(StringTest, ExclusiveLockRefusesGrowthAndSharedLockGrows)
{
    const CCmString twenty(u"01234567890123456789");
    CCmString exclusive;
    WCHAR* buffer = exclusive.LockBuffer(10, true);
    EXPECT_EQ(CodeOf([&] { exclusive += twenty; }), CM_E_LOCKED);
    EXPECT_EQ(exclusive.c_str(), buffer);
    EXPECT_TRUE(exclusive.IsEmpty());
    exclusive += u"fits";
    EXPECT_EQ(exclusive.c_str(), buffer);
    exclusive.UnlockBuffer(4);
    EXPECT_EQ(Str(exclusive), u"fits");

    CCmString lent;
    lent.LockBuffer(10, false);
    lent += twenty;
    lent.UnlockBuffer(20);
    EXPECT_EQ(Str(lent), Str(twenty));
}

TEST(StringTest, WriteThroughAStaleLentPointerIsCaught)
{
    AssertRecorder recorder;
    CCmString s;
    WCHAR* stale = s.LockBuffer(4, false);
    s += u"grows beyond four";
    EXPECT_NE(s.c_str(), stale);
    stale[0] = u'x'; // still live memory: kept until the loan ends
    s.UnlockBuffer();
    EXPECT_EQ(Str(s), u"grows beyond four");
    if (CM_DEBUG_CHECKS) {
        ASSERT_EQ(AssertRecorder::Messages().size(), 1u);
    }

    // Growth without a stale write is silent.
    AssertRecorder::Messages().clear();
    CCmString t;
    t.LockBuffer(2, false);
    t += u"abc";
    t += u"defgh";
    t.UnlockBuffer();
    EXPECT_TRUE(AssertRecorder::Messages().empty());
}

TEST(StringTest, GetBufferUnsharesWithoutLocking)
{
    CCmString s(u"abc");
    CCmString copy(s);
    WCHAR* buffer = s.GetBuffer();
    buffer[0] = u'X';
    EXPECT_EQ(Str(s), u"Xbc");
    EXPECT_EQ(Str(copy), u"abc");
    CCmString shared(s);
    EXPECT_EQ(shared.c_str(), s.c_str());

    CCmString empty;
    empty.GetBuffer()[0] = 0;
    EXPECT_EQ(CCmString().c_str()[0], 0);
}

TEST(StringTest, Numbers)
{
    struct Case {
        const char16_t* text;
        ULONG radix;
        HRESULT code32;
        ULONG value32;
        HRESULT code64;
    };
    const HRESULT ok = S_OK;
    const Case cases[] = {
        {u" 42 ", 10, ok, 42, ok},
        {u"\t7\r\n", 10, ok, 7, ok},
        {u"42a", 10, CM_E_INVALID_NUMBER, 0, CM_E_INVALID_NUMBER},
        {u"", 10, CM_E_INVALID_NUMBER, 0, CM_E_INVALID_NUMBER},
        {u"   ", 10, CM_E_INVALID_NUMBER, 0, CM_E_INVALID_NUMBER},
        {u"-5", 10, CM_E_NUMBER_OUT_OF_RANGE, 0, CM_E_NUMBER_OUT_OF_RANGE},
        {u"-0", 10, CM_E_NUMBER_OUT_OF_RANGE, 0, CM_E_NUMBER_OUT_OF_RANGE},
        {u"4294967295", 10, ok, 0xFFFFFFFFu, ok},
        {u"4294967296", 10, CM_E_NUMBER_OUT_OF_RANGE, 0, ok},
        {u"18446744073709551616", 10, CM_E_NUMBER_OUT_OF_RANGE, 0, CM_E_NUMBER_OUT_OF_RANGE},
        {u"ff", 16, ok, 255, ok},
        {u"z", 36, ok, 35, ok},
        {u"2", 2, CM_E_INVALID_NUMBER, 0, CM_E_INVALID_NUMBER},
    };
    for (const Case& c : cases) {
        const CCmString s(c.text);
        ULONG value32 = 0;
        CCmRef<CCmError> error = s.TryToULong(c.radix, value32);
        EXPECT_EQ(error ? error->GetCode() : S_OK, c.code32) << "radix " << c.radix;
        if (!error)
            EXPECT_EQ(value32, c.value32);
        else
            EXPECT_TRUE(error->GetText().IsEmpty());
        ULONGLONG value64 = 0;
        error = s.TryToUInt64(c.radix, value64);
        EXPECT_EQ(error ? error->GetCode() : S_OK, c.code64);
    }
    ULONGLONG big = 0;
    EXPECT_FALSE(CCmString(u"4294967296").TryToUInt64(10, big));
    EXPECT_EQ(big, 0x100000000ull);

    for (ULONG radix : {0u, 1u, 37u}) {
        ULONG ignored = 0;
        EXPECT_EQ(CodeOf([&] { CCmString(u"1").TryToULong(radix, ignored); }), E_INVALIDARG) << radix;
    }

    EXPECT_EQ(CCmString(u" 17 ").ToULong(10), 17u);
    try {
        CCmString(u"x").ToULong(10);
        ADD_FAILURE();
    } catch (const CCmErrorException& e) {
        EXPECT_EQ(e.GetCode(), CM_E_INVALID_NUMBER);
    }
}

TEST(StringTest, Doubles)
{
    EXPECT_DOUBLE_EQ(CCmString(u" 1.5 ").ToDouble(), 1.5);
    EXPECT_DOUBLE_EQ(CCmString(u"-2e3").ToDouble(), -2000.0);
    struct Case {
        const char16_t* text;
        HRESULT code;
    };
    const Case cases[] = {
        {u"", CM_E_INVALID_NUMBER},
        {u"  ", CM_E_INVALID_NUMBER},
        {u"1.5x", CM_E_INVALID_NUMBER},
        {u"abc", CM_E_INVALID_NUMBER},
        {u"1e999", CM_E_NUMBER_OUT_OF_RANGE},
        {u"-1e999", CM_E_NUMBER_OUT_OF_RANGE},
    };
    for (const Case& c : cases) {
        double value = 7;
        CCmRef<CCmError> error = CCmString(c.text).TryToDouble(value);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->GetCode(), c.code);
        EXPECT_EQ(value, 7);
        EXPECT_EQ(CodeOf([&] { CCmString(c.text).ToDouble(); }), c.code);
    }
}

TEST(StringTest, Format)
{
    CCmString s;
    s.Format(u"error_%08lx", static_cast<ULONG>(0xC2000005));
    EXPECT_EQ(Str(s), u"error_c2000005");

    s.Format(u"%2$s=%1$d", 7, CCmString(u"x"));
    EXPECT_EQ(Str(s), u"x=7");

    s.Format(nullptr);
    EXPECT_TRUE(s.IsEmpty());

    // A directive that does not fit its argument leaves a valid, marked text.
    s.Format(u"[%s]", 5);
    EXPECT_EQ(s.c_str()[s.GetLength()], 0);
    EXPECT_NE(Str(s).find(u"%s"), std::u16string::npos);

    CCmString exclusive;
    exclusive.LockBuffer(3, true);
    EXPECT_EQ(CodeOf([&] { exclusive.Format(u"%s", u"too long"); }), CM_E_LOCKED);
}
