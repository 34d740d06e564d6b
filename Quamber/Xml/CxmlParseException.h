// The exception of a load that failed because the text is not well formed
// or does not satisfy its schema: the parser's code with its report.
#pragma once

#include "Quamber/Framework/CmException.h"
#include "Quamber/Framework/CmString.h"

class CxmlParseException : public CCmCodeException {
public:
    CxmlParseException(HRESULT code, const CCmString& reason, const CCmString& sourceText, LONG line, LONG linePosition)
        : CCmCodeException(code), m_reason(reason), m_sourceText(sourceText), m_line(line), m_linePosition(linePosition)
    {
    }

    const CCmString& GetReason() const { return m_reason; }
    // The offending line of the input.
    const CCmString& GetSourceText() const { return m_sourceText; }
    // 1-based line and position within it.
    LONG GetLine() const { return m_line; }
    LONG GetLinePosition() const { return m_linePosition; }

private:
    CCmString m_reason;
    CCmString m_sourceText;
    LONG m_line;
    LONG m_linePosition;
};
