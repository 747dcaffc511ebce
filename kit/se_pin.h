// One pin of a module instance, created by the kit's open from the module's own pin descriptions.
#pragma once

#include <cstdint>

#include "vx_abi.h"

class SEPin {
public:
    SEPin() = default;
    SEPin(int32_t index, const SEPinProperties& properties)
        : index_(index), direction_(properties.direction), datatype_(properties.datatype),
          variableAddress_(properties.variableAddress) {}

    int32_t getPinIndex() const { return index_; }
    // 0 static, 1 changed once (only inside the change handler), 2 streaming.
    int32_t pinState() const { return state_; }
    bool isStreaming() const { return state_ == VX_PIN_STREAMING; }
    int32_t direction() const { return direction_; }
    int32_t datatype() const { return datatype_; }
    void* variableAddress() const { return variableAddress_; }

    void setPinState(int32_t state) { state_ = state; }

private:
    int32_t index_ = -1;
    int32_t direction_ = DR_IN;
    int32_t datatype_ = DT_FSAMPLE;
    void* variableAddress_ = nullptr;
    int32_t state_ = VX_PIN_STATIC;
};
