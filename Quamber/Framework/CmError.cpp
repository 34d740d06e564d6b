#include "Quamber/Framework/CmError.h"

CCmRef<CCmError> CCmException::GetError() const
{
    return CCmRef<CCmError>(new CCmError(GetCode(), CCmString()));
}

void CCmError::Throw()
{
    throw CCmErrorException(CCmRef<CCmError>(this));
}

CCmErrorException::CCmErrorException(const CCmRef<CCmError>& error) : m_error(error)
{
    if (!m_error)
        throw CCmCodeException(E_POINTER);
}

HRESULT CCmErrorException::GetCode() const
{
    return m_error->GetCode();
}

CCmRef<CCmError> CCmErrorException::GetError() const
{
    return m_error;
}

CCmString CCmErrorException::GetText() const
{
    return m_error->GetText();
}
