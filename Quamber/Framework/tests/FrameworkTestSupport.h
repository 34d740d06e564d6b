// Helpers shared by the framework's tests.
#pragma once

#include "Quamber/Framework/CmDebug.h"
#include "Quamber/Framework/CmException.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmString.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace cmtest {

inline std::u16string Str(const CCmString& s)
{
    return std::u16string(s.c_str(), s.GetLength());
}

// The code of the framework exception f throws, S_OK when it throws none.
template <class F>
HRESULT CodeOf(F&& f)
{
    try {
        f();
    } catch (const CCmException& e) {
        return e.GetCode();
    }
    return S_OK;
}

// What happened to probe objects: final releases and destructions, in order.
struct ProbeLog {
    std::atomic<int> finalReleases{0};
    std::atomic<int> destroyed{0};
};

// A counted object that reports its end to a log.
class Probe : public CCmObject {
public:
    explicit Probe(ProbeLog& log, int id = 0) : m_log(log), m_id(id) {}
    ~Probe() override { ++m_log.destroyed; }
    void FinalRelease() override { ++m_log.finalReleases; }
    int Id() const { return m_id; }

private:
    ProbeLog& m_log;
    int m_id;
};

// Reads an object's count without changing it.
inline ULONG CountOf(ICmRefCounted* object)
{
    object->AddRef();
    return object->Release();
}

// Collects failed framework checks instead of aborting.
class AssertRecorder {
public:
    AssertRecorder() { m_previous = CmSetAssertHandler(&Record); Messages().clear(); }
    ~AssertRecorder() { CmSetAssertHandler(m_previous); }
    static std::vector<std::string>& Messages()
    {
        static std::vector<std::string> messages;
        return messages;
    }

private:
    static void Record(const char* message, const char*, int) { Messages().push_back(message); }
    CmAssertHandler m_previous;
};

} // namespace cmtest
