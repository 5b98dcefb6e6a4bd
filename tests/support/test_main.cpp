// The main of every unit-test program: the tests run in an IPC namespace of
// their own, so the message queues and shared memory they make go with the
// program instead of piling up in the host's.
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!testing_board::enter_private_ipc_namespace()) {
        std::fprintf(stderr, "cannot enter a private IPC namespace\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
