// The Faust peers, compiled by `faust` at build time from bench/faust/*.dsp.
#pragma once

#include <faust/dsp/dsp.h>
#include <faust/gui/UI.h>
#include <faust/gui/meta.h>

#include "faust_saw.h"
#include "faust_svf_lowpass.h"
#include "faust_svf_lowpass_x8.h"
#include "faust_voices_64.h"
