#include "tests/shell/shell_test_support.h"

namespace {

// One installation and one home folder for the whole program.
::testing::Environment* const shell_environment = ::testing::AddGlobalTestEnvironment(new shell_test::ShellEnvironment);

}  // namespace
