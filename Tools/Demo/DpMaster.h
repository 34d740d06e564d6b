// The application side of the demo: a DP master run through the API library
// Kravel and the tool library Dremic only.
#pragma once

#include "Include/V5Interface.h"
#include "Tools/DemoMachine/DemoMachine.h"

#include <cstdio>
#include <string>
#include <vector>

namespace demo {

struct SessionOptions {
    UCHAR board = kBoard;
    UCHAR baudCode = 6;
    unsigned seconds = 5;
    std::FILE* out = stdout;
    // Asked between steps and in every waiting loop; true ends the run early.
    bool (*stopRequested)() = nullptr;
    // Who answers the board information and serial number when it is not
    // the board itself (a gateway's node, over the link); named beside the serial.
    const char* boardDataSource = nullptr;
};

// Runs the whole sequence; false with Error() naming the step and its code,
// or with Interrupted() when stopRequested ended it early. The master is
// stopped and the board ended (kravel_end) before it returns either way.
class DpMasterSession {
public:
    explicit DpMasterSession(const SessionOptions& options) : o_(options) {}
    bool Run();
    const std::string& Error() const { return error_; }
    bool Interrupted() const { return interrupted_; }

private:
    struct Block {
        service_descr header{};
        std::vector<UCHAR> data;
    };
    bool Open();
    bool StartMaster();
    bool Scan();
    bool Download();
    bool WaitForDataExchange();
    bool Exchange();
    bool ReadDpv1();
    bool StopMaster();
    bool StopRequested();

    // One request and its confirmation; a negative confirmation fails the step.
    bool Call(const char* step, UCHAR layer, UCHAR service, std::vector<UCHAR> data, Block* confirmation = nullptr,
              UCHAR commRef = 0, bool acceptNegative = false);
    bool Send(const char* step, UCHAR layer, UCHAR service, std::vector<UCHAR> data, UCHAR commRef = 0);
    bool Receive(const char* step, UCHAR layer, UCHAR service, Block* confirmation);
    bool DownloadBlock(UCHAR station, const std::vector<UCHAR>& block);
    bool ReadImage(std::vector<UCHAR>& inputs);
    bool Fail(const std::string& step, const std::string& detail);
    bool FailCode(const std::string& step, USHORT code);

    SessionOptions o_;
    std::string error_;
    bool open_ = false;
    bool interrupted_ = false;
    std::vector<UCHAR> found_;   // stations that answered the scan
};

} // namespace demo
