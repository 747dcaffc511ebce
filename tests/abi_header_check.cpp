/*
 * Includes vx_abi.h from C++ and returns its VX_ABI_VERSION constant.
 */
#include "vx_abi.h"
int vxAbiHeaderCheckCpp() { return VX_ABI_VERSION; }
