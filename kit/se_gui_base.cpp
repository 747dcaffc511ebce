/*
 * Gives a GUI instance a record whose function slots, extension excepted, can be called without a
 * null check, since each stub ignores its arguments; only destroy acts, deleting the object.
 */
#include "se_gui_base.h"

namespace {
int32_t noPins(VxModuleRecord*, int32_t, SEPinProperties*) { return 0; }
void ignoreRate(VxModuleRecord*, float) {}
void ignoreInt(VxModuleRecord*, int32_t) {}
void ignoreOpen(VxModuleRecord*) {}
void ignorePin(VxModuleRecord*, int32_t, int32_t, int32_t, int32_t) {}
void ignoreProcess(VxModuleRecord*, int32_t, int32_t, int32_t) {}
} // namespace

SEGUI_base::SEGUI_base(const VxHostServices* hostCallback, void* hostHandle)
    : host_(hostCallback), hostHandle_(hostHandle) {
    record_.abiVersion = VX_ABI_VERSION;
    record_.kind = VX_KIND_GUI;
    record_.instance = this;
    record_.describePin = &noPins;
    record_.setSampleRate = &ignoreRate;
    record_.setBlockSize = &ignoreInt;
    record_.open = &ignoreOpen;
    record_.pinChanged = &ignorePin;
    record_.process = &ignoreProcess;
    record_.reset = &ignoreInt;
    record_.destroy = &recordDestroy;
    record_.extension = nullptr; // a GUI object offers no extension
}

SEGUI_base::~SEGUI_base() = default;

// The virtual destructor lets this delete reach the derived object. The record is a member of that
// object, so it ends here too.
void SEGUI_base::recordDestroy(VxModuleRecord* record) { delete static_cast<SEGUI_base*>(record->instance); }
