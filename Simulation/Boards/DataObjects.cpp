#include "Simulation/Boards/DataObjects.h"

#include "Include/V5Interface.h"
#include "Simulation/Boards/ClassicLayout.h"

#include <algorithm>
#include <cctype>

namespace sim::boards {

const std::vector<DataObjectPlace>& ClassicDataObjects()
{
    using namespace classic;
    static const std::vector<DataObjectPlace> places = {
        {ID_DP_PROCESS_IMAGE, kProcessImage, static_cast<uint16_t>(kProcessImageSize)},
        {ID_DP_SLAVE_FLAGS, kSlaveFlags, DP_SLAVE_FLAGS_SIZE},
        {ID_DP_SLAVE_IO_CONFIG_IMAGE, kIoConfig, sizeof(dp_io_config_image)},
        {ID_DPS_INPUT_DATA, kDpsInput, static_cast<uint16_t>(kDpsSlotSize)},
        {ID_DPS_OUTPUT_DATA, kDpsOutput, static_cast<uint16_t>(kDpsSlotSize)},
        {ID_DPS_BUFFER_TABLE, kDpsBufferTable, static_cast<uint16_t>(kDpsBufferTableSize)},
        {ID_EXCEPTION_INFO, kExceptionInfo, EXCEPTION_INFO_SIZE},
        {ID_BOARD_INFO, kBoardInfo, static_cast<uint16_t>(kBoardInfoSize)},
        {ID_SERIAL_NUMBER, kSerialNumber, SERIAL_NUMBER_SIZE},
    };
    return places;
}

namespace {

// "V5.21" -> "5.21": a word that begins with V and a digit and holds a point.
std::string VersionOf(std::string_view word)
{
    if (word.size() < 4 || (word[0] != 'V' && word[0] != 'v') || !std::isdigit(static_cast<unsigned char>(word[1])))
        return {};
    std::string_view rest = word.substr(1);
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos || dot + 1 >= rest.size() ||
        !std::isdigit(static_cast<unsigned char>(rest[dot + 1])))
        return {};
    return std::string(rest);
}

} // namespace

std::string BoardInfoText(std::string_view firmwareText, std::string_view boardName)
{
    std::string name(firmwareText);
    std::string version;
    size_t end = name.find_last_not_of(' ');
    if (end != std::string::npos) {
        size_t start = name.find_last_of(' ', end);
        start = start == std::string::npos ? 0 : start + 1;
        version = VersionOf(std::string_view(name).substr(start, end + 1 - start));
        if (!version.empty())
            name.erase(start > 0 ? start - 1 : 0);
    }
    if (version.empty())
        version = "0.0";
    return name + "\n" + std::string(boardName) + "\n" + version + "\n";
}

DataObjects::DataObjects(plat::kernel::sim::MemoryWindow& dpram, std::vector<DataObjectPlace> places)
    : dpram_(dpram), places_(std::move(places))
{
}

void DataObjects::Publish(size_t table, const AddressForm& address)
{
    table_ = table;
    size_t at = table;
    for (const DataObjectPlace& p : places_) {
        std::vector<uint8_t> zero(p.size, 0);
        dpram_.WriteBytes(p.offset, zero.data(), zero.size());
        dpram_.Write8(at + descriptor::kId, p.id);
        dpram_.Write8(at + descriptor::kHostFlag, 0);
        dpram_.Write8(at + descriptor::kControllerLock, 0);
        dpram_.Write8(at + descriptor::kHostLock, 0);
        dpram_.Write16(at + descriptor::kSize, p.size);
        dpram_.Write32(at + descriptor::kAddress, address(p.offset));
        at += classic::kDescriptorSize;
    }
    dpram_.Write8(at + descriptor::kId, 0);   // end mark
}

const DataObjectPlace* DataObjects::Find(uint8_t id) const
{
    auto it = std::find_if(places_.begin(), places_.end(), [id](const DataObjectPlace& p) { return p.id == id; });
    return it == places_.end() ? nullptr : &*it;
}

size_t DataObjects::Size(uint8_t id) const
{
    const DataObjectPlace* p = Find(id);
    return p ? p->size : 0;
}

size_t DataObjects::Entry(uint8_t id) const
{
    for (size_t i = 0; i < places_.size(); ++i) {
        if (places_[i].id == id)
            return table_ + i * classic::kDescriptorSize;
    }
    return 0;
}

bool DataObjects::Lock(uint8_t id)
{
    size_t entry = Entry(id);
    if (entry == 0)
        return false;
    if (dpram_.Read8(entry + descriptor::kHostLock) != 0)
        return false;
    dpram_.Write8(entry + descriptor::kControllerLock, 1);
    // The host may have asked between the look and the lock: it backs off
    // when it sees our lock, we back off when we see its request.
    if (dpram_.Read8(entry + descriptor::kHostLock) != 0) {
        dpram_.Write8(entry + descriptor::kControllerLock, 0);
        return false;
    }
    return true;
}

void DataObjects::Unlock(uint8_t id)
{
    if (size_t entry = Entry(id))
        dpram_.Write8(entry + descriptor::kControllerLock, 0);
}

bool DataObjects::Clip(uint8_t id, size_t offset, size_t& length, size_t& at) const
{
    const DataObjectPlace* p = Find(id);
    if (!p || offset >= p->size)
        return false;
    length = std::min(length, p->size - offset);
    at = p->offset + offset;
    return true;
}

bool DataObjects::Write(uint8_t id, size_t offset, const void* data, size_t length)
{
    if (!Lock(id))
        return false;
    WriteRaw(id, offset, data, length);
    Unlock(id);
    return true;
}

bool DataObjects::Read(uint8_t id, size_t offset, void* data, size_t length)
{
    if (!Lock(id))
        return false;
    ReadRaw(id, offset, data, length);
    Unlock(id);
    return true;
}

void DataObjects::WriteRaw(uint8_t id, size_t offset, const void* data, size_t length)
{
    size_t at = 0;
    if (Clip(id, offset, length, at))
        dpram_.WriteBytes(at, data, length);
}

void DataObjects::ReadRaw(uint8_t id, size_t offset, void* data, size_t length) const
{
    size_t at = 0;
    if (Clip(id, offset, length, at))
        dpram_.ReadBytes(at, data, length);
}

uint8_t DataObjects::ReadRaw8(uint8_t id, size_t offset) const
{
    uint8_t value = 0;
    size_t length = 1;
    size_t at = 0;
    if (Clip(id, offset, length, at))
        value = dpram_.Read8(at);
    return value;
}

void DataObjects::WriteRaw8(uint8_t id, size_t offset, uint8_t value)
{
    size_t length = 1;
    size_t at = 0;
    if (Clip(id, offset, length, at))
        dpram_.Write8(at, value);
}

uint8_t DataObjects::HostFlag(uint8_t id) const
{
    size_t entry = Entry(id);
    return entry ? dpram_.Read8(entry + descriptor::kHostFlag) : 0;
}

void DataObjects::ClearHostFlag(uint8_t id)
{
    if (size_t entry = Entry(id))
        dpram_.Write8(entry + descriptor::kHostFlag, 0);
}

uint8_t DataObjects::HostLock(uint8_t id) const
{
    size_t entry = Entry(id);
    return entry ? dpram_.Read8(entry + descriptor::kHostLock) : 0;
}

uint8_t DataObjects::ControllerLock(uint8_t id) const
{
    size_t entry = Entry(id);
    return entry ? dpram_.Read8(entry + descriptor::kControllerLock) : 0;
}

void DataObjects::SetBoardInfo(std::string_view text)
{
    std::string field(text.substr(0, Size(ID_BOARD_INFO)));
    field.resize(Size(ID_BOARD_INFO), '\0');
    WriteRaw(ID_BOARD_INFO, 0, field.data(), field.size());
}

void DataObjects::SetSerialNumber(uint32_t serial)
{
    uint8_t bytes[4] = {static_cast<uint8_t>(serial), static_cast<uint8_t>(serial >> 8),
                        static_cast<uint8_t>(serial >> 16), static_cast<uint8_t>(serial >> 24)};
    WriteRaw(ID_SERIAL_NUMBER, 0, bytes, sizeof bytes);
}

void DataObjects::SetExceptionInfo(uint32_t info1, uint16_t info2)
{
    uint8_t bytes[6] = {static_cast<uint8_t>(info1), static_cast<uint8_t>(info1 >> 8),
                        static_cast<uint8_t>(info1 >> 16), static_cast<uint8_t>(info1 >> 24),
                        static_cast<uint8_t>(info2), static_cast<uint8_t>(info2 >> 8)};
    WriteRaw(ID_EXCEPTION_INFO, 0, bytes, sizeof bytes);
}

} // namespace sim::boards
