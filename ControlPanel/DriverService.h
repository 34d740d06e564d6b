// One kernel driver the applet controls as a service: registered on demand,
// started and stopped through the service control manager.
#pragma once

#include "Platform/Base/WinTypes.h"

#include <string>

namespace olvane {

class DriverService {
public:
    DriverService(std::u16string serviceName, std::u16string imagePath, std::u16string displayName);

    // Each returns ERROR_SUCCESS or the error that kept it from its end, so
    // the caller can tell the person which driver failed.
    // Registers the service (demand start, kernel driver); an existing one
    // stays as it is.
    DWORD Create() const;
    // Registers and starts it. A service that is already running counts as
    // started; one still stopping does not.
    DWORD Start() const;
    // Stops it and waits up to ten polls of 100 ms for it to stop;
    // ERROR_SERVICE_REQUEST_TIMEOUT when it is still stopping then, also when
    // the manager has not answered the stop within that time (a driver's
    // unload routine that does not return). A service that is not
    // registered or not running is stopped already.
    DWORD Stop() const;

    const std::u16string& ServiceName() const { return m_serviceName; }
    const std::u16string& DisplayName() const { return m_displayName; }

private:
    std::u16string m_serviceName;
    std::u16string m_imagePath;
    std::u16string m_displayName;
    std::u16string m_unused;
};

} // namespace olvane
