/*
 * Maps a string number to its UTF-16 text. The lookup first searches the fixed table linearly,
 * then serves the board status range through BoardStatusText, and otherwise gives an empty text.
 * The resource table copies the same texts, converted, so the windows and the core read one list.
 * Texts with %s or %d are templates that callers fill in.
 */
#include "ControlPanel/AppletStrings.h"

#include "ControlPanel/BoardTexts.h"

namespace olvane {
namespace {

struct StringEntry {
    UINT id;
    const WCHAR* text;
};

// Each number appears once here; if one appeared twice, the linear search would return the first
// entry.
constexpr StringEntry kStrings[] = {
    {IDS_CLOSE_APPLICATIONS,
     u"Please close all running PROFIBUS applications,\nbefore you set / change the PROFIBUS settings."},
    {IDS_MAX_NODES, u"Maximum number of nodes has been reached"},
    {IDS_OS_NOT_SUPPORTED, u"Your current operating system is not supported"},
    {IDS_NAME_REFUSED, u"The name \"%s\" cannot be used.\nA board name has 1 to 32 letters, digits, '-' or '_' "
                       u"and is none of Board<n>, Analyzer, Hardware and Protocol."},
    {IDS_NO_SLOT_FOR_V6_BOARD, u"Board numbers 0 to 11 are all in use.\nA board in operation mode Ristel Master "
                               u"needs one of them: the V6 driver serves no other."},
    {IDS_DRIVER_NOT_STOPPED, u"The driver %s could not be stopped (error %d)."},
    {IDS_DRIVER_NOT_STARTED, u"The driver %s could not be started (error %d)."},
    {IDS_SETTING_NOT_SAVED, u"The setting %s of board %d could not be saved (error %d)."},
    {IDS_BOARD_KEYS_NOT_DELETED, u"The old settings of board %d could not be removed (error %d)."},
    {IDS_NAME_IN_USE, u"The name \"%s\" cannot be used.\nAnother board has this name already (upper and lower "
                      u"case count as the same)."},
    {IDS_SERIAL_REFUSED, u"No adapter can have the serial device number \"%s\".\nEnter \"auto\" to take the "
                         u"first adapter found, or the adapter's serial number: 1 to 9 characters without spaces."},
    {IDS_HOST_MISSING, u"Please enter the host name or IP address of the gateway."},
    {IDS_HOST_TOO_LONG, u"The gateway address saved for board %d is longer than %d characters and cannot be "
                        u"used.\nPlease enter the gateway's host name or IP address again (Edit)."},
};

} // namespace

const WCHAR* AppletString(UINT id)
{
    for (const StringEntry& entry : kStrings) {
        if (entry.id == id)
            return entry.text;
    }
    // The range covers IDS_BOARD_STATUS_FIRST to IDS_BOARD_STATUS_FIRST + 41; the status is the
    // offset, so IDS_BOARD_STATUS_FIRST + 3 asks for status 3.
    if (id >= IDS_BOARD_STATUS_FIRST && id < IDS_BOARD_STATUS_FIRST + 42) {
        // A status without a text falls through to the empty result.
        if (const WCHAR* text = BoardStatusText(id - IDS_BOARD_STATUS_FIRST))
            return text;
    }
    // Never null: an unknown number gives an empty text, so callers can use the result without a
    // check.
    return u"";
}

} // namespace olvane
