/*
 * Defines the destructor out of line, anchoring GuiModule's vtable here.
 */
#include "gui_module.h"

GuiModule::~GuiModule() = default;
