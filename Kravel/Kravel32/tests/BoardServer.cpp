#include "Kravel/Kravel32/tests/BoardServer.h"

#include "ControlPanel/testing/BoardFixture.h"
#include "Platform/Base/Status.h"

#include <gtest/gtest.h>

namespace kravel::testing {
namespace {

class DoubleBoardServer : public BoardServer {
public:
    std::string Name() const override { return "Double"; }

    void Start() override
    {
        ASSERT_EQ(v5double::Load(), STATUS_SUCCESS);
        ASSERT_EQ(managementdouble::Load(), STATUS_SUCCESS);
    }

    void Stop() override
    {
        managementdouble::Unload();
        v5double::Unload();
    }

    void AddBoard(UCHAR board, ULONG typeId, ULONG operationMode) override
    {
        ASSERT_TRUE(olvane::testing::DeclareBoard(board, typeId, operationMode));
        ASSERT_EQ(v5double::AddBoard(board, operationMode), STATUS_SUCCESS);
        ASSERT_EQ(managementdouble::AddBoard(board), STATUS_SUCCESS);
    }

    std::vector<Bytes> ServiceWrites(UCHAR board) override { return v5double::ServiceWrites(board); }

    void Answer(UCHAR board, const Bytes& block) override { v5double::QueueServiceBlock(board, block); }

    void SetControllerResponsive(UCHAR board, bool responsive) override
    {
        v5double::SetServiceWriteStatus(board, responsive ? STATUS_SUCCESS : IfErrorStatus(E_IF_NO_CNTRL_RES));
    }

    void SetBoardInfo(UCHAR board, const std::string& text) override { v5double::SetBoardInfo(board, text); }

    void SetProcessImage(UCHAR board, const Bytes& image) override { v5double::SetProcessImage(board, image); }

    void SetDpsOutput(UCHAR board, const Bytes& data, UCHAR state) override
    {
        v5double::SetDpsOutput(board, data, state);
    }
};

} // namespace

std::shared_ptr<BoardServer> DoubleServer() { return std::make_shared<DoubleBoardServer>(); }

std::vector<std::shared_ptr<BoardServer>> BoardServers() { return {DoubleServer()}; }

} // namespace kravel::testing
