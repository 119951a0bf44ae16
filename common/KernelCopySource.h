// What every source compiled once per instruction set shares: the namespace
// of this copy, VEK_KERNEL_ISA (set by the build for each wider copy,
// `native` for the baseline one), and that name as a string, which the copy's
// table carries so that the pick (common/KernelIsa.h) can match it. Included
// only by those sources, never by a header.
#pragma once

#ifndef VEK_KERNEL_ISA
#define VEK_KERNEL_ISA native
#endif
#define VEK_KERNEL_ISA_STRING_(isa) #isa
#define VEK_KERNEL_ISA_STRING(isa) VEK_KERNEL_ISA_STRING_(isa)
#define VEK_KERNEL_ISA_NAME VEK_KERNEL_ISA_STRING(VEK_KERNEL_ISA)
