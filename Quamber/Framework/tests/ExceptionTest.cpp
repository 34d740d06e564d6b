#include "Quamber/Framework/CmError.h"
#include "Quamber/Framework/CmException.h"
#include "FrameworkTestSupport.h"

#include <gtest/gtest.h>

using cmtest::Str;

TEST(ExceptionTest, FrameworkCodesHaveTheirValuesAndLieInTheFrameworkBlock)
{
    struct Case {
        HRESULT code;
        uint32_t value;
    };
    const Case cases[] = {
        {CM_E_INVALID_HEX_TEXT, 0xC2000000},
        {CM_E_IO_CHANNEL_NOT_FOUND, 0xC2000001},
        {CM_E_INDEX_OUT_OF_RANGE, 0xC2000002},
        {CM_E_RANGE_OUT_OF_RANGE, 0xC2000003},
        {CM_E_INVALID_COMMUNICATION_REFERENCE, 0xC2000004},
        {CM_E_LOCKED, 0xC2000005},
        {CM_E_WRONG_RUN_STATE, 0xC2000006},
        {CM_E_CHANNEL_FAILURE, 0xC2000007},
        {CM_E_COMMUNICATION_ERROR, 0xC2000008},
        {CM_E_COMMUNICATION_ERROR_NEGATIVE, 0xC2000009},
        {CM_E_DPV1_ERROR, 0xC200000A},
        {CM_E_SHORT_WRITE, 0xC200000B},
        {CM_E_NO_CONTAINER, 0xC200000C},
        {CM_E_NO_CURRENT_ELEMENT, 0xC200000D},
        {CM_E_UNEXPECTED_WAIT_RESULT, 0xC200000E},
        {CM_E_DIMENSION_OUT_OF_RANGE, 0xC200000F},
        {CM_E_WRONG_DIMENSION_COUNT, 0xC2000010},
        {CM_E_NOT_LOCKED, 0xC2000011},
        {CM_E_WRONG_TYPE, 0xC2000012},
        {CM_E_ALREADY_LOCKED, 0xC2000014},
        {CM_E_LENGTH_EXCEEDS_CAPACITY, 0xC2000015},
        {CM_E_WRONG_THREAD_STATE, 0xC2000016},
        {CM_E_THREAD_START_FAILED, 0xC2000017},
        {CM_E_THREAD_STILL_ACTIVE, 0xC2000018},
        {CM_E_INVALID_NUMBER, 0xC200001A},
        {CM_E_NUMBER_OUT_OF_RANGE, 0xC200001B},
        {CM_E_INVALID_UTF8_DATA, 0xC200001C},
        {CM_E_INVALID_UTF16_DATA, 0xC200001D},
        {CM_E_REPLACEMENT_NOT_REPRESENTABLE, 0xC200001E},
        {CM_E_TLS_ALLOC_FAILED, 0xC200001F},
        {CM_E_TLS_NOT_ALLOCATED, 0xC2000020},
        {CM_E_NO_THREAD_OBJECT, 0xC2000021},
        {CM_E_INVALID_REGISTRY_ROOT, 0xC2000023},
        {CM_E_KEY_NOT_OWNED, 0xC2000024},
        {CM_E_KEY_NOT_OPEN, 0xC2000025},
        {CM_E_WRONG_VALUE_TYPE, 0xC2000026},
        {CM_E_INVALID_MULTIBYTE_DATA, 0xC2000027},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<uint32_t>(c.code), c.value);
        EXPECT_TRUE(CmIsFrameworkCode(c.code)) << std::hex << c.value;
        EXPECT_TRUE(CmIsOwnCode(c.code)) << std::hex << c.value;
    }
}

TEST(ExceptionTest, CodeFamilyBoundaries)
{
    const HRESULT lifecycleInProgress = HResult(0xC2000300);
    EXPECT_TRUE(CmIsOwnCode(lifecycleInProgress));
    EXPECT_FALSE(CmIsFrameworkCode(lifecycleInProgress));
    EXPECT_TRUE(CmIsOwnCode(HResult(0xC200FFFF)));
    EXPECT_FALSE(CmIsOwnCode(HResult(0xC2010000)));
    EXPECT_FALSE(CmIsOwnCode(HResult(0xC1FFFFFF)));
    EXPECT_FALSE(CmIsOwnCode(E_ACCESSDENIED));
    EXPECT_FALSE(CmIsFrameworkCode(HResult(0xC2000100)));
}

TEST(ExceptionTest, CodeExceptionCaughtAsRootGivesItsCodeAndAnErrorWithEmptyText)
{
    try {
        throw CCmCodeException(E_POINTER);
    } catch (const CCmException& e) {
        EXPECT_EQ(static_cast<uint32_t>(e.GetCode()), 0x80004003u);
        CCmRef<CCmError> error = e.GetError();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->GetCode(), E_POINTER);
        EXPECT_TRUE(error->GetText().IsEmpty());
        EXPECT_EQ(cmtest::CountOf(error), 1u);
    }
}

TEST(ExceptionTest, ErrorThrowCarriesTheSameErrorObject)
{
    CCmRef<CCmError> error(new CCmError(CM_E_LOCKED, CCmString(u"locked")));
    try {
        error->Throw();
    } catch (const CCmException& e) {
        EXPECT_EQ(e.GetCode(), CM_E_LOCKED);
        EXPECT_EQ(e.GetError().Get(), error.Get());
        const auto* carried = dynamic_cast<const CCmErrorException*>(&e);
        ASSERT_NE(carried, nullptr);
        EXPECT_EQ(Str(carried->GetText()), u"locked");
        // This test's reference and the exception's.
        EXPECT_EQ(cmtest::CountOf(error), 2u);
    }
    EXPECT_EQ(cmtest::CountOf(error), 1u);
}

TEST(ExceptionTest, ErrorExceptionRefusesAnEmptyError)
{
    EXPECT_EQ(cmtest::CodeOf([] { CCmErrorException e{CCmRef<CCmError>()}; }), E_POINTER);
}
