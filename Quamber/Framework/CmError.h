// The error object (a code and a user-readable text) and the exception that
// carries one.
#pragma once

#include "Quamber/Framework/CmException.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmString.h"

class CCmError : public CCmObject {
public:
    CCmError(HRESULT code, const CCmString& text) : m_code(code), m_text(text) {}

    HRESULT GetCode() const { return m_code; }
    // A copy of the text (sharing its block); empty for errors of a plain code.
    CCmString GetText() const { return m_text; }

    // Throws a CCmErrorException holding a new reference to this error.
    [[noreturn]] virtual void Throw();

private:
    const HRESULT m_code;
    const CCmString m_text;
};

class CCmErrorException : public CCmException {
public:
    // An empty reference throws E_POINTER.
    explicit CCmErrorException(const CCmRef<CCmError>& error);

    HRESULT GetCode() const override;
    CCmRef<CCmError> GetError() const override;
    CCmString GetText() const;

private:
    CCmRef<CCmError> m_error;
};
