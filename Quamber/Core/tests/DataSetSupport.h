// The data set on the test frame: a DTM object registered at the runtime
// (event thread, fake I/O manager with named boards), its environment
// configured with the scripted frame (state 5), and data sets bound to it.
// The module's resources are given to the stand-in module, as the module's
// attach gives them to its instance.
#pragma once

#include "Quamber/Core/DataSet.h"
#include "Quamber/Core/ModuleResources.h"
#include "Quamber/Core/tests/RuntimeSupport.h"
#include "Quamber/Framework/CmStream.h"
#include "Quamber/Framework/CmToolkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace coretest {

// Little-endian bytes of a stored record, written by hand.
class RecordBytes {
public:
    RecordBytes& U32(uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            m_bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return *this;
    }
    RecordBytes& Bool(bool value)
    {
        m_bytes.push_back(value ? 1 : 0);
        return *this;
    }
    RecordBytes& Narrow(const std::string& text)
    {
        U32(static_cast<uint32_t>(text.size()));
        m_bytes.insert(m_bytes.end(), text.begin(), text.end());
        return *this;
    }
    RecordBytes& Wide(const std::u16string& text)
    {
        U32(static_cast<uint32_t>(text.size()));
        for (char16_t c : text) {
            m_bytes.push_back(static_cast<uint8_t>(c & 0xFF));
            m_bytes.push_back(static_cast<uint8_t>(c >> 8));
        }
        return *this;
    }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// A memory stream holding the bytes, positioned at 0.
inline CCmComPtr<IStream> StreamOf(const std::vector<uint8_t>& bytes)
{
    CCmRef<CCmMemoryStream> memory(new CCmMemoryStream);
    CCmByteBuffer buffer;
    buffer.Assign(bytes.data(), static_cast<ULONG>(bytes.size()));
    memory->Create(buffer);
    return CCmComPtr<IStream>(memory->GetStream());
}

// Everything written into the stream.
inline std::vector<uint8_t> BytesOf(IStream* stream)
{
    CCmRef<CCmComStream> reader(new CCmComStream(stream));
    const ULONGLONG size = reader->GetSize();
    reader->SetPosition(0);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    if (size)
        reader->Read(bytes.data(), static_cast<ULONG>(size));
    return bytes;
}

inline CCmComPtr<IStream> EmptyStream() { return StreamOf({}); }

class DataSetTest : public RuntimeTest {
protected:
    void SetUp() override
    {
        RuntimeTest::SetUp();
        // What the module's attach does for the DTM: the toolkit (encodings)
        // and its resources.
        CmToolkitInitialize();
        plat::win32::SetModuleResources(module_, QuamberModuleResources());
        gate_ = NewGate();
        ASSERT_TRUE(gate_);
        gateObject_ = LastGate();
        environment_ = Gate()->GetEnvironment();
        Configure(*environment_);
    }
    void TearDown() override
    {
        for (auto& other : others_)
            other->SetDataSet(nullptr);
        others_.clear();
        otherUnknowns_.clear();
        dataSet_ = nullptr;
        if (gateObject_)
            Gate()->SetDataSet(nullptr);
        environment_ = nullptr;
        gateObject_ = nullptr;
        gate_ = nullptr;
        plat::win32::ClearModuleResources(module_);
        CmToolkitTerminate();
        RuntimeTest::TearDown();
    }

    CdtmGate* Gate() { return gateObject_.Get(); }

    // The DTM object registered last.
    CCmRef<CdtmGate> LastGate()
    {
        const CCmArray<CCmRef<CdtmGate>> gates = runtime_->GetGates();
        return gates.GetAt(static_cast<LONG>(gates.GetCount()) - 1);
    }

    // Moves an environment to "configured" with the scripted frame.
    void Configure(CdtmEnvironment& e)
    {
        e.BeginNew();
        e.EndNew();
        e.BeginEnvironment();
        e.EndEnvironment(fdtframe::kSystemTag, frame_.Get(), DtmSchemaSet());
        e.BeginInit();
        e.EndInit();
        e.BeginConfig();
        TdtmUserInformation user;
        user.userName = u"Engineer";
        user.userLevel = DTM_USER_PLANNING_ENGINEER;
        e.EndConfig(user);
    }

    // A data set of the fixture's DTM object, made new (InitNew), held by it.
    CdsDataSetPtr NewDataSet()
    {
        CdsDataSetPtr dataSet = CdsDataSet::Create();
        dataSet->SetEnvironment(environment_);
        dataSet->New();
        Gate()->SetDataSet(dataSet);
        dataSet_ = dataSet;
        return dataSet;
    }

    // Another DTM object of the process whose data set names that board.
    void AddOtherDtm(const std::u16string& boardName)
    {
        otherUnknowns_.push_back(NewGate());
        CCmRef<CdtmGate> gate = LastGate();
        others_.push_back(gate);
        CdsDataSetPtr dataSet = CdsDataSet::Create();
        dataSet->SetEnvironment(gate->GetEnvironment());
        dataSet->SetBoardName(Cm(boardName));
        gate->SetDataSet(dataSet);
    }

    plat::com::ComPtr<IUnknown> gate_;
    CCmRef<CdtmEnvironment> environment_;
    CdsDataSetPtr dataSet_;
    CCmRef<CdtmGate> gateObject_;
    std::vector<plat::com::ComPtr<IUnknown>> otherUnknowns_;
    std::vector<CCmRef<CdtmGate>> others_;
};

} // namespace coretest
