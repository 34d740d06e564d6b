// The DPRAM controller interface, start-up half: mapping per family, reset
// and interrupt control, the interrupt handshake words, controller start and
// initialisation, address translation.
#include "Drivers/HardwareDriver/Driver.h"

namespace tavlon {
namespace {

// Polls against a deadline pause this long between two reads.
constexpr ULONG kPollPauseUs = 20;

ULONGLONG NowTicks()
{
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return static_cast<ULONGLONG>(ticks.QuadPart) * KeQueryTimeIncrement();
}

volatile ULONG* CfgRegister(CtrlExt* c, ULONG offset)
{
    return reinterpret_cast<volatile ULONG*>(c->CfgRegs + offset);
}

ULONG CfgRead(CtrlExt* c, ULONG offset)
{
    if (!c->CfgRegs || offset + sizeof(ULONG) > c->CfgRegsMappedSize)
        return 0;
    return READ_REGISTER_ULONG(CfgRegister(c, offset));
}

void CfgWrite(CtrlExt* c, ULONG offset, ULONG value)
{
    if (!c->CfgRegs || offset + sizeof(ULONG) > c->CfgRegsMappedSize)
        return;
    WRITE_REGISTER_ULONG(CfgRegister(c, offset), value);
}

ULONG ChannelIndex(CtrlExt* c) { return c->SecondChannel ? 1 : 0; }

void SetCfgBits(CtrlExt* c, ULONG offset, ULONG bits, bool set)
{
    ULONG value = CfgRead(c, offset);
    CfgWrite(c, offset, set ? (value | bits) : (value & ~bits));
}

void SetPcCardControl(CtrlExt* c, UCHAR bits, bool set)
{
    UCHAR value = DpramRead8(c, dpram::PCCARD_CONTROL);
    DpramWrite8(c, dpram::PCCARD_CONTROL, static_cast<UCHAR>(set ? (value | bits) : (value & ~bits)));
}

// Reset bit of the PCI and PRO-PCI/PRO-PC/104 boards: set releases.
void SetResetBit(CtrlExt* c, bool release)
{
    PciRegisterGuard guard(c->PciLock);
    ULONG reg = dpram::PCI_REG_CONTROL;
    if (c->Config.BoardType != TYPE_KOLMAPCI) {
        SetCfgBits(c, dpram::PCI_REG_CONTROL, dpram::PRO_REG_SETUP_BITS, true);
        reg = dpram::PRO_REG_CONTROL;
    }
    SetCfgBits(c, reg, dpram::PCI_RESET_BIT[ChannelIndex(c)], release);
}

bool WaitCfgBit(CtrlExt* c, ULONG offset, ULONG bit, bool set)
{
    Deadline deadline(dpram::COUNTER_SYNC_TIMEOUT_MS);
    while (((CfgRead(c, offset) & bit) != 0) != set) {
        if (deadline.Expired())
            return false;
        PollPause();
    }
    return true;
}

// Adds 1 to a u16 counter word and waits until it reads back.
void IncrementCounter(CtrlExt* c, ULONG offset, const char* syncMessage)
{
    USHORT expected = static_cast<USHORT>(DpramRead16(c, offset) + 1);
    DpramWrite16(c, offset, expected);
    Deadline deadline(dpram::COUNTER_SYNC_TIMEOUT_MS);
    while (DpramRead16(c, offset) != expected) {
        DbgPrint(syncMessage);
        if (deadline.Expired())
            break;
        PollPause();
    }
}

PUCHAR Map(ULONGLONG physical, ULONG size)
{
    PHYSICAL_ADDRESS address;
    address.QuadPart = static_cast<LONGLONG>(physical);
    return static_cast<PUCHAR>(MmMapIoSpace(address, size, MmNonCached));
}

void SetHandshakeWords(CtrlExt* c, const dpram::FamilyLayout& layout)
{
    c->UsableSize = layout.usableSize;
    c->C2HOffset = layout.c2hOffset;
    c->HostAckOffset = layout.hostAckOffset;
    c->CmdOffset = layout.cmdOffset;
    c->H2COffset = layout.h2cOffset;
}

// Acknowledging under the interrupt's lock keeps it apart from the
// interrupt routine, which acknowledges the same words.
BOOLEAN AcknowledgeSynchronized(PVOID context)
{
    reset_cntrl_irq(static_cast<CtrlExt*>(context));
    return TRUE;
}

UCHAR ModeCode(ULONG operationMode)
{
    return (operationMode == 0 || operationMode == 4 || operationMode == 5) ? dpram::MODE_CODE_MASTER
                                                                            : dpram::MODE_CODE_OTHER;
}

// Writes the ready pattern and polls for its complement, writing the pattern
// again before every poll.
bool ReadyHandshake(CtrlExt* c)
{
    Deadline deadline(dpram::HANDSHAKE_TIMEOUT_MS);
    for (;;) {
        DpramWrite32(c, dpram::HDR_HOST_WORD, dpram::READY_PATTERN);
        if (DpramRead32(c, dpram::HDR_READY_ANSWER) == dpram::READY_ANSWER)
            break;
        if (deadline.Expired())
            return false;
        PollPause();
    }
    DpramWrite32(c, dpram::HDR_HOST_WORD, dpram::READY_PATTERN);
    return true;
}

} // namespace

Deadline::Deadline(ULONG milliseconds) : at_(NowTicks() + ULONGLONG(milliseconds) * 10'000) {}

bool Deadline::Expired() const { return NowTicks() >= at_; }

void PollPause() { KeStallExecutionProcessor(kPollPauseUs); }

// ---- DPRAM access: one access of the width named, inside the mapping ----
UCHAR DpramRead8(CtrlExt* c, ULONG offset)
{
    if (!c->Dpram || offset + 1 > c->DpramMappedSize)
        return 0;
    return READ_REGISTER_UCHAR(c->Dpram + offset);
}

USHORT DpramRead16(CtrlExt* c, ULONG offset)
{
    if (!c->Dpram || offset + 2 > c->DpramMappedSize)
        return 0;
    return READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(c->Dpram + offset));
}

ULONG DpramRead32(CtrlExt* c, ULONG offset)
{
    if (!c->Dpram || offset + 4 > c->DpramMappedSize)
        return 0;
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(c->Dpram + offset));
}

void DpramWrite8(CtrlExt* c, ULONG offset, UCHAR value)
{
    if (c->Dpram && offset + 1 <= c->DpramMappedSize)
        WRITE_REGISTER_UCHAR(c->Dpram + offset, value);
}

void DpramWrite16(CtrlExt* c, ULONG offset, USHORT value)
{
    if (c->Dpram && offset + 2 <= c->DpramMappedSize)
        WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(c->Dpram + offset), value);
}

void DpramWrite32(CtrlExt* c, ULONG offset, ULONG value)
{
    if (c->Dpram && offset + 4 <= c->DpramMappedSize)
        WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(c->Dpram + offset), value);
}

NTSTATUS mapDpram(CtrlExt* c)
{
    const ULONG type = c->Config.BoardType;
    const dpram::FamilyLayout* layout = dpram::LayoutOf(type);
    if (!layout)
        return STATUS_DEVICE_CONFIGURATION_ERROR;

    if (type == TYPE_KOLMACARD_2) {
        c->Dpram = Map(c->Config.PhysicalDpramAddr, layout->windowSize);
        if (!c->Dpram)
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        c->DpramMappedSize = layout->windowSize;
        DbgPrint("TYPE_KOLMACARD_2: Config.DprAddr=%I64x Resource.DprAddr=0x%p Size=0x%x\n",
                 c->Config.PhysicalDpramAddr, c->Dpram, layout->windowSize);
        SetHandshakeWords(c, *layout);
        DpramWrite8(c, dpram::PCCARD_CONTROL, 0);   // reset held, interrupts off
        DpramWrite8(c, dpram::PCCARD_IRQ_FLAG, 0);
        DpramWrite16(c, c->CmdOffset, 0);
        DpramWrite16(c, c->C2HOffset, 0);
        return STATUS_SUCCESS;
    }

    c->CfgRegs = Map(c->Config.PciCfgRegBaseAddr, layout->cfgWindowSize);
    if (!c->CfgRegs)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    c->CfgRegsMappedSize = layout->cfgWindowSize;
    if (type == TYPE_KOLMAPRO_PCI || type == TYPE_KOLMAPRO_PC104)
        DbgPrint("TYPE_KOLMAPRO_PCI: Config.PciCfgRegBaseAddr=%I64x  Resource.PciCfgRegBaseAddr=0x%p Size=0x%x\n",
                 c->Config.PciCfgRegBaseAddr, c->CfgRegs, layout->cfgWindowSize);

    c->Dpram = Map(c->Config.PhysicalDpramAddr, layout->windowSize);
    if (!c->Dpram)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    c->DpramMappedSize = layout->windowSize;
    SetHandshakeWords(c, *layout);
    DbgPrint("Config.DprAddr=%I64x Resource.DprAddr=0x%p Size=0x%x\n", c->Config.PhysicalDpramAddr, c->Dpram,
             layout->windowSize);
    DbgPrint("C2HAddr: 0x%p Value=0x%x\n", c->Dpram + c->C2HOffset, DpramRead16(c, c->C2HOffset));
    if (type == TYPE_KOLMAPRO_PCI_E) {
        DpramWrite16(c, c->C2HOffset, 0);
    } else {
        DpramWrite16(c, c->CmdOffset, 0);
        Deadline deadline(dpram::HANDSHAKE_TIMEOUT_MS);
        do {
            DpramWrite16(c, c->C2HOffset, 0);
        } while (DpramRead16(c, c->C2HOffset) != 0 && !deadline.Expired());
    }
    return STATUS_SUCCESS;
}

void unmapDpram(CtrlExt* c)
{
    if (c->Dpram)
        MmUnmapIoSpace(c->Dpram, c->DpramMappedSize);
    c->Dpram = nullptr;
    c->DpramMappedSize = 0;
    if (c->CfgRegs)
        MmUnmapIoSpace(c->CfgRegs, c->CfgRegsMappedSize);
    c->CfgRegs = nullptr;
    c->CfgRegsMappedSize = 0;
}

void holdReset(CtrlExt* c)
{
    switch (c->Config.BoardType) {
    case TYPE_KOLMACARD_2: SetPcCardControl(c, dpram::PCCARD_CONTROL_RUN, false); break;
    case TYPE_KOLMAPCI:
    case TYPE_KOLMAPRO_PCI:
    case TYPE_KOLMAPRO_PC104: SetResetBit(c, false); break;
    case TYPE_KOLMAPRO_PCI_E: DpramWrite16(c, dpram::PCIE_HOLD_RESET, 1); break;
    default: return;
    }
    KeStallExecutionProcessor(dpram::RESET_HOLD_US);
}

void releaseReset(CtrlExt* c)
{
    switch (c->Config.BoardType) {
    case TYPE_KOLMACARD_2: SetPcCardControl(c, dpram::PCCARD_CONTROL_RUN, true); break;
    case TYPE_KOLMAPCI:
    case TYPE_KOLMAPRO_PCI:
    case TYPE_KOLMAPRO_PC104: SetResetBit(c, true); break;
    case TYPE_KOLMAPRO_PCI_E: DpramWrite16(c, dpram::PCIE_RELEASE_RESET, 1); break;
    default: break;
    }
}

void resetPulse(CtrlExt* c, bool release)
{
    holdReset(c);
    if (release)
        releaseReset(c);
}

void enableInterrupts(CtrlExt* c)
{
    switch (c->Config.BoardType) {
    case TYPE_KOLMACARD_2: SetPcCardControl(c, dpram::PCCARD_CONTROL_IRQ_ENABLE, true); break;
    case TYPE_KOLMAPCI:
    case TYPE_KOLMAPRO_PCI:
    case TYPE_KOLMAPRO_PC104: {
        PciRegisterGuard guard(c->PciLock);
        SetCfgBits(c, dpram::PCI_REG_IRQ_ENABLE, dpram::PCI_IRQ_ENABLE_BIT[ChannelIndex(c)], true);
        break;
    }
    case TYPE_KOLMAPRO_PCI_E: {
        PciRegisterGuard guard(c->PciLock);
        SetCfgBits(c, dpram::PCIE_REG_IRQ, dpram::PCIE_IRQ_BIT_A | dpram::PCIE_IRQ_BIT_ENABLE, false);
        SetCfgBits(c, dpram::PCIE_REG_IRQ, dpram::PCIE_IRQ_BIT_A | dpram::PCIE_IRQ_BIT_ENABLE, true);
        break;
    }
    default: break;
    }
}

void disableInterrupts(CtrlExt* c)
{
    switch (c->Config.BoardType) {
    case TYPE_KOLMACARD_2: SetPcCardControl(c, dpram::PCCARD_CONTROL_IRQ_ENABLE, false); break;
    case TYPE_KOLMAPCI:
    case TYPE_KOLMAPRO_PCI:
    case TYPE_KOLMAPRO_PC104: {
        PciRegisterGuard guard(c->PciLock);
        SetCfgBits(c, dpram::PCI_REG_IRQ_ENABLE, dpram::PCI_IRQ_ENABLE_BIT[ChannelIndex(c)], false);
        break;
    }
    case TYPE_KOLMAPRO_PCI_E: {
        PciRegisterGuard guard(c->PciLock);
        SetCfgBits(c, dpram::PCIE_REG_IRQ, dpram::PCIE_IRQ_BIT_ENABLE, false);
        break;
    }
    default: break;
    }
}

void irq_to_cntrl(CtrlExt* c, UCHAR command)
{
    Deadline idle(dpram::HANDSHAKE_TIMEOUT_MS);
    while (DpramRead16(c, c->CmdOffset) != 0 && !idle.Expired())
        PollPause();
    DpramWrite16(c, c->CmdOffset, command);
    IncrementCounter(c, c->H2COffset, "irq_to_cntrl - sync - \n");

    const ULONG ch = ChannelIndex(c);
    switch (c->Config.BoardType) {
    case TYPE_KOLMACARD_2:
        DpramWrite8(c, dpram::PCCARD_IRQ_TO_CONTROLLER, 1);
        break;
    case TYPE_KOLMAPCI: {
        PciRegisterGuard guard(c->PciLock);
        SetCfgBits(c, dpram::PCI_REG_CONTROL, dpram::PCI_DOORBELL_BIT[ch], false);
        KeStallExecutionProcessor(1);
        SetCfgBits(c, dpram::PCI_REG_CONTROL, dpram::PCI_DOORBELL_BIT[ch], true);
        break;
    }
    case TYPE_KOLMAPRO_PCI:
    case TYPE_KOLMAPRO_PC104: {
        PciRegisterGuard guard(c->PciLock);
        SetCfgBits(c, dpram::PRO_REG_CONTROL, dpram::PCI_DOORBELL_BIT[ch], false);
        WaitCfgBit(c, dpram::PRO_REG_CONTROL, dpram::PCI_DOORBELL_BIT[ch], false);
        KeStallExecutionProcessor(1);
        SetCfgBits(c, dpram::PRO_REG_CONTROL, dpram::PCI_DOORBELL_BIT[ch], true);
        WaitCfgBit(c, dpram::PRO_REG_CONTROL, dpram::PCI_DOORBELL_BIT[ch], true);
        break;
    }
    default:
        break;   // PRO-PCIe: the controller watches the command word itself
    }
}

USHORT reset_cntrl_irq(CtrlExt* c)
{
    USHORT word = DpramRead16(c, c->C2HOffset);
    if (word == 0)
        return 0;
    if (c->Config.BoardType == TYPE_KOLMACARD_2)
        DpramWrite8(c, dpram::PCCARD_IRQ_FLAG, 0);
    DpramWrite16(c, c->C2HOffset, 0);
    IncrementCounter(c, c->HostAckOffset, "reset_cntrl_irq - sync - \n");
    return word;
}

ULONG cmi_translate(CtrlExt* c, ULONG address)
{
    if (DpramRead8(c, dpram::HDR_TRANSLATE) != dpram::TRANSLATE_ADDRESSES)
        return address;
    return dpram::TranslateAddress(address, DpramRead32(c, dpram::HDR_ADDRESS_BASE),
                                   DpramRead8(c, dpram::HDR_TRANSLATION_MODE));
}

ULONG cmi_init(CtrlExt* c)
{
    const ULONG mode = c->Config.OperationMode;
    if (mode == OPERATION_MODE_RISTEL_MASTER || mode == OPERATION_MODE_ANALYZER)
        return 0;

    DpramWrite8(c, dpram::HDR_CLEARED_26, 0);
    DpramWrite8(c, dpram::HDR_CLEARED_27, 0);
    DpramWrite32(c, dpram::HDR_HOST_WORD, 0);
    DpramWrite32(c, dpram::HDR_READY_ANSWER, 0);
    DpramWrite32(c, dpram::HDR_CLEARED_4, 0);
    DpramWrite8(c, dpram::HDR_REQ_RESULT, 0);
    DpramWrite8(c, dpram::HDR_CONTROLLER_ERROR, 0);
    DpramWrite8(c, dpram::HDR_MODE_CODE, ModeCode(mode));
    DpramWrite8(c, dpram::HDR_IRQ_CODE, dpram::InterruptCode(c->Config.InterruptLine));
    DpramWrite8(c, dpram::HDR_TRANSLATE, dpram::TRANSLATE_ADDRESSES);
    DpramWrite8(c, dpram::HDR_HOST_REQUEST, 0);

    if (c->Interrupt)
        KeSynchronizeExecution(c->Interrupt, AcknowledgeSynchronized, c);
    else
        reset_cntrl_irq(c);
    enableInterrupts(c);
    DpramWrite8(c, dpram::HDR_REQ_PENDING, 0);

    if (!ReadyHandshake(c))
        return E_IF_NO_CNTRL_RES;

    UCHAR id = DpramRead8(c, dpram::HDR_CONTROLLER_ID);
    if (id != dpram::CONTROLLER_ID) {
        DbgPrint("Tavlon/cmi_init() - wrong cntrl id %X instead of %X\n", id, dpram::CONTROLLER_ID);
        return E_IF_NO_CNTRL_RES;
    }
    c->MaxRequestDataLength = DpramRead16(c, dpram::HDR_REQ_DATA_LENGTH);

    DpramWrite8(c, dpram::HDR_HOST_REQUEST, dpram::REQUEST_CONFIG_MODE);
    Deadline deadline(dpram::HANDSHAKE_TIMEOUT_MS);
    while (DpramRead8(c, dpram::HDR_CONTROLLER_STATE) != dpram::STATE_CONFIG_MODE) {
        if (UCHAR error = DpramRead8(c, dpram::HDR_CONTROLLER_ERROR)) {
            DbgPrint("Tavlon/cmi_init() - cntrl returns error 0x%x\n", error);
            return error;
        }
        if (deadline.Expired()) {
            DbgPrint("Tavlon/cmi_init() - cntrl not to config mode - \n");
            return E_IF_NO_CNTRL_RES;
        }
        PollPause();
    }
    DpramWrite8(c, dpram::HDR_REQ_RESULT, 0);
    return 0;
}

NTSTATUS startController(CtrlExt* c, bool start, bool reset)
{
    InterlockedExchange(&c->Started, 0u);
    if (c->Gone)
        return start ? IfErrorStatus(E_IF_NO_CNTRL_RES) : STATUS_SUCCESS;
    if (!start && reset)
        holdReset(c);
    else if (start && reset)
        resetPulse(c, true);
    if (!start && c->ServiceTimerInitialised)
        KeCancelTimer(&c->ServiceTimer);

    const bool serviced = c->Config.OperationMode != OPERATION_MODE_ANALYZER;
    if (start && serviced) {
        if (ULONG code = cmi_init(c))
            return IfErrorStatus(code);
    }

    InterlockedExchange(&c->ReadAvailable, 0u);
    InterlockedExchange(&c->ControllerFree, start ? 1u : 0u);
    InterlockedExchange(&c->DpModeFallback, 0u);
    c->CurrentDpMode = 0;
    c->RequestedDpMode = 0;
    InterlockedExchange(&c->Fatal, 0u);
    c->InputOffset = c->InputLength = c->OutputOffset = c->OutputLength = 0;
    c->StationFlagsLength = 0;
    for (PUCHAR* image : {&c->InputImage, &c->OutputImage, &c->StationFlags}) {
        if (*image)
            ExFreePoolWithTag(*image, DRIVER_POOL_TAG);
        *image = nullptr;
    }
    InterlockedExchange(&c->Started, start ? 1u : 0u);

    if (start && serviced && c->ServiceTimerInitialised) {
        c->Statistics.Counter[STAT_CONTROLLER_UPTIME_MS] = 0;
        LARGE_INTEGER due;
        due.QuadPart = -10 * 10'000;
        KeSetTimer(&c->ServiceTimer, due, &c->ServiceTimerDpc);
    }
    return STATUS_SUCCESS;
}

} // namespace tavlon
