// A COM object for tests that reports its count and its destruction.
#pragma once

#include "Platform/Com/ComObject.h"

class Tracked final : public plat::com::ComObject<IDispatch> {
public:
    explicit Tracked(bool* destroyed = nullptr) : destroyed_(destroyed) {}
    ~Tracked() override
    {
        if (destroyed_)
            *destroyed_ = true;
    }
    // The current count, unchanged.
    ULONG Count()
    {
        AddRef();
        return Release();
    }

private:
    bool* destroyed_;
};
