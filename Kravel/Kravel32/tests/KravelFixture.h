// Fixture of the API library's tests: a fresh kernel and system root per
// test, the boards' drivers loaded, and every board the library opened closed
// again at the end (the library's tables live as long as the process).
#pragma once

#include "Kravel/Kravel32/Kravel.h"
#include "Kravel/Kravel32/tests/BoardServer.h"

#include "Include/BoardRegistry.h"
#include "Platform/Base/LastError.h"
#include "Platform/Kernel/testing/KernelTest.h"
#include "Platform/Win32/DeviceIo.h"
#include "Simulation/Drivers/Nesbor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace kravel::testing {

namespace nesbor = sim::drivers::nesbor;

class KravelTestBase : public plat::kernel::testing::KernelTest {
protected:
    void StartServer(std::shared_ptr<BoardServer> server)
    {
        server_ = std::move(server);
        server_->Start();
    }

    void TearDown() override
    {
        for (unsigned board = 0; board < 256; ++board)
            kravel_end(static_cast<UCHAR>(board));
        if (server_)
            server_->Stop();
        plat::kernel::testing::KernelTest::TearDown();
    }

    // Call sites wrap this in ASSERT_NO_FATAL_FAILURE: the server's checks
    // only leave the helper, and a test must not run on a half-added board.
    void AddBoard(UCHAR board, ULONG typeId, ULONG mode) { server_->AddBoard(board, typeId, mode); }

    std::shared_ptr<BoardServer> server_;
};

// Tests that run against the test doubles only (drivers that misbehave on
// purpose, requests only a double answers freely).
class KravelTest : public KravelTestBase {
protected:
    void SetUp() override
    {
        KravelTestBase::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartServer(DoubleServer()));
    }
};

// Tests that run against every board server.
class KravelServerTest : public KravelTestBase,
                         public ::testing::WithParamInterface<std::shared_ptr<BoardServer>> {
protected:
    void SetUp() override
    {
        KravelTestBase::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartServer(GetParam()));
    }
};

// Parameterised tests name their cases after the server.
inline void PrintTo(const std::shared_ptr<BoardServer>& server, std::ostream* os) { *os << server->Name(); }

// Access masks as a device's create request sees them (CreateFile adds
// SYNCHRONIZE and FILE_READ_ATTRIBUTES to what the caller asks).
MATCHER_P(HasAccess, bits, "") { return (arg & bits) == static_cast<ACCESS_MASK>(bits); }
MATCHER_P(LacksAccess, bits, "") { return (arg & bits) == 0; }

inline service_descr Header(UCHAR layer, UCHAR service, UCHAR primitive, USHORT commRef = 0, SHORT result = 0)
{
    service_descr header{};
    header.comm_ref = commRef;
    header.layer = layer;
    header.service = service;
    header.primitive = primitive;
    header.user_tag = 0x5A;
    header.result = result;
    return header;
}

// A block as a driver returns it: header, then data.
inline Bytes Block(const service_descr& header, const Bytes& data = {})
{
    Bytes block(sizeof(header));
    std::memcpy(block.data(), &header, sizeof(header));
    // Reserving first also keeps g++ 12 from a false -Warray-bounds on the insert.
    block.reserve(block.size() + data.size());
    block.insert(block.end(), data.begin(), data.end());
    return block;
}

inline service_descr HeaderOf(const Bytes& block)
{
    service_descr header{};
    std::memcpy(&header, block.data(), sizeof(header));
    return header;
}

} // namespace kravel::testing
