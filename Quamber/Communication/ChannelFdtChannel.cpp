// The channel's FDT methods that are not built yet: the supported
// protocols, sequences and the child DTMs below the channel. Each answers
// E_NOTIMPL.
#include "Quamber/Communication/Channel.h"

HRESULT CcChannel::ValidateAddChild(BSTR, VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CcChannel::ValidateRemoveChild(BSTR, VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CcChannel::OnAddChild(BSTR) { return E_NOTIMPL; }
HRESULT CcChannel::OnRemoveChild(BSTR) { return E_NOTIMPL; }
HRESULT CcChannel::GetSupportedProtocols(BSTR*) { return E_NOTIMPL; }
HRESULT CcChannel::SequenceBegin(BSTR, VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CcChannel::SequenceStart(BSTR, VARIANT_BOOL*) { return E_NOTIMPL; }
HRESULT CcChannel::SequenceEnd(BSTR, VARIANT_BOOL*) { return E_NOTIMPL; }
