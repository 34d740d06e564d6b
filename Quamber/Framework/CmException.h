// The framework's exceptions and its own result codes.
//
// Every failure inside the DTM is thrown by value as a CCmException and
// caught by reference to it; CCmCodeException carries one HRESULT-style code.
// The DTM's own codes are 0xC2000000 plus a 16-bit number: 0x0000-0x00FF
// belong to the framework, 0x0100-0x0BFF to the DTM's modules.
#pragma once

#include "Platform/Base/Status.h"

template <class T>
class CCmRef;
class CCmError;

// ---- Code family ----
inline constexpr HRESULT CM_E_FIRST_OWN_CODE = HResult(0xC2000000);
inline constexpr HRESULT CM_E_LAST_OWN_CODE = HResult(0xC200FFFF);
inline constexpr HRESULT CM_E_LAST_FRAMEWORK_CODE = HResult(0xC20000FF);

// The DTM's own code family (its texts come from the language file).
inline constexpr bool CmIsOwnCode(HRESULT code)
{
    return static_cast<uint32_t>(code) >= static_cast<uint32_t>(CM_E_FIRST_OWN_CODE) &&
           static_cast<uint32_t>(code) <= static_cast<uint32_t>(CM_E_LAST_OWN_CODE);
}

inline constexpr bool CmIsFrameworkCode(HRESULT code)
{
    return static_cast<uint32_t>(code) >= static_cast<uint32_t>(CM_E_FIRST_OWN_CODE) &&
           static_cast<uint32_t>(code) <= static_cast<uint32_t>(CM_E_LAST_FRAMEWORK_CODE);
}

// ---- The framework's codes ----
inline constexpr HRESULT CM_E_INVALID_HEX_TEXT = HResult(0xC2000000);
// Raised by the communication channel's start when no I/O channel serves its
// board; its text takes the board name and the channel id.
inline constexpr HRESULT CM_E_IO_CHANNEL_NOT_FOUND = HResult(0xC2000001);
inline constexpr HRESULT CM_E_INDEX_OUT_OF_RANGE = HResult(0xC2000002);
inline constexpr HRESULT CM_E_RANGE_OUT_OF_RANGE = HResult(0xC2000003);
inline constexpr HRESULT CM_E_INVALID_COMMUNICATION_REFERENCE = HResult(0xC2000004);
inline constexpr HRESULT CM_E_LOCKED = HResult(0xC2000005);
inline constexpr HRESULT CM_E_WRONG_RUN_STATE = HResult(0xC2000006);
inline constexpr HRESULT CM_E_CHANNEL_FAILURE = HResult(0xC2000007);
inline constexpr HRESULT CM_E_COMMUNICATION_ERROR = HResult(0xC2000008);
inline constexpr HRESULT CM_E_COMMUNICATION_ERROR_NEGATIVE = HResult(0xC2000009);
inline constexpr HRESULT CM_E_DPV1_ERROR = HResult(0xC200000A);
inline constexpr HRESULT CM_E_SHORT_WRITE = HResult(0xC200000B);
inline constexpr HRESULT CM_E_NO_CONTAINER = HResult(0xC200000C);
inline constexpr HRESULT CM_E_NO_CURRENT_ELEMENT = HResult(0xC200000D);
inline constexpr HRESULT CM_E_UNEXPECTED_WAIT_RESULT = HResult(0xC200000E);
inline constexpr HRESULT CM_E_DIMENSION_OUT_OF_RANGE = HResult(0xC200000F);
inline constexpr HRESULT CM_E_WRONG_DIMENSION_COUNT = HResult(0xC2000010);
inline constexpr HRESULT CM_E_NOT_LOCKED = HResult(0xC2000011);
inline constexpr HRESULT CM_E_WRONG_TYPE = HResult(0xC2000012);
inline constexpr HRESULT CM_E_ALREADY_LOCKED = HResult(0xC2000014);
inline constexpr HRESULT CM_E_LENGTH_EXCEEDS_CAPACITY = HResult(0xC2000015);
inline constexpr HRESULT CM_E_WRONG_THREAD_STATE = HResult(0xC2000016);
inline constexpr HRESULT CM_E_THREAD_START_FAILED = HResult(0xC2000017);
inline constexpr HRESULT CM_E_THREAD_STILL_ACTIVE = HResult(0xC2000018);
inline constexpr HRESULT CM_E_INVALID_NUMBER = HResult(0xC200001A);
inline constexpr HRESULT CM_E_NUMBER_OUT_OF_RANGE = HResult(0xC200001B);
inline constexpr HRESULT CM_E_INVALID_UTF8_DATA = HResult(0xC200001C);
inline constexpr HRESULT CM_E_INVALID_UTF16_DATA = HResult(0xC200001D);
inline constexpr HRESULT CM_E_REPLACEMENT_NOT_REPRESENTABLE = HResult(0xC200001E);
inline constexpr HRESULT CM_E_TLS_ALLOC_FAILED = HResult(0xC200001F);
inline constexpr HRESULT CM_E_TLS_NOT_ALLOCATED = HResult(0xC2000020);
inline constexpr HRESULT CM_E_NO_THREAD_OBJECT = HResult(0xC2000021);
inline constexpr HRESULT CM_E_INVALID_REGISTRY_ROOT = HResult(0xC2000023);
inline constexpr HRESULT CM_E_KEY_NOT_OWNED = HResult(0xC2000024);
inline constexpr HRESULT CM_E_KEY_NOT_OPEN = HResult(0xC2000025);
inline constexpr HRESULT CM_E_WRONG_VALUE_TYPE = HResult(0xC2000026);
inline constexpr HRESULT CM_E_INVALID_MULTIBYTE_DATA = HResult(0xC2000027);

// ---- Exceptions ----

// The root of every exception the DTM throws.
class CCmException {
public:
    virtual ~CCmException() = default;

    virtual HRESULT GetCode() const = 0;
    // The error object of the failure: here a new error with the code and an
    // empty text (CmError.h).
    virtual CCmRef<CCmError> GetError() const;

protected:
    CCmException() = default;
    CCmException(const CCmException&) = default;
    CCmException& operator=(const CCmException&) = default;
};

// The exception thrown almost everywhere: one code, nothing else.
class CCmCodeException : public CCmException {
public:
    explicit CCmCodeException(HRESULT code) : m_code(code) {}

    HRESULT GetCode() const override { return m_code; }

private:
    HRESULT m_code;
};
