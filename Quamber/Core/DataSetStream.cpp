// The data set's record in the frame's project stream: written as version
// 4, read from version 1 on. Version 1-3 strings are counted bytes in the
// ANSI code page, version 4 strings counted UTF-16 units; version 1 has no
// channel tag, versions 1 and 2 no scan range.
#include "Quamber/Core/DataSet.h"

#include "Platform/Win32/CodePage.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmTrace.h"

namespace {

constexpr const char16_t* kModule = u"DT";
constexpr const char16_t* kClass = u"DS";
constexpr ULONG kCurrentVersion = 4;
constexpr ULONG kChannelCount = 1;

// The bus parameters in their stored order.
constexpr LONG TdsBusParameters::*kStoredBusParameters[] = {
    &TdsBusParameters::MasterAddress,  &TdsBusParameters::BaudRate,      &TdsBusParameters::HighestAddress,
    &TdsBusParameters::MaxRetryCount,  &TdsBusParameters::GapUpdateRate, &TdsBusParameters::SlotTime,
    &TdsBusParameters::QuietTime,      &TdsBusParameters::TargetRotationTime, &TdsBusParameters::SetupTime,
    &TdsBusParameters::MinDelay,       &TdsBusParameters::MaxDelay,
};

} // namespace

void CdsDataSet::Store(IStream* stream, bool clearDirty)
{
    CmTracedCall({kModule, kClass, u"Store"}, [&] {
        if (!stream)
            throw CCmCodeException(E_POINTER);
        TdsStoredValues values;
        ULONG changes = 0;
        {
            CCmScopedLock guard(m_lock);
            values = CopyStoredValues();
            changes = m_changes;
        }
        CCmRef<CcmnStream> typed(new CcmnStream(stream));
        WriteRecord(*typed, values);
        // Cleared only once the record is written, and only when nothing
        // changed meanwhile, so a failed save still asks for the next one.
        if (clearDirty) {
            CCmScopedLock guard(m_lock);
            if (m_changes == changes)
                m_modified = false;
        }
        NotifyParameterChanged();
        UnlockAtContainer();
    });
}

void CdsDataSet::WriteRecord(CcmnStream& stream, const TdsStoredValues& values)
{
    stream.WriteULong(kCurrentVersion);
    stream.WriteWideString(values.deviceTag);
    stream.WriteBool(values.auditTrailEnabled);
    stream.WriteULong(kChannelCount);
    stream.WriteWideString(values.channelId);
    stream.WriteWideString(values.boardName);
    for (LONG TdsBusParameters::*field : kStoredBusParameters)
        stream.WriteULong(static_cast<ULONG>(values.busParameters.*field));
    stream.WriteWideString(values.channelTag);
    stream.WriteULong(values.scanStart);
    stream.WriteULong(values.scanEnd);
}

void CdsDataSet::Load(IStream* stream)
{
    CmTracedCall({kModule, kClass, u"Load"}, [&] {
        // Values are taken over as they are read; a failure then clears
        // them (the channel tag read before it stays, as Clear leaves it).
        TdsStoredValues values = CopyStoredValues();
        try {
            if (!stream)
                throw CCmCodeException(E_POINTER);
            CCmRef<CcmnStream> typed(new CcmnStream(stream));
            const ULONG version = typed->ReadULong();
            if (version < 1 || version > kCurrentVersion)
                Throw(DS_E_VERSION);
            ReadRecord(*typed, version, values);
            TakeStoredValues(values);
            {
                CCmScopedLock guard(m_lock);
                m_modified = false;
            }
            RealizeAuditTrail();
        } catch (...) {
            TakeStoredValues(values);
            Clear();
            throw;
        }
    });
}

void CdsDataSet::ReadRecord(CcmnStream& stream, ULONG version, TdsStoredValues& values)
{
    // A text that no parameter document could carry is refused as it is
    // read, so a failed load keeps none of it (Clear leaves the channel tag).
    auto text = [&] {
        const CCmString read = version >= 4 ? stream.ReadWideString() : stream.ReadString(CP_ACP);
        CheckDocumentText(u"Load", read);
        return read;
    };
    values.deviceTag = text();
    values.auditTrailEnabled = stream.ReadBool();
    const ULONG channels = stream.ReadULong();
    if (channels != kChannelCount) {
        TraceMessage(CM_TRACE_ERROR, kModule, kClass, u"Load", u"Invalid channel count %lu", channels);
        throw CCmCodeException(E_FAIL);
    }
    values.channelId = text();
    values.boardName = text();
    for (LONG TdsBusParameters::*field : kStoredBusParameters)
        values.busParameters.*field = static_cast<LONG>(stream.ReadULong());
    values.channelTag = version >= 2 ? text() : CCmString(u"Channel");
    values.scanStart = version >= 3 ? static_cast<BYTE>(stream.ReadULong()) : 0;
    values.scanEnd = version >= 3 ? static_cast<BYTE>(stream.ReadULong()) : 126;
}
