/*
 * Implements the helpers for child DTMs: reading the child system tags from the gate's SAFEARRAY,
 * filling one entry from GetChildInfo, and checking a typed or dropped station address.
 * ReadUnsigned is the number scanner behind AxParseAddressText, while dropped text goes through
 * AxParseDropAddress. TaxAddressInput chooses the trace class, "QA" or "AA", and which of the two
 * controls' error codes are raised.
 */
#include "Quamber/UserInterface/AxChildEntries.h"

#include "Quamber/Framework/CmBstr.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmSafeArray.h"
#include "Quamber/Framework/CmTrace.h"
#include "Quamber/UserInterface/AxAddressText.h"
#include "Quamber/UserInterface/AxGuiServices.h"

#include <algorithm>

namespace {

LPCWSTR ClassTag(TaxAddressInput input) { return input == TaxAddressInput::QueryAddress ? u"QA" : u"AA"; }

// Reinterprets the HRESULT as unsigned so that %08lx prints, for example, 0x80004005 rather than a
// negative number.
ULONG Code(HRESULT hr) { return static_cast<ULONG>(hr); }

// Space plus tab through carriage return (tab, line feed, vertical tab, form feed, return): the
// set C's isspace uses in the C locale.
bool IsSpace(WCHAR c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// The number at the start of `text`: blanks skipped, one sign, the digits.
// Where reading stopped, and nothing read when there is no digit. A number
// too large, or a negative one other than 0, reads as out of range.
struct ReadNumber {
    ULONG value = 0;
    // Index one past the last digit; the caller compares it with the length to reject trailing
    // text.
    ULONG end = 0;
    bool read = false;
};
ReadNumber ReadUnsigned(const CCmString& text)
{
    const LPCWSTR s = text.c_str();
    const ULONG length = text.GetLength();
    ULONG i = 0;
    while (i < length && IsSpace(s[i]))
        ++i;
    bool negative = false;
    if (i < length && (s[i] == u'+' || s[i] == u'-'))
        negative = s[i++] == u'-';
    ReadNumber number;
    unsigned long long value = 0;
    // Marks where digits must begin, so a lone sign such as "-" reads as nothing.
    const ULONG digits = i;
    while (i < length && s[i] >= u'0' && s[i] <= u'9') {
        // Clamping at 2^32 keeps the 64-bit accumulator from overflowing on long inputs: once
        // value reaches 0x100000000, value * 10 + digit still fits and min keeps it there.
        value = std::min<unsigned long long>(value * 10 + static_cast<ULONG>(s[i] - u'0'), 0x100000000ULL);
        ++i;
    }
    if (i == digits)
        return number;
    number.read = true;
    number.end = i;
    // Examples: "+12" gives 12; "-0" gives 0; "-5" and "4294967296" give 0xFFFFFFFF, which is
    // above any station address limit.
    number.value = (value > 0xFFFFFFFFULL || (negative && value != 0)) ? 0xFFFFFFFFu : static_cast<ULONG>(value);
    return number;
}

} // namespace

void AxReadChildSystemTags(IQuamberGate5* gate, TaxAddressInput input,
                           const std::function<void(const CCmString&)>& append)
{
    const LPCWSTR classTag = ClassTag(input);
    // Only the query dialog traces these failures; the edit-addresses control stays silent.
    const bool traced = input == TaxAddressInput::QueryAddress;
    auto fail = [&](LPCWSTR message, HRESULT hr) {
        if (traced)
            TraceMessage(CM_TRACE_ERROR, kAxModule, classTag, u"GetChildSystemTags", message, Code(hr));
    };
    try {
        // This and any other throw inside the try end in the catch below, which passes the
        // exception to CmCurrentExceptionCode; nothing reaches the caller.
        if (!gate)
            throw CCmCodeException(E_POINTER);
        CCmSafeArray tags;
        const HRESULT hr = gate->get_ChildSystemTags(tags.ClearForOutput());
        if (FAILED(hr)) {
            fail(u"Failed to get child system tags (hr=0x%08lx)", hr);
            return;
        }
        if (tags.GetVarType() != VT_BSTR) {
            fail(u"Wrong SAFEARRAY type", E_FAIL);
            return;
        }
        if (tags.GetDimensionCount() != 1) {
            fail(u"Wrong SAFEARRAY dimension count", E_FAIL);
            return;
        }
        if (tags.GetLowerBound(0) != 0) {
            fail(u"SAFEARRAY lower bound is not zero (hr=0x%08lx)", hr);
            return;
        }
        // With lower bound 0 confirmed above, indices 0..count-1 map directly to GetString.
        const ULONG count = tags.GetElementCount(0);
        for (ULONG i = 0; i < count; ++i)
            append(tags.GetString(static_cast<LONG>(i)));
    } catch (...) {
        CmCurrentExceptionCode(CmMethodTags{kAxModule, classTag, u"GetChildSystemTags"});
    }
}

void AxFillChildEntry(IQuamberGate5* gate, TaxAddressInput input, TaxChildEntry& entry)
{
    // Cleared first, so an entry that was filled earlier reads as without information when this
    // call fails or throws.
    entry.infoAvailable = false;
    if (!gate)
        throw CCmCodeException(E_POINTER);
    CCmBstr tag, name, version, vendor;
    VARIANT_BOOL hasAddress = VARIANT_FALSE;
    ULONG address = 0;
    const HRESULT hr = gate->GetChildInfo(CCmBstr(entry.systemTag), tag.ClearForOutput(), name.ClearForOutput(),
                                          version.ClearForOutput(), vendor.ClearForOutput(), &hasAddress, &address);
    if (FAILED(hr)) {
        TraceMessage(CM_TRACE_WARN, kAxModule, ClassTag(input), u"FillEntry",
                     u"Failed to get info for child DTM (hr=0x%08lx,sys=%s)", Code(hr), entry.systemTag);
        throw CCmCodeException(hr);
    }
    // The text fields are written only after success, so on failure they keep whatever they held
    // before.
    entry.infoAvailable = true;
    entry.tag = CmTextOf(tag);
    entry.name = CmTextOf(name);
    entry.version = CmTextOf(version);
    entry.vendor = CmTextOf(vendor);
    // Any nonzero VARIANT_BOOL counts as true, not only VARIANT_TRUE (-1).
    entry.hasAddress = hasAddress != VARIANT_FALSE;
    entry.address = address;
}

std::optional<ULONG> AxParseAddressText(IQuamberGate5* gate, const CCmString& typed, TaxAddressInput input)
{
    const bool query = input == TaxAddressInput::QueryAddress;
    CCmString text = typed;
    text.TrimLeft();
    text.TrimRight();
    // With a gate, ThrowError raises the code with the gate's texts; without one, only the code is
    // thrown. The code after each raise call relies on it not returning.
    auto raise = [&](HRESULT code) {
        if (!gate)
            throw CCmCodeException(code);
        ThrowError(static_cast<IQuamberGate*>(gate), code);
    };
    // An empty text is no address (nullopt) for the edit-addresses control, but an invalid address
    // for the query dialog.
    if (text.IsEmpty()) {
        if (!query)
            return std::nullopt;
        raise(QA_E_INVALID_ADDRESS);
    }
    const ReadNumber number = ReadUnsigned(text);
    // The whole trimmed text must be the number: "12a" reads 12 with end 2, not 3, and so is
    // invalid; "+" has no digit and is invalid too.
    if (!number.read || number.end != text.GetLength())
        raise(query ? QA_E_INVALID_ADDRESS : EA_E_INVALID_ADDRESS);
    // 127 and above are out of range; "-3" reads as 0xFFFFFFFF and lands here as well, while "-0"
    // is accepted as 0.
    if (number.value >= kAxStationAddressCount)
        raise(query ? QA_E_ADDRESS_OUT_OF_RANGE : EA_E_ADDRESS_OUT_OF_RANGE);
    return number.value;
}

bool AxParseDroppedAddress(const CCmString& text, BYTE& address)
{
    const std::optional<ULONG> dropped = AxParseDropAddress(text, kAxLiveListAddressKey, TaxDropMinus::OutOfRange);
    // On false, `address` keeps its previous value.
    if (!dropped)
        return false;
    address = static_cast<BYTE>(*dropped);
    return true;
}
