// The demo's command line.
#pragma once

#include "Tools/DemoMachine/DemoMachine.h"

#include <optional>
#include <string>
#include <vector>

namespace demo {

struct BaudRate {
    const char* name;   // as the user types it
    UCHAR code;         // BAUDRATE_*
};
const std::vector<BaudRate>& BaudRates();

struct Options {
    const FamilyInfo* family = nullptr;
    BaudRate baud{"1.5M", 6};
    unsigned seconds = 5;
    bool keepRoot = false;
    // The V6 driver runs the board (operation mode 1) and the V5 driver
    // forwards the application's requests to it.
    bool forwarded = false;
    bool help = false;
};

// The options, or nullopt with `error` set to a one-line message.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string* error);
std::string HelpText();

} // namespace demo
