// Lets a test assert that a backend step succeeded and show its message
// when it did not: ASSERT_TRUE(Succeeded(save_store(...))).
#ifndef TESTS_LINUX_ERROR_ASSERT_H
#define TESTS_LINUX_ERROR_ASSERT_H

#include <gtest/gtest.h>

#include "error.h"

inline ::testing::AssertionResult Succeeded(const kvdlinux::Error &e)
{
    if (e.ok())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << e.status() << ": " << e.message();
}

#endif
