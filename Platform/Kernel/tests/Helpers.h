// Helpers of the kernel layer's tests: user-mode requests through the I/O
// manager's entry points, and the simulated board of the test driver.
#pragma once

#include "Platform/Base/Clock.h"
#include "Platform/Kernel/Simulation.h"
#include "Platform/Kernel/UserIo.h"
#include "Platform/Kernel/testing/KernelTest.h"
#include "Platform/Kernel/tests/drivers/TestDriverInterface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kerneltest {

using namespace plat::kernel;

inline UNICODE_STRING Us(const char16_t* text)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}

// One open file object, closed (one handle) at the end of the scope.
class File {
public:
    File() = default;
    explicit File(PFILE_OBJECT file) : file_(file) {}
    File(File&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }
    File& operator=(File&& other) noexcept
    {
        Close();
        file_ = other.file_;
        other.file_ = nullptr;
        return *this;
    }
    ~File() { Close(); }
    void Close()
    {
        if (file_)
            io::CloseHandle(file_);
        file_ = nullptr;
    }
    PFILE_OBJECT get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }

private:
    PFILE_OBJECT file_ = nullptr;
};

inline NTSTATUS Open(std::u16string_view path, ACCESS_MASK access, File* file, bool synchronous = true)
{
    PFILE_OBJECT f = nullptr;
    NTSTATUS status = io::OpenFile(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   synchronous ? FILE_SYNCHRONOUS_IO_NONALERT : 0, &f);
    if (NT_SUCCESS(status))
        *file = File(f);
    return status;
}

// The end of an asynchronous request.
struct Result {
    std::mutex mutex;
    plat::clock::Condition cv;
    int calls = 0;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;

    io::RequestSink Sink()
    {
        return io::RequestSink{[](void* context, NTSTATUS status, ULONG_PTR information) {
                                   auto* r = static_cast<Result*>(context);
                                   std::lock_guard<std::mutex> guard(r->mutex);
                                   r->calls++;
                                   r->status = status;
                                   r->information = information;
                                   r->cv.NotifyAll();
                               },
                               this};
    }
    // Waits (in real time, at most 20 s) for the end.
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.WaitForReal(lock, std::chrono::seconds(20), [&] { return calls > 0; });
    }
    bool Done()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return calls > 0;
    }
};

inline NTSTATUS Control(const File& file, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                        ULONG_PTR* information = nullptr)
{
    ULONG_PTR ignored = 0;
    return io::DeviceControl(file.get(), code, in, inLength, out, outLength, {}, information ? information : &ignored);
}

// The board the test driver serves: data written by the driver is echoed
// back with an interrupt; tests raise causes themselves too.
class TestBoard {
public:
    TestBoard()
    {
        window_ = sim::CreateMemoryWindow(testdriver::kBoardPhysical, testdriver::kBoardSize);
        window_->OnWrite(testdriver::kAck, 4, [this](size_t, unsigned, uint32_t value) {
            window_->Write32(testdriver::kCause, window_->Read32(testdriver::kCause) & ~value);
            if (window_->Read32(testdriver::kCause) == 0)
                sim::SetInterruptLevel(testdriver::kBoardVector, false);
        });
        window_->OnWrite(testdriver::kDoorbell, 4, [this](size_t, unsigned, uint32_t length) {
            window_->Write32(testdriver::kDataLength, length);
            if (echo_)
                Raise(testdriver::kCauseData);
        });
    }
    // Raises an interrupt with the cause (level-sensitive: stays until acknowledged).
    void Raise(uint32_t cause)
    {
        window_->Write32(testdriver::kCause, window_->Read32(testdriver::kCause) | cause);
        sim::SetInterruptLevel(testdriver::kBoardVector, true);
    }
    void SetData(const std::string& data)
    {
        window_->WriteBytes(testdriver::kData, data.data(), data.size());
        window_->Write32(testdriver::kDataLength, static_cast<uint32_t>(data.size()));
    }
    void SetEcho(bool on) { echo_ = on; }
    sim::MemoryWindow& Window() { return *window_; }

private:
    std::shared_ptr<sim::MemoryWindow> window_;
    std::atomic<bool> echo_{true};
};

// A kernel with the board, the lower driver and the test driver loaded.
class TestDriverFixture : public plat::kernel::testing::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        board = std::make_unique<TestBoard>();
        lower = LoadDriverOrFail(PB_TEST_LOWER_DRIVER, u"TestLower");
        driver = LoadDriverOrFail(PB_TEST_DRIVER, u"TestDriver");
    }
    void TearDown() override
    {
        KernelTest::TearDown();
        board.reset();
    }

    std::unique_ptr<TestBoard> board;
    PDRIVER_OBJECT lower = nullptr;
    PDRIVER_OBJECT driver = nullptr;
};

} // namespace kerneltest
