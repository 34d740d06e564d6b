// PROFIBUS PA blocks: the decoders of PA data (big-endian), the records they
// fill, the accessor that reads a list of parameters of one block by their
// relative indices, the physical block's accessor, and the names of device
// manufacturers.
#pragma once

#include "Quamber/Framework/CmArray.h"
#include "Quamber/Framework/CmBuffer.h"
#include "Quamber/Framework/CmString.h"
#include "Quamber/UserInterface/AxDeviceExplorer.h"

#include <array>

struct TpaBlockObject {
    BYTE reserved = 0;
    BYTE blockObject = 0;
    BYTE parentClass = 0;
    BYTE blockClass = 0;
    ULONG ddReference = 0;
    USHORT ddRevision = 0;
    std::array<BYTE, 2> profile{};
    USHORT profileRevision = 0;
    BYTE executionTime = 0;
    USHORT numberOfParameters = 0;
    USHORT addressOfView1 = 0;
    BYTE numberOfViews = 0;
};

// Where a block lies (slot, start index, parameter count); the same shape
// holds a composite list entry (directory object index, first entry, count).
struct TpaCompositeDirectoryEntry {
    BYTE slot = 0;
    BYTE index = 0;
    USHORT parameterCount = 0;
};

struct TpaMode {
    BYTE actual = 0;
    BYTE permitted = 0;
    BYTE normal = 0;
};

struct TpaAlarmSummary {
    USHORT current = 0;
    USHORT unacknowledged = 0;
    USHORT unreported = 0;
    USHORT disabled = 0;
};

// The standard parameters of a block (relative indices 0-7) and those of a
// physical block (8-25).
struct TpaPhysicalBlock {
    TpaBlockObject blockObject;
    USHORT staticRevision = 0;
    std::array<BYTE, 32> tagDescription{};
    USHORT strategy = 0;
    BYTE alertKey = 0;
    BYTE targetMode = 0;
    TpaMode mode;
    TpaAlarmSummary alarmSummary;
    CCmString softwareRevision;
    CCmString hardwareRevision;
    USHORT deviceManufacturerId = 0;
    CCmString deviceId;
    CCmString deviceSerialNumber;
    std::array<BYTE, 4> diagnosis{};
    std::array<BYTE, 6> diagnosisExtension{};
    std::array<BYTE, 4> diagnosisMask{};
    std::array<BYTE, 6> diagnosisMaskExtension{};
    CCmString deviceCertification;
    USHORT writeLocking = 0;
    USHORT factoryReset = 0;
    std::array<BYTE, 32> descriptor{};
    std::array<BYTE, 32> deviceMessage{};
    std::array<BYTE, 16> installationDate{};
    BYTE localOperationEnable = 0;
    BYTE identNumberSelector = 0;
    BYTE hardwareWriteProtection = 0;

    void Reset() { *this = TpaPhysicalBlock(); }
};

// Relative indices of the physical block's parameters.
enum : ULONG {
    PA_REL_BLOCK_OBJECT = 0,
    PA_REL_ST_REV = 1,
    PA_REL_TAG_DESC = 2,
    PA_REL_SOFTWARE_REVISION = 8,
    PA_REL_HARDWARE_REVISION = 9,
    PA_REL_DEVICE_MAN_ID = 10,
    PA_REL_DEVICE_ID = 11,
    PA_REL_DEVICE_SER_NUM = 12,
    PA_REL_DESCRIPTOR = 20,
    PA_REL_DEVICE_MESSAGE = 21,
};

// ---- decoders: values at an offset of an object's bytes ----
// Numbers that reach past the data throw E_INVALIDARG; strings E_FAIL.
BYTE PaDecodeUnsigned8(const CCmByteBuffer& data, ULONG offset);
USHORT PaDecodeUnsigned16(const CCmByteBuffer& data, ULONG offset);
// count bytes as they stand; further bytes are ignored.
void PaDecodeOctetString(const CCmByteBuffer& data, ULONG offset, BYTE* out, ULONG count);
template <size_t N>
void PaDecodeOctetString(const CCmByteBuffer& data, ULONG offset, std::array<BYTE, N>& out)
{
    PaDecodeOctetString(data, offset, out.data(), ULONG(N));
}
// count characters of code page 1252, every one kept (blanks and zeros too).
CCmString PaDecodeVisibleString(const CCmByteBuffer& data, ULONG offset, ULONG count);
TpaMode PaDecodeMode(const CCmByteBuffer& data, ULONG offset);
TpaAlarmSummary PaDecodeAlarmSummary(const CCmByteBuffer& data, ULONG offset);
TpaBlockObject PaDecodeBlockObject(const CCmByteBuffer& data, ULONG offset);

// Reads the listed relative indices of the block at (slot, start index) one
// after the other and hands each object to ParseObject.
class CpaBlockAccessorCore : public CdevAccessor {
public:
    BYTE GetSlot() const { return m_slot; }
    BYTE GetStartIndex() const { return m_startIndex; }

protected:
    CpaBlockAccessorCore(BYTE slot, BYTE startIndex, const CCmArray<ULONG>& objects, TpaPhysicalBlock* record);

    void DoReset() override;
    void DoRun() override;
    void DoComplete() override;
    void DoReadComplete(const CCmGuid& invocationId, const CCmByteBuffer& data) override;
    void DoTransactionError(const CCmGuid& invocationId, HRESULT localError, LONG communicationError,
                            BYTE errorDecode, BYTE errorCode1, BYTE errorCode2) override;
    // Decodes the standard parameters (0-7); other indices: E_FAIL.
    virtual void ParseObject(ULONG relativeIndex, const CCmByteBuffer& data);

private:
    void ReadObject();

    BYTE m_slot;
    BYTE m_startIndex;
    CCmArray<ULONG> m_objects;
    TpaPhysicalBlock* m_record;
    CCmGuid m_invocationId;
    LONG m_position = 0;
};

class CpaPhysicalBlockAccessorCore : public CpaBlockAccessorCore {
protected:
    CpaPhysicalBlockAccessorCore(BYTE slot, BYTE startIndex, const CCmArray<ULONG>& objects,
                                 TpaPhysicalBlock* record);
    // The physical block's parameters (8-25); others go to the core.
    void ParseObject(ULONG relativeIndex, const CCmByteBuffer& data) override;

private:
    TpaPhysicalBlock* m_physicalBlock;
};

class CpaPhysicalBlockAccessor : public CpaPhysicalBlockAccessorCore {
public:
    CpaPhysicalBlockAccessor(const TpaCompositeDirectoryEntry& entry, const CCmArray<ULONG>& objects);
    TpaPhysicalBlock GetData() const { return m_data; }

protected:
    void DoReset() override;

private:
    TpaPhysicalBlock m_data;
};

struct TpaManufacturer {
    USHORT id = 0;
    CCmString name;
};

// The manufacturer of a DEVICE_MAN_ID; false (out unchanged) for an id the
// table does not hold.
bool PaGetManufacturerName(USHORT id, TpaManufacturer& manufacturer);
