// The bus scan and the setting of a station's address: both ask stations for
// their diagnosis one DP_SLAVE_DIAG at a time and take the next step when
// its confirmation comes. Each diagnosis sent is noted with the scan or
// address setting it belongs to, so a confirmation left from a stopped or
// replaced scan is never taken as the answer of an address setting.
#include "Quamber/Communication/IoChannel.h"

#include "Quamber/Communication/IoTrace.h"

namespace {

// More outstanding diagnoses than this cannot be: the oldest notes go.
constexpr size_t kMaxOutstandingDiagnoses = 256;

// The ident number in a station's diagnosis (bytes 4 and 5, high first).
ULONG IdentNumber(const dp_slave_diag_con& con) { return ULONG(con.diag[4]) << 8 | con.diag[5]; }

} // namespace

// ---- Bus scan ----

HRESULT CioChannel::RunScan(const CCmArray<UCHAR>& addresses)
{
    // The channel lock is held for the whole start, so the worker cannot handle a confirmation
    // between setting the scan state and sending the first diagnosis.
    CioMethodTrace trace(u"RunScan");
    CCmScopedLock lock(m_lock);
    if (!IsRunning(trace))
        return trace.Result(E_FAIL);
    // A new scan replaces a running one; the old one's answers are stray.
    m_scanning = true;
    m_scanList = addresses;
    m_scanPosition = 0;
    // Bumping the generation makes every note left from an earlier scan fail the check in
    // TakeDiagOwner, so its late confirmation is traced as stray instead of advancing this scan.
    ++m_scanGeneration;
    // An empty list completes at once: ContinueScan reports ScanComplete(S_OK) on this thread, and
    // RunScan still returns S_OK. Only a failed send returns false, and the sink has not been told
    // of it, so the flag is cleared here and E_FAIL goes back to the caller.
    if (!ContinueScan()) {
        m_scanning = false;
        return trace.Result(E_FAIL);
    }
    return trace.Result(S_OK);
}

bool CioChannel::ContinueScan()
{
    // True means either a diagnosis is out or the scan has already ended with a report. False
    // means only that sending failed, which each caller turns into its own failure.
    if (m_scanPosition >= LONG(m_scanList.GetCount())) {
        ScanComplete(S_OK);
        return true;
    }
    // The master's own address is never asked. SkipMaster reports it as not found and moves on;
    // example: with list {3, 5, 9} and master 5 at position 1, the diagnosis goes to 9 next.
    if (m_scanList.GetAt(m_scanPosition) == m_busParameters.MasterAddress && !SkipMaster())
        return true;
    return SendSlaveDiag(m_scanList.GetAt(m_scanPosition), true);
}

bool CioChannel::SkipMaster()
{
    CioMethodTrace trace(u"SkipMaster");
    trace.Info(u"Skipping master (addr=%d,board=%d)", m_busParameters.MasterAddress, m_boardNumber);
    // The master's position is still reported, with communication error 0, so the sink sees every
    // position of the list.
    NoStationFound(0);
    // The sink may have stopped the scan from inside the report; then nothing more is sent and no
    // ScanComplete follows.
    if (!m_scanning)
        return false;
    // Example: with list {2, 5} and master 5, the position reaches 2 here, so the scan completes
    // with S_OK without another diagnosis.
    if (++m_scanPosition >= LONG(m_scanList.GetCount())) {
        ScanComplete(S_OK);
        return false;
    }
    return true;
}

HRESULT CioChannel::StopScan()
{
    CioMethodTrace trace(u"StopScan");
    CCmScopedLock lock(m_lock);
    if (!m_scanning) {
        trace.Error(u"Scan not running (board=%d)", m_boardNumber);
        return trace.Result(E_FAIL);
    }
    // Only the flag changes: an outstanding diagnosis is not cancelled, its confirmation finds the
    // scan stopped in TakeDiagOwner and is traced as stray, and the sink gets no ScanComplete.
    m_scanning = false;
    return trace.Result(S_OK);
}

void CioChannel::ScanComplete(HRESULT result)
{
    CioMethodTrace trace(u"ScanComplete");
    trace.Info(u"Completing scan (error=0x%08lx,board=%d)", ULONG(result), m_boardNumber);
    // The flag is cleared before the report, so a sink that starts a new scan from inside
    // ScanComplete keeps that scan running.
    m_scanning = false;
    Sink().ScanComplete(result);
}

void CioChannel::StationFound(ULONG identNumber)
{
    CioMethodTrace trace(u"StationFound");
    TioStationInfo station;
    station.IdentNumber = LONG(identNumber);
    // The address and position come from the current scan position, so this must run before
    // HandleSlaveDiagForScan advances it.
    station.Address.BusAddress = m_scanList.GetAt(m_scanPosition);
    trace.Info(u"Station found (addr=%d,identno=%d,board=%d)", station.Address.BusAddress, LONG(identNumber),
               m_boardNumber);
    Sink().StationFound(station, m_scanPosition, LONG(m_scanList.GetCount()));
}

void CioChannel::NoStationFound(ULONG commError)
{
    TioStationAddress station;
    station.BusAddress = m_scanList.GetAt(m_scanPosition);
    Sink().NoStationFound(station, commError, m_scanPosition, LONG(m_scanList.GetCount()));
}

void CioChannel::HandleSlaveDiagForScan(bool positive, ULONG identNumber, ULONG status)
{
    CioMethodTrace trace(u"HandleSlaveDiagForScan");
    // The generation is taken before the report because the sink may call RunScan from it. The new
    // scan has already sent its own first diagnosis, and advancing here would skip one of its
    // addresses.
    const ULONG generation = m_scanGeneration;
    if (positive)
        StationFound(identNumber);
    else
        NoStationFound(status);
    // A sink that stopped or replaced the scan meanwhile ends this one.
    if (!m_scanning || generation != m_scanGeneration)
        return;
    ++m_scanPosition;
    // A failed send ends the scan here with E_FAIL, since no confirmation will come to drive it
    // further.
    if (!ContinueScan())
        ScanComplete(E_FAIL);
}

// ---- Diagnoses and their owners ----

bool CioChannel::SendSlaveDiag(ULONG address, bool forScan)
{
    // Tags run from 1 to 255 and skip 0, because TakeDiagOwner reads a tag of 0 as untagged.
    // Example: after 0xFF the next tag is 1.
    m_lastDiagTag = m_lastDiagTag == 0xFF ? 1 : UCHAR(m_lastDiagTag + 1);
    // A note is kept only for a diagnosis that was started, so a failed send leaves nothing for a
    // later confirmation to match.
    if (!StartSlaveDiag(address, m_lastDiagTag))
        return false;
    // When the list is full the oldest note is dropped, and a confirmation for it no longer finds
    // a note of its own.
    if (m_diagRequests.size() >= kMaxOutstandingDiagnoses)
        m_diagRequests.pop_front();
    // Each note holds its owner and that owner's generation at sending time, which TakeDiagOwner
    // compares with the current one.
    m_diagRequests.push_back({UCHAR(address), m_lastDiagTag, forScan ? DiagOwner::Scan : DiagOwner::SetAddress,
                              forScan ? m_scanGeneration : m_setAddressGeneration});
    return true;
}

CioChannel::DiagOwner CioChannel::TakeDiagOwner(UCHAR userTag, LONG address)
{
    // A tag names its request; without one (a board that drops it) the
    // oldest request of the address is the one answered.
    auto match = m_diagRequests.begin();
    // With a tag, the first note of that tag is taken. Without one, the first note of the address
    // is taken, or with address -1 the oldest note of all.
    for (; match != m_diagRequests.end(); ++match) {
        if (userTag != 0 ? match->userTag == userTag : (address < 0 || match->address == address))
            break;
    }
    // A tagged note whose address differs from the confirmation's is neither taken nor erased.
    if (match == m_diagRequests.end() || (address >= 0 && match->address != address))
        return DiagOwner::None;
    const TioDiagRequest request = *match;
    // The note is erased before its owner is checked, so a confirmation for a stopped or replaced
    // owner still consumes its note. Example: a note of scan generation 3 answered after RunScan
    // made it 4 is erased and yields None.
    m_diagRequests.erase(match);
    if (request.owner == DiagOwner::Scan && m_scanning && request.generation == m_scanGeneration)
        return DiagOwner::Scan;
    if (request.owner == DiagOwner::SetAddress && m_setAddressState != IO_SET_ADDRESS_NONE &&
        request.generation == m_setAddressGeneration)
        return DiagOwner::SetAddress;
    return DiagOwner::None;
}

void CioChannel::HandleDpSlaveDiagConfirmation(const TioResponse& response)
{
    CioMethodTrace trace(u"HandleDpSlaveDiagConfirmation");
    // Confirmations arriving while the channel is not running are dropped without touching notes
    // or owners.
    if (m_state != IO_STATE_RUNNING)
        return;
    if (!response.HasMinimumSize()) {
        trace.Error(u"[DP_SLAVE_DIAG.CON] insufficient confirmation size (size=%lu,expected=%lu,board=%d)",
                    response.Size(), IoMinimumResponseSize(response.Header()), m_boardNumber);
        // Without its address the confirmation answers the oldest diagnosis.
        const DiagOwner owner = TakeDiagOwner(response.Header().user_tag, -1);
        // With the station unknown, a scan fails with E_UNEXPECTED. An address setting fails too,
        // unless it is in SETTING, where what it awaits is DP_SET_SLAVE_ADD rather than a
        // diagnosis.
        if (owner == DiagOwner::Scan) {
            trace.Info(u"Failing scan (board=%d)", m_boardNumber);
            ScanComplete(E_UNEXPECTED);
        } else if (owner == DiagOwner::SetAddress && m_setAddressState != IO_SET_ADDRESS_SETTING) {
            trace.Info(u"Failing set address (tid=%u,addr=%u,newaddr=%u,board=%d)", m_setAddressTransactionId,
                       m_setAddressOld, m_setAddressNew, m_boardNumber);
            CompleteSetAddress(E_UNEXPECTED, 0);
        }
        return;
    }
    // Only the bytes up to diag_length are required for the record; HasMinimumSize has already
    // checked the size this kind of confirmation needs.
    const auto* con = response.Data<dp_slave_diag_con>(offsetof(dp_slave_diag_con, diag_length));
    const bool positive = response.Positive();
    const ULONG identNumber = positive ? IdentNumber(*con) : 0;
    if (positive)
        trace.Ccom(u"[DP_SLAVE_DIAG.CON+] DP slave diag succeeded (addr=%d,status=%d,identno=%d,board=%d)", con->station,
                   con->status, LONG(identNumber), m_boardNumber);
    else
        trace.Ccom(u"[DP_SLAVE_DIAG.CON-] DP slave diag failed (addr=%d,status=%d,board=%d)", con->station, con->status,
                   m_boardNumber);
    switch (TakeDiagOwner(response.Header().user_tag, con->station)) {
    case DiagOwner::Scan:
        // The scan also requires the station to be the one at its current position; otherwise the
        // note is already consumed and the confirmation is traced as stray.
        if (con->station == m_scanList.GetAt(m_scanPosition)) {
            HandleSlaveDiagForScan(positive, identNumber, con->status);
            return;
        }
        break;
    case DiagOwner::SetAddress:
        HandleSlaveDiagForSetAddress(positive, con->station, identNumber);
        return;
    case DiagOwner::None:
        break;
    }
    trace.Info(u"Stray slave diag response (diagaddr=%d,tid=%ld,addr=%d,newaddr=%d,state=%d,board=%d)", con->station,
               m_setAddressTransactionId, LONG(m_setAddressOld), LONG(m_setAddressNew), m_setAddressState,
               m_boardNumber);
}

// ---- Address setting ----

HRESULT CioChannel::SetAddress(LONG transactionId, ULONG oldAddress, ULONG newAddress)
{
    CioMethodTrace trace(u"SetAddress");
    CCmScopedLock lock(m_lock);
    const ULONG master = ULONG(m_busParameters.MasterAddress);
    // The checks run in this order and the first failing one decides the result: the addresses,
    // then the running state, then open connections.
    if (oldAddress > DP_MAX_STATION_ADDRESS) {
        trace.Error(u"Invalid old address (addr=%d,tid=%ld,board=%d)", LONG(oldAddress), transactionId, m_boardNumber);
        return trace.Result(E_INVALIDARG);
    }
    if (oldAddress == master) {
        trace.Error(u"Old address is master address (addr=%d,tid=%ld,board=%d)", LONG(oldAddress), transactionId,
                    m_boardNumber);
        return trace.Result(E_INVALIDARG);
    }
    if (newAddress > DP_MAX_STATION_ADDRESS) {
        trace.Error(u"Invalid new address (addr=%d,tid=%ld,board=%d)", LONG(newAddress), transactionId, m_boardNumber);
        return trace.Result(E_INVALIDARG);
    }
    if (newAddress == master) {
        trace.Error(u"New address is master address (addr=%d,tid=%ld,board=%d)", LONG(newAddress), transactionId,
                    m_boardNumber);
        return trace.Result(E_INVALIDARG);
    }
    if (newAddress == oldAddress) {
        trace.Error(u"New address is same as old address (addr=%d,tid=%ld,board=%d)", LONG(newAddress), transactionId,
                    m_boardNumber);
        return trace.Result(E_INVALIDARG);
    }
    if (m_state != IO_STATE_RUNNING) {
        trace.Error(u"Not in state running (state=%d,tid=%ld,board=%d)", m_state, transactionId, m_boardNumber);
        return trace.Result(E_FAIL);
    }
    // An old address that any communication reference not in IO_CR_FREE points at is refused with
    // IO_E_ADDRESS_CONNECTED.
    for (LONG cr = 0; cr < m_commRefCount; ++cr) {
        if (Ref(cr).state != IO_CR_FREE && ULONG(Ref(cr).station.BusAddress) == oldAddress) {
            trace.Error(u"Can't set address when connection established (tid=%ld,cr=%d,addr=%d,board=%d)",
                        transactionId, cr, LONG(oldAddress), m_boardNumber);
            return trace.Result(IO_E_ADDRESS_CONNECTED);
        }
    }
    if (m_setAddressState != IO_SET_ADDRESS_NONE) {
        trace.Info(u"Canceling pending set address (tid=%ld,xtid=%ld,board=%d)", transactionId,
                   m_setAddressTransactionId, m_boardNumber);
        // The pending setting is reported as E_ABORT before the fields are overwritten, so the
        // sink receives it under its old transaction id.
        CompleteSetAddress(E_ABORT, 0);
    }
    trace.Info(u"Starting set address (tid=%ld,addr=%d,newaddr=%d,board=%d)", transactionId, LONG(oldAddress),
               LONG(newAddress), m_boardNumber);
    m_setAddressTransactionId = transactionId;
    m_setAddressOld = oldAddress;
    m_setAddressNew = newAddress;
    // As with scans, the new generation turns the replaced setting's outstanding diagnoses into
    // strays.
    ++m_setAddressGeneration;
    // The new address is asked first; a positive answer in NEW_ASKED ends the setting with
    // IO_E_NEW_ADDRESS_OCCUPIED.
    if (!SendSlaveDiag(newAddress, false)) {
        trace.Error(u"Failed to start slave diag for new address (tid=%ld,addr=%d,newaddr=%d,board=%d)", transactionId,
                    LONG(oldAddress), LONG(newAddress), m_boardNumber);
        return trace.Result(E_FAIL);
    }
    // The state is set only after a successful send. On failure it stays NONE and the sink gets no
    // SetAddressComplete, only the E_FAIL returned here.
    m_setAddressState = IO_SET_ADDRESS_NEW_ASKED;
    return trace.Result(S_OK);
}

void CioChannel::CompleteSetAddress(HRESULT result, ULONG commError)
{
    // The state is cleared before the report, so a sink that starts another SetAddress from inside
    // it is not undone.
    m_setAddressState = IO_SET_ADDRESS_NONE;
    Sink().SetAddressComplete(m_setAddressTransactionId, result, commError);
}

void CioChannel::HandleSlaveDiagForSetAddress(bool positive, ULONG address, ULONG identNumber)
{
    CioMethodTrace trace(u"HandleSlaveDiagForSetAddress");
    const LONG tid = m_setAddressTransactionId;
    const LONG oldAddress = LONG(m_setAddressOld);
    const LONG newAddress = LONG(m_setAddressNew);
    const LONG state = m_setAddressState;
    // In OLD_ASKED the awaited answer is for the old address, and in NEW_ASKED and POLLING for the
    // new one. SETTING skips this check and falls to the default case, which only warns.
    const ULONG awaited = state == IO_SET_ADDRESS_OLD_ASKED ? m_setAddressOld : m_setAddressNew;
    if (state != IO_SET_ADDRESS_SETTING && address != awaited) {
        trace.Info(u"Stray slave diag response (diagaddr=%d,tid=%ld,addr=%d,newaddr=%d,state=%d,board=%d)",
                   LONG(address), tid, oldAddress, newAddress, state, m_boardNumber);
        return;
    }
    switch (state) {
    case IO_SET_ADDRESS_NEW_ASKED:
        if (positive) {
            trace.Info(u"New address occupied (identno=%d,tid=%ld,addr=%d,newaddr=%d,state=%d,board=%d)",
                       LONG(identNumber), tid, oldAddress, newAddress, state, m_boardNumber);
            CompleteSetAddress(IO_E_NEW_ADDRESS_OCCUPIED, 0);
            return;
        }
        trace.Info(u"New address unoccupied, starting slave diag for old address "
                   u"(tid=%ld,addr=%d,newaddr=%d,state=%d,board=%d)",
                   tid, oldAddress, newAddress, state, m_boardNumber);
        // The state advances before the send; if the send fails, CompleteSetAddress puts it back
        // to NONE.
        m_setAddressState = IO_SET_ADDRESS_OLD_ASKED;
        if (!SendSlaveDiag(m_setAddressOld, false)) {
            trace.Error(u"Failed to start slave diag for old address (tid=%ld,addr=%d,newaddr=%d,state=%d,board=%d)",
                        tid, oldAddress, newAddress, m_setAddressState, m_boardNumber);
            CompleteSetAddress(E_FAIL, 0);
        }
        return;
    case IO_SET_ADDRESS_OLD_ASKED:
        if (!positive) {
            trace.Info(u"Old address unoccupied (tid=%ld,addr=%d,newaddr=%d,state=%d,board=%d)", tid, oldAddress,
                       newAddress, state, m_boardNumber);
            CompleteSetAddress(IO_E_OLD_ADDRESS_UNOCCUPIED, 0);
            return;
        }
        trace.Info(u"Old address occupied, starting set slave add "
                   u"(identno=%d,tid=%ld,addr=%d,newaddr=%d,state=%d,board=%d)",
                   LONG(identNumber), tid, oldAddress, newAddress, state, m_boardNumber);
        m_setAddressState = IO_SET_ADDRESS_SETTING;
        // The ident number passed on is the one the old station just gave in its diagnosis.
        if (!StartSetSlaveAdd(m_setAddressOld, m_setAddressNew, identNumber)) {
            trace.Error(u"Failed to start set slave add (tid=%ld,addr=%d,newaddr=%d,state=%d,board=%d)", tid,
                        oldAddress, newAddress, m_setAddressState, m_boardNumber);
            CompleteSetAddress(E_FAIL, 0);
        }
        return;
    case IO_SET_ADDRESS_POLLING:
        // The unsigned difference of tick counts stays right across the GetTickCount wrap.
        // Example: confirmed at 1000 with SetAddressTimeout 5000, a negative answer at 5800 (4800
        // elapsed) asks again, and one at 6200 (5200 elapsed) ends with E_FAIL.
        if (!positive && GetTickCount() - m_setAddressConfirmed <= m_parameters.SetAddressTimeout) {
            trace.Info(u"New address unoccupied, starting another slave diag for new address "
                       u"(tid=%ld,addr=%d,newaddr=%d,state=%d,board=%d)",
                       tid, oldAddress, newAddress, state, m_boardNumber);
            if (!SendSlaveDiag(m_setAddressNew, false)) {
                trace.Error(u"Failed to start slave diag for new address (tid=%ld,addr=%d,newaddr=%d,state=%d,board=%d)",
                            tid, oldAddress, newAddress, state, m_boardNumber);
                CompleteSetAddress(E_FAIL, 0);
            }
            return;
        }
        if (positive) {
            trace.Info(u"New address occupied, completing set address "
                       u"(identno=%d,tid=%ld,addr=%d,newaddr=%d,state=%d,board=%d)",
                       LONG(identNumber), tid, oldAddress, newAddress, state, m_boardNumber);
            CompleteSetAddress(S_OK, 0);
        } else {
            trace.Info(u"New address still unoccupied after time-out, completing set address "
                       u"(tid=%ld,addr=%d,newaddr=%d,state=%d,board=%d)",
                       tid, oldAddress, newAddress, state, m_boardNumber);
            CompleteSetAddress(E_FAIL, 0);
        }
        return;
    default:
        trace.Warn(u"Invalid state (tid=%ld,addr=%d,newaddr=%d,state=%d,board=%d)", tid, oldAddress, newAddress,
                   state, m_boardNumber);
        return;
    }
}

void CioChannel::HandleDpSetSlaveAddConfirmation(const TioResponse& response)
{
    CioMethodTrace trace(u"HandleDpSetSlaveAddConfirmation");
    const auto* con = response.Data<dp_set_slave_add_con>();
    // The size is checked before the running state, so a short block fails a setting in SETTING
    // even when the channel is not running.
    if (!con) {
        trace.Error(u"[DP_SET_SLAVE_ADD.CON] insufficient confirmation size (size=%lu,expected=%lu,board=%d)",
                    response.Size(), DP_MIN_SET_SLAVE_ADD_CON_SIZE, m_boardNumber);
        if (m_setAddressState == IO_SET_ADDRESS_SETTING) {
            trace.Info(u"Failing set address (tid=%u,addr=%u,newaddr=%u,board=%d)", m_setAddressTransactionId,
                       m_setAddressOld, m_setAddressNew, m_boardNumber);
            CompleteSetAddress(E_UNEXPECTED, 0);
        }
        return;
    }
    if (m_state != IO_STATE_RUNNING) {
        trace.Info(u"Ignoring DP set slave add confirmation in state other than running "
                   u"(state=%d,addr=%d,status=%d,board=%d)",
                   m_state, con->station, con->status, m_boardNumber);
        return;
    }
    const bool positive = response.Positive();
    if (positive)
        trace.Ccom(u"[DP_SET_SLAVE_ADD.CON+] DP set slave add succeeded (addr=%d,status=%d,board=%d)", con->station,
                   con->status, m_boardNumber);
    else
        trace.Ccom(u"[DP_SET_SLAVE_ADD.CON-] DP set slave add failed (addr=%d,status=%d,board=%d)", con->station,
                   con->status, m_boardNumber);
    HandleSetSlaveAddForSetAddress(positive, con->station, con->status);
}

void CioChannel::HandleSetSlaveAddForSetAddress(bool positive, ULONG address, ULONG status)
{
    CioMethodTrace trace(u"HandleSetSlaveAddForSetAddress");
    const LONG tid = m_setAddressTransactionId;
    const LONG oldAddress = LONG(m_setAddressOld);
    const LONG newAddress = LONG(m_setAddressNew);
    const LONG state = m_setAddressState;
    // Only a setting in SETTING awaits this confirmation; in any other state it only warns.
    if (state != IO_SET_ADDRESS_SETTING) {
        trace.Warn(u"Invalid state (tid=%ld,addr=%d,newaddr=%d,state=%d,board=%d)", tid, oldAddress, newAddress,
                   state, m_boardNumber);
        return;
    }
    // The confirmation names the station that was addressed, which is still the old address; any
    // other station is stray.
    if (address != m_setAddressOld) {
        trace.Info(u"Stray set slave add response (addaddr=%d,tid=%ld,addr=%d,newaddr=%d,state=%d,board=%d)",
                   LONG(address), tid, oldAddress, newAddress, state, m_boardNumber);
        return;
    }
    if (!positive) {
        trace.Info(u"Set slave add failed (error=%d,tid=%ld,addr=%d,newaddr=%d,state=%d,board=%d)", LONG(status), tid,
                   oldAddress, newAddress, state, m_boardNumber);
        // The confirmation's status is passed on as the communication error.
        CompleteSetAddress(E_FAIL, status);
        return;
    }
    trace.Info(u"Set slave add succeeded, starting slave diag for new address "
               u"(tid=%ld,addr=%d,newaddr=%d,state=%d,board=%d)",
               tid, oldAddress, newAddress, state, m_boardNumber);
    m_setAddressState = IO_SET_ADDRESS_POLLING;
    // The tick of this confirmation bounds how long the POLLING case of
    // HandleSlaveDiagForSetAddress keeps asking the new address.
    m_setAddressConfirmed = GetTickCount();
    if (!SendSlaveDiag(m_setAddressNew, false)) {
        trace.Error(u"Failed to start slave diag for new address (tid=%ld,addr=%d,newaddr=%d,state=%d,board=%d)", tid,
                    oldAddress, newAddress, m_setAddressState, m_boardNumber);
        CompleteSetAddress(E_FAIL, 0);
    }
}
