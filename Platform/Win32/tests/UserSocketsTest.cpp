// Host-name look-up: a test's answers in place of the system's resolver,
// the start-up the calls need, and dotted text.
#include "Platform/Win32/FaultInjection.h"
#include "Platform/Win32/Sockets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class SocketsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // An empty resolver removes the test's answers, so the next test sees none.
        plat::win32::SetHostResolver({});
        // Each successful WSAStartup needs its own WSACleanup. Calling it until one fails unwinds
        // them all, so every test starts uninitialised, which the start-up test relies on.
        while (WSACleanup() == 0) {
        }
    }
    static std::string FirstAddress(const HOSTENT* host)
    {
        IN_ADDR address{};
        // Reads only the first address, as four bytes in network order.
        std::memcpy(&address.S_un.S_addr, host->h_addr_list[0], 4);
        return inet_ntoa(address);
    }
};

TEST_F(SocketsTest, NamesAreAnsweredByTheResolverATestSets)
{
    WSADATA data{};
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    plat::win32::SetHostResolver([](const std::string& name) {
        if (name == "gateway-1")
            return std::vector<plat::win32::Ipv4Address>{{192, 168, 10, 7}, {10, 0, 0, 1}};
        // Any other name gets an empty list, which gethostbyname reports as WSAHOST_NOT_FOUND.
        return std::vector<plat::win32::Ipv4Address>{};
    });
    const HOSTENT* host = gethostbyname("gateway-1");
    ASSERT_TRUE(host);
    EXPECT_EQ(host->h_addrtype, AF_INET_WINDOWS);
    EXPECT_EQ(host->h_length, 4);
    EXPECT_EQ(FirstAddress(host), "192.168.10.7");
    ASSERT_TRUE(host->h_addr_list[1]);
    EXPECT_FALSE(host->h_addr_list[2]);

    EXPECT_FALSE(gethostbyname("nowhere"));
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
}

TEST_F(SocketsTest, LookUpsNeedTheStartUpAndItsFailureIsReported)
{
    // Even a numeric name fails before start-up.
    EXPECT_FALSE(gethostbyname("127.0.0.1"));
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    {
        plat::fault::ScopedFault fault(plat::fault::Point::SocketStartup);
        WSADATA data{};
        // While the injected failure is in scope, start-up returns WSASYSNOTREADY.
        EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), WSASYSNOTREADY);
    }
    WSADATA data{};
    // Version 1.0 is refused, while 1.1 and 2.2 are accepted.
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &data), WSAVERNOTSUPPORTED);
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    // A numeric name needs no look-up: the system's resolver answers it locally.
    const HOSTENT* host = gethostbyname("127.0.0.1");
    ASSERT_TRUE(host);
    EXPECT_EQ(FirstAddress(host), "127.0.0.1");
}

TEST_F(SocketsTest, DottedTextOfAnAddress)
{
    IN_ADDR address{};
    // The four bytes are printed in memory order, first byte first.
    address.S_un.S_un_b = {255, 0, 10, 1};
    EXPECT_STREQ(inet_ntoa(address), "255.0.10.1");
}

} // namespace
