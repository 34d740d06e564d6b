// The process-wide runtime in the test's own process: the module's folder
// stands in as "C:\Program Files\Corvane\Quamber", the I/O manager is the
// test frame's fake, and gates are made through their class's creator.
#pragma once

#include "Quamber/Core/Gate.h"
#include "Quamber/Core/Runtime.h"
#include "Quamber/Core/tests/CoreTestSupport.h"

#include <gtest/gtest.h>

namespace coretest {

inline constexpr const char16_t* kStandInModule = u"C:\\Program Files\\Corvane\\Quamber\\Host.dll";

class RuntimeTest : public fdtframe::TestFrame {
protected:
    void SetUp() override
    {
        TestFrame::SetUp();
        module_ = fdtframe::LoadStandInModule(kStandInModule);
        ASSERT_NE(module_, nullptr);
        CMain::SetModuleInstance(module_);
        runtime_ = new CMain;
        CMain::SetInstance(runtime_);
        io_ = std::make_unique<fdtframe::FakeIoManagerScope>(CCmRef<fdtframe::FakeIoManager>(new fdtframe::FakeIoManager));
    }
    void TearDown() override
    {
        runtime_->WaitForPendingStops();
        io_.reset();
        CMain::SetInstance(nullptr);
        runtime_ = nullptr;
        CMain::SetModuleInstance(nullptr);
        FreeLibrary(module_);
        TestFrame::TearDown();
    }

    // A new gate as the class factory makes it; null with *hr on failure.
    plat::com::ComPtr<IUnknown> NewGate(HRESULT* hr = nullptr)
    {
        plat::com::ComPtr<IUnknown> gate;
        const HRESULT result =
            CdtmGate::_CreatorClass::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(gate.ReleaseAndGetAddressOf()));
        if (hr)
            *hr = result;
        return gate;
    }

    fdtframe::FakeIoManager& Io() { return io_->Manager(); }

    HMODULE module_ = nullptr;
    CCmRef<CMain> runtime_;
    std::unique_ptr<fdtframe::FakeIoManagerScope> io_;
};

} // namespace coretest
