// Test support: every test gets its own system root (and so its own registry
// store, firmware folder and application data), and may run in virtual time.
#pragma once

#include "Platform/Base/SystemRoot.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace plat::testing {

// Creates a fresh temporary root and points PROFIBUS_SYSTEM_ROOT at it for
// its lifetime; the previous value is restored and the folder removed after.
class TempSystemRoot {
public:
    TempSystemRoot();
    ~TempSystemRoot();
    TempSystemRoot(const TempSystemRoot&) = delete;
    TempSystemRoot& operator=(const TempSystemRoot&) = delete;

    const std::filesystem::path& Path() const { return root_.Path(); }

private:
    TemporarySystemRoot root_;
};

// Fixture base: a fresh root per test.
class SystemRootTest : public ::testing::Test {
protected:
    TempSystemRoot root_;
};

// Fixture base: a fresh root per test, in virtual time.
class VirtualTimeTest : public SystemRootTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace plat::testing
