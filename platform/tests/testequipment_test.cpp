// The test equipment every folder's tests use: waiting for a state, skipping for want of root.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/testsupport/Eventually.h"
#include "platform/testsupport/TestRoot.h"

TEST(Eventually, SeesAStateThatComesLaterAndGivesUpAtAnExplicitLimit) {
    int asked = 0;
    EXPECT_TRUE(testsupport::eventually([&] { return ++asked == 1; }));
    EXPECT_EQ(asked, 1);

    std::atomic<bool> set{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        set = true;
    });
    EXPECT_TRUE(testsupport::eventually([&] { return set.load(); }));
    setter.join();

    asked = 0;
    EXPECT_FALSE(testsupport::eventually([&] { return ++asked < 0; }, std::chrono::milliseconds(20)));
    EXPECT_GE(asked, 2); // asked while waiting, and once more at the end
}

// The skip is one statement: an `else` after it belongs to the `if` around it.
TEST(SkipUnlessRoot, IsOneStatement) {
    bool elseTaken = false;
    if (false)
        SKIP_UNLESS_ROOT("never reached");
    else
        elseTaken = true;
    EXPECT_TRUE(elseTaken);
}
