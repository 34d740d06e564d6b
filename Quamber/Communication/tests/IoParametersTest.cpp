// The channel's registry time-outs: defaults, clamping, and the time-outs
// computed from them.
#include "Quamber/Communication/IoParameters.h"

#include "Platform/Testing/TempSystemRoot.h"
#include "Platform/Win32/Registry.h"

#include "Platform/Testing/TestNames.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

class IoParametersTest : public plat::testing::SystemRootTest {
protected:
    // Writes a four-byte REG_DWORD through Set, so each case stores exactly the number the channel
    // reads.
    void SetDword(const char16_t* name, DWORD value) { Set(name, REG_DWORD, &value, sizeof value); }
    // Creates the parameters key under HKEY_LOCAL_MACHINE if it is missing, then stores one value
    // of any type and size. The ASSERTs here only return from this void function, so callers wrap
    // it in ASSERT_NO_FATAL_FAILURE to stop the test.
    void Set(const char16_t* name, DWORD type, const void* data, DWORD size)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, IO_PARAMETERS_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  0);
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), 0);
        RegCloseKey(key);
    }
};

TEST_F(IoParametersTest, DefaultsWithoutTheKey)
{
    // No value has been written in this test, so every field shows its built-in default.
    const TioParameters p = IoReadParameters();
    EXPECT_EQ(p.InitialSendTimeout, 4000u);
    EXPECT_EQ(p.MaxConnectRetryTime, 5000u);
    EXPECT_EQ(p.MaxIdleTime, 0u);
    EXPECT_EQ(p.RequestTimeout, 0u);
    EXPECT_EQ(p.SetAddressTimeout, 5000u);
    EXPECT_EQ(p.ReadSleepTime, 20u);
}

struct ValueCase {
    const char* name;
    const char16_t* value;
    DWORD written;
    // Pointer to the TioParameters field the case checks; it is applied with .* to the freshly
    // read parameters.
    ULONG TioParameters::*field;
    ULONG used;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class IoParameterValueTest : public IoParametersTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(IoParameterValueTest, IsClampedToItsRange)
{
    ASSERT_NO_FATAL_FAILURE(SetDword(GetParam().value, GetParam().written));
    // used is the value kept after clamping. ReadSleepTime stays within 1 to 1000 and
    // InitialSendTimeout within 1 to 65535. A nonzero RequestTimeout stays within 100 to 3600000,
    // and a nonzero SetAddressTimeout is held to at most 60000. Zero RequestTimeout and zero
    // SetAddressTimeout stay 0. MaxIdleTime and MaxConnectRetryTime are taken as read.
    EXPECT_EQ(IoReadParameters().*GetParam().field, GetParam().used);
}

INSTANTIATE_TEST_SUITE_P(
    Values, IoParameterValueTest,
    ::testing::Values(
        ValueCase{"ReadSleepTimeZero", u"ReadSleepTime", 0, &TioParameters::ReadSleepTime, 1},
        ValueCase{"ReadSleepTimeForever", u"ReadSleepTime", 0xFFFFFFFF, &TioParameters::ReadSleepTime, 1000},
        ValueCase{"ReadSleepTimeInRange", u"ReadSleepTime", 50, &TioParameters::ReadSleepTime, 50},
        ValueCase{"RequestTimeoutZeroComputes", u"RequestTimeout", 0, &TioParameters::RequestTimeout, 0},
        ValueCase{"RequestTimeoutTooShort", u"RequestTimeout", 1, &TioParameters::RequestTimeout, 100},
        ValueCase{"RequestTimeoutHuge", u"RequestTimeout", 0xFFFFFFFF, &TioParameters::RequestTimeout, 3600000},
        ValueCase{"SetAddressTimeoutHuge", u"SetAddressTimeout", 0x7FFFFFFF, &TioParameters::SetAddressTimeout,
                  60000},
        ValueCase{"SetAddressTimeoutZero", u"SetAddressTimeout", 0, &TioParameters::SetAddressTimeout, 0},
        ValueCase{"SendTimeoutZero", u"InitialSendTimeout", 0, &TioParameters::InitialSendTimeout, 1},
        ValueCase{"SendTimeoutBeyond16Bits", u"InitialSendTimeout", 70000, &TioParameters::InitialSendTimeout, 65535},
        ValueCase{"MaxIdleTimeAsRead", u"MaxIdleTime", 0xFFFFFFFF, &TioParameters::MaxIdleTime, 0xFFFFFFFF},
        ValueCase{"MaxConnectRetryTimeAsRead", u"MaxConnectRetryTime", 7, &TioParameters::MaxConnectRetryTime, 7}),
    plat::testing::CaseName());

// A value of the wrong type (REG_SZ) or the wrong size (two bytes tagged REG_DWORD) is ignored, so
// the defaults 20 and 5000 remain.
TEST_F(IoParametersTest, ValueOfAnotherTypeKeepsTheDefault)
{
    const char16_t text[] = u"50";
    ASSERT_NO_FATAL_FAILURE(Set(u"ReadSleepTime", REG_SZ, text, sizeof text));
    const BYTE shortValue[2] = {1, 0};
    ASSERT_NO_FATAL_FAILURE(Set(u"SetAddressTimeout", REG_DWORD, shortValue, sizeof shortValue));
    const TioParameters p = IoReadParameters();
    EXPECT_EQ(p.ReadSleepTime, 20u);
    EXPECT_EQ(p.SetAddressTimeout, 5000u);
}

TEST(IoTimeoutsTest, RequestExpiryAndChainTimeout)
{
    TioParameters p;
    // With RequestTimeout 0, the expiry is 40 times the send time-out plus 5000: 40 x 4000 + 5000
    // = 165000, and 40 x 65535 + 5000 = 2626400.
    EXPECT_EQ(IoRequestExpiry(p, 4000), 165000u);
    EXPECT_EQ(IoRequestExpiry(p, 65535), 2626400u);
    // For 0xFFFFFFFF the product no longer fits a ULONG, so the result is held at 0xFFFFFFFF.
    EXPECT_EQ(IoRequestExpiry(p, 0xFFFFFFFF), 0xFFFFFFFFu) << "saturates instead of wrapping";
    EXPECT_EQ(IoChainTimeout(p), IO_CHAIN_TIMEOUT_DEFAULT);
    // A nonzero RequestTimeout replaces both computations: expiry and chain time-out both become
    // 2000, whatever the send time-out.
    p.RequestTimeout = 2000;
    EXPECT_EQ(IoRequestExpiry(p, 4000), 2000u);
    EXPECT_EQ(IoChainTimeout(p), 2000u);
}

} // namespace
