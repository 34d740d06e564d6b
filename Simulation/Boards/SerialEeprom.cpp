#include "Simulation/Boards/SerialEeprom.h"

namespace sim::boards {

void SerialEeprom::Restart()
{
    bitsIn_ = 0;
    command_ = 0;
    reading_ = false;
    bitsOut_ = 0;
}

bool SerialEeprom::Lines(bool select, bool clock, bool dataIn)
{
    if (!select) {
        selected_ = false;
        clock_ = clock;
        Restart();
        return DataOut();
    }
    if (!selected_) {
        selected_ = true;
        Restart();
    }
    bool rising = clock && !clock_;
    clock_ = clock;
    if (!rising)
        return DataOut();
    if (reading_) {
        ++bitsOut_;
    } else if (bitsIn_ < kCommandBits) {
        command_ = static_cast<uint16_t>(command_ << 1 | (dataIn ? 1 : 0));
        if (++bitsIn_ == kCommandBits && command_ == kReadCommand)
            reading_ = true;
    }
    return DataOut();
}

bool SerialEeprom::DataOut() const
{
    if (!reading_ || bitsOut_ >= 16)
        return false;
    return (word_ >> (15 - bitsOut_)) & 1;
}

} // namespace sim::boards
