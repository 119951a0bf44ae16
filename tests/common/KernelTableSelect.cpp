// Linked into another build of a kernel test: before any test runs, the
// kernels are switched to the table named VEK_TEST_KERNEL_TABLE ("native" is
// the baseline of a portable build), so that a portable build tests every copy
// this CPU can run, not only the one it picks. Where the CPU cannot run that
// copy, every test is skipped.
#include <cstring>

#include <gtest/gtest.h>

#include "common/WaveNetKernelTable.h"

namespace {

using namespace Ravlin::kernels::detail;

class SelectKernelTable : public ::testing::Environment {
public:
  void SetUp() override {
    for (const KernelTable* table : KernelTablesForThisMachine()) {
      if (std::strcmp(table->name, VEK_TEST_KERNEL_TABLE) == 0) {
        UseKernelTableForTesting(table);
        return;
      }
    }
    GTEST_SKIP() << "this CPU does not run the " VEK_TEST_KERNEL_TABLE " kernels";
  }
};

const auto* const kSelect = ::testing::AddGlobalTestEnvironment(new SelectKernelTable);

}  // namespace
