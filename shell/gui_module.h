// The GUI object beside every module: no behaviour of its own, every request answered by the kit.
#pragma once

#include "se_gui_base.h"

class GuiModule : public SEGUI_base {
public:
    using SEGUI_base::SEGUI_base;
    ~GuiModule() override;
};
