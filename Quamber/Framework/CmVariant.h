// CCmVariant: a VARIANT in a small counted block shared by copies; every
// change first gives the variant a block of its own.
#pragma once

#include "Platform/Com/OleAuto.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmString.h"

#include <atomic>

struct CCmVariantData {
    VARIANT value;
    std::atomic<LONG> refs;
};

class CCmVariant {
public:
    CCmVariant() noexcept = default;
    CCmVariant(const CCmVariant& other) noexcept;
    virtual ~CCmVariant();
    CCmVariant& operator=(const CCmVariant& other) noexcept;

    // A VT_BSTR value.
    explicit CCmVariant(const CCmString& text);
    // A VT_DISPATCH value holding a new reference.
    explicit CCmVariant(const CCmComPtr<IDispatch>& dispatch);

    // Setters replace the value by a new one held alone.
    void SetLong(LONG value);
    void SetULong(ULONG value);
    void SetDouble(double value);
    // An empty text gives an empty, non-null BSTR.
    void SetString(const CCmString& text);
    void SetDispatch(const CCmComPtr<IDispatch>& dispatch);

    // Getters check the type exactly (no conversion): CM_E_WRONG_TYPE.
    LONG GetLong() const;
    ULONG GetULong() const;
    double GetDouble() const;
    // The text up to the first zero character; a null BSTR gives "".
    CCmString GetString() const;

    // VT_EMPTY for an empty variant.
    VARTYPE GetType() const noexcept;
    // The held VARIANT, or a process-wide VT_EMPTY one.
    const VARIANT* GetVariant() const;

    // A deep copy of value (VariantCopy); on failure the variant is empty and
    // the result is thrown.
    void Assign(const VARIANT* value);
    // Converts the value in place (VariantChangeType); a shared value is
    // copied first. An empty variant asked for VT_EMPTY stays empty.
    void ChangeType(VARTYPE type, USHORT flags = 0);
    // An empty value held alone, for a COM call's VARIANT out-parameter.
    VARIANT* ClearForOutput();

private:
    static CCmVariantData* NewBlock();
    static void ReleaseBlock(CCmVariantData* block) noexcept;
    void Install(CCmVariantData* block) noexcept;
    // A fresh VT_EMPTY block held alone; returns its VARIANT.
    VARIANT& Fresh();
    void CheckType(VARTYPE expected) const;

    CCmVariantData* m_data = nullptr;
};
