/*
 * Includes vx_abi.h from C and returns its VX_ABI_VERSION constant.
 */
#include "vx_abi.h"
int vx_abi_header_check_c(void) { return VX_ABI_VERSION; }
