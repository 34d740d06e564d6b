// A device DTM below the DTM's channel, as the frame's topology hands it out:
// it serves a parameter document (IDtmParameter) and receives the channel's
// communication responses (IFdtCommunicationEvents); every call is recorded
// in the frame log with its thread.
#pragma once

#include "Platform/Com/ComObject.h"
#include "Platform/Fdt/Fdt.h"
#include "Simulation/FdtFrame/FrameLog.h"

#include <mutex>
#include <optional>
#include <string>

namespace fdtframe {

// The VersionInformation of a device DTM's DtmDeviceType; an unset
// attribute is left out.
struct DeviceVersion {
    std::optional<std::u16string> name = u"Fake Device";
    std::optional<std::u16string> version = u"1.0";
    std::optional<std::u16string> vendor = u"Corvane";
};

// A DTMParameter document of a device DTM.
struct DeviceParameters {
    std::u16string tag = u"Device";
    // Bus address of BusInformation/MasterSlaveBus; below 0: no BusInformation.
    int busAddress = 5;
    // A DtmDeviceType with the DPV1 bus category.
    bool withBusCategories = true;
    // "required" or "supported" for the DPV1 bus category.
    std::u16string communicationType = u"required";
    bool withInternalTopology = false;
    // ExportedVariables (in front of a InternalTopology).
    bool withExportedVariables = false;
    // DtmDeviceType/VersionInformation (none: left out).
    std::optional<DeviceVersion> version{};
};
// The document's XML text.
std::u16string DeviceParameterDocument(const DeviceParameters& parameters);

class FakeDeviceDtm final : public plat::com::ComObject<IDtmParameter, IFdtCommunicationEvents> {
public:
    explicit FakeDeviceDtm(FrameLog& log, std::u16string parameters = DeviceParameterDocument({}));

    void SetParameters(std::u16string parameters);
    std::u16string Parameters() const;
    // GetParameters and SetParameters fail with this code (S_OK: they work).
    void SetFailure(HRESULT failure);
    // SetParameters answers false.
    void SetRefusing(bool refusing);
    // SetParameters answers true and keeps the document it has (a device
    // that does not take what it is given).
    void SetIgnoring(bool ignoring);

    // The device DTM's requests to its channel, with itself as the callback
    // of the connection; accepted is the channel's answer.
    HRESULT Connect(IFdtCommunication* channel, const std::u16string& invokeId, const std::u16string& request,
                    VARIANT_BOOL* accepted);
    HRESULT Disconnect(IFdtCommunication* channel, const std::u16string& invokeId, const std::u16string& request,
                       VARIANT_BOOL* accepted);
    HRESULT Transaction(IFdtCommunication* channel, const std::u16string& invokeId, const std::u16string& request,
                        VARIANT_BOOL* accepted);

    // IDtmParameter
    HRESULT GetParameters(BSTR parameterPath, BSTR* parameters) override;
    HRESULT SetParameters(BSTR parameterPath, BSTR parameters, VARIANT_BOOL* result) override;
    // IFdtCommunicationEvents
    HRESULT OnAbort(BSTR communicationReference) override;
    HRESULT OnConnectResponse(BSTR invokeId, BSTR response) override;
    HRESULT OnDisconnectResponse(BSTR invokeId, BSTR response) override;
    HRESULT OnTransactionResponse(BSTR invokeId, BSTR response) override;

private:
    FrameLog& m_log;
    mutable std::mutex m_lock;
    std::u16string m_parameters;
    HRESULT m_failure = S_OK;
    bool m_refusing = false;
    bool m_ignoring = false;
};

} // namespace fdtframe
