// The main of every test binary: a child mode when asked for one, else GoogleTest.
#include <gtest/gtest.h>

#include "harness/test_home.hpp"
#include "platform/console.hpp"

int main(int argc, char** argv) {
    bool handled = false;
    const int child_status = vqs::test::run_child_mode_if_requested(argc, argv, handled);
    if (handled) return child_status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
