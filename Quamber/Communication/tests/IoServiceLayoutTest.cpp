// The service blocks' one definition against the simulated firmware: every
// request the channel builds goes through the real V5 driver to the board,
// and every confirmation comes back readable with the channel's minimum
// sizes and records, for DP slaves and a PA device with DPV1 objects. The
// test writes and reads the Service device itself, one block at a time.
#include "Quamber/Communication/tests/IoChannelFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace io::testing {
namespace {

class ServiceLayoutTest : public IoChannelTest {
protected:
    void SetUp() override
    {
        IoChannelTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(AddBoard());
        const LPCWSTR path = u"\\\\.\\PROFIBUS\\Board0\\Pb0\\Service";
        reader_ = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        writer_ = CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(reader_, INVALID_HANDLE_VALUE);
        ASSERT_NE(writer_, INVALID_HANDLE_VALUE);
        service_timeouts timeouts{1000, 1000};
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(reader_, IOCTL_KOLMA_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0,
                                    &returned, nullptr));
    }
    void TearDown() override
    {
        for (HANDLE h : {reader_, writer_})
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
        IoChannelTest::TearDown();
    }

    // Writes the block and reads what comes back; `answer_` holds it.
    TioResponse Call(ULONG length)
    {
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(writer_, &request_, length, &written, nullptr));
        EXPECT_EQ(written, length);
        return Read();
    }
    TioResponse Read()
    {
        DWORD read = 0;
        EXPECT_TRUE(ReadFile(reader_, &answer_, sizeof answer_, &read, nullptr));
        return TioResponse(reinterpret_cast<const BYTE*>(&answer_), read);
    }
    // A confirmation of the request's service, at least as long as the
    // channel needs it.
    void ExpectConfirmation(const TioResponse& r, bool positive)
    {
        ASSERT_GE(r.Size(), SERVICE_DESCR_SIZE);
        EXPECT_EQ(r.Header().primitive, PRIMITIVE_CON);
        EXPECT_EQ(r.Header().service, request_.header.service);
        EXPECT_EQ(r.Header().layer, request_.header.layer == LAYER_FMB ? LAYER_FMB_USR : LAYER_DP_USR);
        EXPECT_EQ(r.Positive(), positive);
        EXPECT_TRUE(r.HasMinimumSize()) << "size " << r.Size();
    }
    void StartMaster()
    {
        ExpectConfirmation(Call(BuildFmbSetConfiguration(request_)), true);
        ExpectConfirmation(Call(BuildFmbSetBusParameter(request_, IoFdlBusParameters(BusParameters1M5()))), true);
        ExpectConfirmation(Call(BuildDpInitMaster(request_, kMaster)), true);
        ExpectConfirmation(Call(BuildDpActParamLoc(request_, DP_MASTER_STOP)), true);
    }

    HANDLE reader_ = INVALID_HANDLE_VALUE;
    HANDLE writer_ = INVALID_HANDLE_VALUE;
    dp_service_block request_{};
    dp_service_block answer_{};
};

TEST_F(ServiceLayoutTest, SlaveDiagnosisAndAddressSetting)
{
    ASSERT_NO_FATAL_FAILURE(StartMaster());

    TioResponse diag = Call(BuildDpSlaveDiag(request_, 3));
    ASSERT_NO_FATAL_FAILURE(ExpectConfirmation(diag, true));
    const auto* con = diag.Data<dp_slave_diag_con>();
    ASSERT_NE(con, nullptr);
    EXPECT_EQ(con->station, 3);
    EXPECT_EQ(con->diag[4] << 8 | con->diag[5], 0x1234);

    TioResponse none = Call(BuildDpSlaveDiag(request_, 9));
    ASSERT_NO_FATAL_FAILURE(ExpectConfirmation(none, false));
    EXPECT_EQ(none.Data<dp_slave_diag_con>(DP_MIN_SLAVE_DIAG_NEG_CON_SIZE - SERVICE_DESCR_SIZE)->station, 9);

    TioResponse moved = Call(BuildDpSetSlaveAdd(request_, 3, 20, 0x1234));
    ASSERT_NO_FATAL_FAILURE(ExpectConfirmation(moved, true));
    EXPECT_EQ(moved.Data<dp_set_slave_add_con>()->station, 3);
    ASSERT_NO_FATAL_FAILURE(ExpectConfirmation(Call(BuildDpSlaveDiag(request_, 20)), true));
}

TEST_F(ServiceLayoutTest, DpvOneTransfersWithAPaDevice)
{
    ASSERT_NO_FATAL_FAILURE(StartMaster());
    constexpr USHORT cr = 0x0105;   // only the low byte travels back

    TioResponse initiate = Call(BuildDpInitiate(request_, cr, kPaStation, 4000, {}, {}));
    ASSERT_NO_FATAL_FAILURE(ExpectConfirmation(initiate, true));
    EXPECT_EQ(initiate.CommRef(), 5);
    const auto* connected = initiate.Data<dp_initiate_con>();
    EXPECT_EQ(connected->status, 0);
    EXPECT_GT(connected->max_len_data_unit, 0);

    // The directory header, then the physical block's TAG_DESC (index 16 + 2).
    TioResponse header = Call(BuildDpRead(request_, cr, 1, 0, 240));
    ASSERT_NO_FATAL_FAILURE(ExpectConfirmation(header, true));
    const auto* read = header.Data<dp_read_write_con>();
    EXPECT_GE(read->length, 12);
    EXPECT_NE(header.DataBytes(sizeof(dp_read_write_con), read->length), nullptr);

    TioResponse tag = Call(BuildDpRead(request_, cr, 0, 18, 240));
    ASSERT_NO_FATAL_FAILURE(ExpectConfirmation(tag, true));
    const BYTE* text = tag.DataBytes(sizeof(dp_read_write_con), tag.Data<dp_read_write_con>()->length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), 6), "TT-101");

    UCHAR value[32];
    std::memset(value, ' ', sizeof value);
    std::memcpy(value, "TT-102", 6);
    TioResponse written = Call(BuildDpWrite(request_, cr, 0, 18, value, sizeof value));
    ASSERT_NO_FATAL_FAILURE(ExpectConfirmation(written, true));
    EXPECT_EQ(written.Data<dp_read_write_con>()->slot, 0);
    EXPECT_EQ(written.Data<dp_read_write_con>()->index, 18);

    TioResponse refused = Call(BuildDpRead(request_, cr, 1, 250, 240));
    ASSERT_NO_FATAL_FAILURE(ExpectConfirmation(refused, false));
    const auto* error = refused.Data<dpv1_error_con>();
    EXPECT_EQ(error->error_decode, 0x80);
    EXPECT_EQ(error->error_code_1, 0xB0);

    // DP_ABORT has no confirmation: the read ends empty.
    DWORD written2 = 0;
    const ULONG abortLength = BuildDpAbort(request_, cr);
    ASSERT_TRUE(WriteFile(writer_, &request_, abortLength, &written2, nullptr));
    EXPECT_EQ(Read().Size(), 0u);
    EXPECT_EQ(Firmware().Status()->connections, 0u);
}

TEST_F(ServiceLayoutTest, DpvOneStationRefusingTheConnection)
{
    ASSERT_NO_FATAL_FAILURE(StartMaster());
    // Station 3 is a DP slave without DPV1.
    TioResponse initiate = Call(BuildDpInitiate(request_, 6, 3, 4000, {}, {}));
    ASSERT_NO_FATAL_FAILURE(ExpectConfirmation(initiate, false));
    EXPECT_EQ(initiate.CommRef(), 6);
    EXPECT_NE(initiate.Data<dpv1_error_con>()->status, 0);
}

} // namespace
} // namespace io::testing
