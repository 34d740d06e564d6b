// The service blocks the channel sends: each builder traces the request,
// builds the block (Include/DpServiceBlocks.h) and posts it. Each returns
// true when the block went to the driver or was kept for later, false when
// it was lost or a value lay outside its range (E_INVALIDARG in the exit
// line). The start-up chain's services wait for their confirmation.
#include "Quamber/Communication/IoChannel.h"

#include "Quamber/Communication/IoTrace.h"

namespace {

// Narrows the API and SCL numbers to a byte each and pairs them with the MAC bytes and their
// length.
dp_initiate_address InitiateAddress(LONG api, LONG scl, const CCmByteBuffer& mac)
{
    return {static_cast<UCHAR>(api), static_cast<UCHAR>(scl), mac.GetData(), mac.GetLength()};
}

} // namespace

// Gateways and ordinary boards post through different paths; both take the same block and length.
bool CioChannel::PostServiceRequest(LONG commRef, const dp_service_block& block, ULONG length)
{
    return IsGateway() ? PostServiceRequestKolmagate(commRef, block, length)
                       : PostServiceRequestBoard(commRef, block, length);
}

bool CioChannel::PostBuilt(CioMethodTrace& trace, LONG commRef, const dp_service_block& block, ULONG length)
{
    // A zero length means a range check or the builder rejected the request: nothing is posted,
    // the trace closes with E_INVALIDARG and the call returns false.
    if (!length) {
        trace.Result(E_INVALIDARG);
        return false;
    }
    return trace.Succeeded(PostServiceRequest(commRef, block, length));
}

bool CioChannel::PostChainRequest(CioMethodTrace& trace, UCHAR service, const dp_service_block& block, ULONG length)
{
    // Waits for the confirmation this chain step depends on before it posts, and it does so even
    // when the block was rejected. Chain services carry comm ref -1.
    AwaitChainConfirmation(service);
    return PostBuilt(trace, -1, block, length);
}

bool CioChannel::DpInitiate(LONG commRef, const TioStationAddress& station, ULONG sendTimeout)
{
    CioMethodTrace trace(u"DpInitiate");
    // The lock is held from tracing through posting, so requests from different threads go out one
    // at a time.
    CCmScopedLock lock(m_lock);
    // The time-out is cut to 16 bits without a check: 70000 becomes 4464.
    const USHORT timeout = static_cast<USHORT>(sendTimeout);
    TraceLock();
    trace.Ccom(u"[DP_INITIATE.REQ] sending initiate request "
               u"(cr=%d,addr=%d,timeout=%u,sapi=%d,sscl=%d,dapi=%d,dscl=%d,board=%d)",
               commRef, station.BusAddress, ULONG(timeout), station.SourceApi, station.SourceScl,
               station.DestinationApi, station.DestinationScl, m_boardNumber);
    // A MAC is dumped only when it is not empty.
    if (station.SourceMac.GetLength())
        trace.CcomData(u"Source MAC:", station.SourceMac.GetData(), station.SourceMac.GetLength());
    if (station.DestinationMac.GetLength())
        trace.CcomData(u"Dest MAC:", station.DestinationMac.GetData(), station.DestinationMac.GetLength());
    TraceUnlock();
    dp_service_block block;
    // A bus address outside 0 to DP_MAX_STATION_ADDRESS skips the builder and yields length 0.
    const bool addressValid = station.BusAddress >= 0 && station.BusAddress <= DP_MAX_STATION_ADDRESS;
    const ULONG length =
        addressValid ? BuildDpInitiate(block, static_cast<USHORT>(commRef), static_cast<UCHAR>(station.BusAddress),
                                       timeout, InitiateAddress(station.SourceApi, station.SourceScl, station.SourceMac),
                                       InitiateAddress(station.DestinationApi, station.DestinationScl,
                                                       station.DestinationMac))
                     : 0;
    // The error trace also gives both MAC lengths, because the builder can return 0 for a valid
    // address too.
    if (!length)
        trace.Error(u"Invalid initiate request (cr=%d,addr=%d,smac=%lu,dmac=%lu,board=%d)", commRef,
                    station.BusAddress, station.SourceMac.GetLength(), station.DestinationMac.GetLength(),
                    m_boardNumber);
    return PostBuilt(trace, commRef, block, length);
}

bool CioChannel::DpRead(LONG commRef, ULONG slot, ULONG index, ULONG length)
{
    CioMethodTrace trace(u"DpRead");
    CCmScopedLock lock(m_lock);
    trace.Ccom(u"[DP_READ.REQ] sending read request (cr=%d,slot=%d,index=%d,length=%d,board=%d)", commRef,
               LONG(slot), LONG(index), LONG(length), m_boardNumber);
    dp_service_block block;
    // Only the length is range-checked; slot and index are cut to a byte, so slot 300 is sent as
    // 44.
    const ULONG size = length > DPV1_MAX_DATA_LENGTH
                           ? 0
                           : BuildDpRead(block, static_cast<USHORT>(commRef), UCHAR(slot), UCHAR(index), UCHAR(length));
    return PostBuilt(trace, commRef, block, size);
}

bool CioChannel::DpWrite(LONG commRef, ULONG slot, ULONG index, const CCmByteBuffer& data)
{
    CioMethodTrace trace(u"DpWrite");
    CCmScopedLock lock(m_lock);
    trace.Ccom(u"[DP_WRITE.REQ] sending write request (cr=%d,slot=%d,index=%d,length=%ld,board=%d)", commRef,
               LONG(slot), LONG(index), LONG(data.GetLength()), m_boardNumber);
    dp_service_block block;
    // The data length is checked only by BuildDpWrite, which returns 0 when the data does not fit.
    return PostBuilt(trace, commRef, block,
                     BuildDpWrite(block, static_cast<USHORT>(commRef), UCHAR(slot), UCHAR(index), data.GetData(),
                                  data.GetLength()));
}

bool CioChannel::DpAbort(LONG commRef)
{
    CioMethodTrace trace(u"DpAbort");
    CCmScopedLock lock(m_lock);
    trace.Ccom(u"[DP_ABORT.REQ] sending abort request (cr=%d,board=%d)", commRef, m_boardNumber);
    dp_service_block block;
    return PostBuilt(trace, commRef, block, BuildDpAbort(block, static_cast<USHORT>(commRef)));
}

bool CioChannel::StartSlaveDiag(ULONG address, UCHAR userTag)
{
    CioMethodTrace trace(u"StartSlaveDiag");
    CCmScopedLock lock(m_lock);
    trace.Ccom(u"[DP_SLAVE_DIAG.REQ] sending slave diag request (addr=%d,board=%d)", LONG(address), m_boardNumber);
    dp_service_block block;
    // Slave diagnosis and address setting are not tied to a connection, so they post with comm ref
    // -1.
    const ULONG length = address > DP_MAX_STATION_ADDRESS ? 0 : BuildDpSlaveDiag(block, UCHAR(address));
    // The board returns the tag in the confirmation.
    block.header.user_tag = userTag;
    return PostBuilt(trace, -1, block, length);
}

bool CioChannel::StartSetSlaveAdd(ULONG address, ULONG newAddress, ULONG identNumber)
{
    CioMethodTrace trace(u"StartSetSlaveAdd");
    CCmScopedLock lock(m_lock);
    trace.Ccom(u"[DP_SET_SLAVE_ADD.REQ] sending set slave address request (addr=%d,identno=%d,newaddr=%d,board=%d)",
               LONG(address), LONG(identNumber), LONG(newAddress), m_boardNumber);
    dp_service_block block;
    // Both addresses must be station addresses, and the ident number must fit in 16 bits.
    const bool valid = address <= DP_MAX_STATION_ADDRESS && newAddress <= DP_MAX_STATION_ADDRESS && identNumber <= 0xFFFF;
    return PostBuilt(trace, -1, block,
                     valid ? BuildDpSetSlaveAdd(block, UCHAR(address), UCHAR(newAddress), USHORT(identNumber)) : 0);
}

bool CioChannel::DpInitMaster()
{
    CioMethodTrace trace(u"DpInitMaster");
    CCmScopedLock lock(m_lock);
    trace.Ccom(u"[DP_INIT_MASTER.REQ] sending init master request (addr=%d,board=%d)", m_busParameters.MasterAddress,
               m_boardNumber);
    dp_service_block block;
    // The master address is cut to a byte here without a range check.
    return PostChainRequest(trace, DP_INIT_MASTER, block,
                            BuildDpInitMaster(block, static_cast<UCHAR>(m_busParameters.MasterAddress)));
}

bool CioChannel::DpActParamLoc(UCHAR activate)
{
    CioMethodTrace trace(u"DpActParamLoc");
    CCmScopedLock lock(m_lock);
    trace.Ccom(u"[DP_ACT_PARAM_LOC.REQ] sending act param loc request (mode=%d,board=%d)", activate, m_boardNumber);
    dp_service_block block;
    return PostChainRequest(trace, DP_ACT_PARAM_LOC, block, BuildDpActParamLoc(block, activate));
}

bool CioChannel::DpExitMaster()
{
    CioMethodTrace trace(u"DpExitMaster");
    CCmScopedLock lock(m_lock);
    trace.Ccom(u"[DP_EXIT_MASTER.REQ] sending exit master request (board=%d)", m_boardNumber);
    dp_service_block block;
    return PostChainRequest(trace, DP_EXIT_MASTER, block, BuildDpExitMaster(block));
}

bool CioChannel::FmbExit()
{
    CioMethodTrace trace(u"FmbExit");
    CCmScopedLock lock(m_lock);
    trace.Ccom(u"[FMB_EXIT.REQ] sending exit request (board=%d)", m_boardNumber);
    dp_service_block block;
    return PostChainRequest(trace, FMB_EXIT, block, BuildFmbExit(block));
}

bool CioChannel::FmbSetBusParameter()
{
    CioMethodTrace trace(u"FmbSetBusParameter");
    CCmScopedLock lock(m_lock);
    trace.Ccom(u"[FMB_SET_BUSPARAMETER.REQ] sending set bus parameter request (addr=%d,board=%d)",
               m_busParameters.MasterAddress, m_boardNumber);
    dp_service_block block;
    // Bus parameters that fail IoCheckBusParameters give size 0, so the request is rejected, but
    // only after the chain wait.
    const ULONG size =
        IoCheckBusParameters(m_busParameters) ? BuildFmbSetBusParameter(block, IoFdlBusParameters(m_busParameters)) : 0;
    return PostChainRequest(trace, FMB_SET_BUSPARAMETER, block, size);
}

bool CioChannel::FmbSetConfiguration()
{
    CioMethodTrace trace(u"FmbSetConfiguration");
    CCmScopedLock lock(m_lock);
    trace.Ccom(u"[FMB_SET_CONFIGURATION.REQ] sending set configuration request (board=%d)", m_boardNumber);
    dp_service_block block;
    return PostChainRequest(trace, FMB_SET_CONFIGURATION, block, BuildFmbSetConfiguration(block));
}
