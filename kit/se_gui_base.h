// The kit base of a module's GUI object. It has no behaviour: every call of its host record is a default
// that does nothing.
#pragma once

#include "vx_abi.h"

class SEGUI_base {
public:
    SEGUI_base(const VxHostServices* hostCallback, void* hostHandle);
    virtual ~SEGUI_base();
    SEGUI_base(const SEGUI_base&) = delete;
    SEGUI_base& operator=(const SEGUI_base&) = delete;

    VxModuleRecord* hostRecord() { return &record_; }

private:
    static void recordDestroy(VxModuleRecord*);

    VxModuleRecord record_{};
    const VxHostServices* host_;
    void* hostHandle_;
};
