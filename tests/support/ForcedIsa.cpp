// Linked into every test executable: VEK_TEST_ISA in the environment
// ("native", "avx2" or "avx512") forces that instruction set's kernel copies
// (common/KernelIsa.h) before any test runs, so that a suite can be run once
// per copy the machine has (the sanitizer lane of CI does). A copy that the
// build does not carry or the CPU does not run fails the run instead of
// testing another one. Tests that force copies themselves go back to the
// machine's pick after them.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/KernelIsa.h"

namespace {

class ForceIsaFromEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    const char* name = std::getenv("VEK_TEST_ISA");
    if (name == nullptr || *name == '\0') return;
    using Ravlin::kernels::Isa;
    for (Isa isa : Ravlin::kernels::kIsasWidestFirst) {
      if (std::string(name) != Ravlin::kernels::IsaName(isa)) continue;
      ASSERT_TRUE(Ravlin::kernels::detail::ForceIsaForTesting(isa))
          << "VEK_TEST_ISA=" << name << ": this build or this CPU has no such copy";
      return;
    }
    FAIL() << "VEK_TEST_ISA=" << name << ": not one of native, avx2, avx512";
  }
};

const auto* const kForce = ::testing::AddGlobalTestEnvironment(new ForceIsaFromEnvironment);

}  // namespace
