// What every source compiled once per instruction set shares: the namespace
// of this copy, VEK_KERNEL_ISA (set by the build for each wider copy,
// `native` for the baseline one), and that name as a string, which the copy's
// table carries. The copy defines its family's table as
// Ravlin::kernels::VEK_KERNEL_ISA::CopyTable (common/KernelIsa.h). Included
// only by those sources, never by a header.
#pragma once

#include "common/KernelIsa.h"
#include "common/Simd.h"

#ifndef VEK_KERNEL_ISA
#define VEK_KERNEL_ISA native
// The configuration header describes the baseline this copy is compiled for.
static_assert(bool(VEK_FUSED_PACKETS) == bool(VEK_ISA_BASELINE_FUSED),
              "common/IsaConfig.h disagrees with the baseline's packet multiply-add");
#endif
#define VEK_KERNEL_ISA_STRING_(isa) #isa
#define VEK_KERNEL_ISA_STRING(isa) VEK_KERNEL_ISA_STRING_(isa)
#define VEK_KERNEL_ISA_NAME VEK_KERNEL_ISA_STRING(VEK_KERNEL_ISA)
