// Processor identification, as the compiler intrinsic of the Windows toolchain offers it.
#pragma once

// regs receives EAX, EBX, ECX, EDX of CPUID leaf `leaf` (sub-leaf 0).
void __cpuid(int regs[4], int leaf);
void __cpuidex(int regs[4], int leaf, int subleaf);
