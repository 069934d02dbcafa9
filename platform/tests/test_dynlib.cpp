/*
 * Exercises the library wrapper against the system's math library: opening by name, finding
 * symbols, moving, closing, and the errors left by a failed open. Throughout, a wrapper that holds
 * nothing must answer nullptr for a symbol.
 */
#include "platform/dynlib.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

namespace {

using CosFn = double (*)(double);

TEST(DynLibTest, LoadsByNameAndFindsFunctions) {
    plat::DynLib lib;
    ASSERT_TRUE(lib.Open("libm.so.6")) << lib.ErrorText();
    EXPECT_TRUE(lib.IsOpen());
    auto cosFn = lib.Function<CosFn>("cos");
    ASSERT_NE(cosFn, nullptr);
    EXPECT_DOUBLE_EQ(cosFn(0.0), 1.0);
    EXPECT_EQ(lib.Symbol("QN_NoSuchExport"), nullptr);
    EXPECT_EQ(lib.Symbol(nullptr), nullptr);

    // The move hands over the open library: the source ends up closed and finds nothing, while the
    // target still finds cos.
    plat::DynLib moved = std::move(lib);
    EXPECT_FALSE(lib.IsOpen());
    EXPECT_EQ(lib.Symbol("cos"), nullptr);
    EXPECT_NE(moved.Symbol("cos"), nullptr);
    moved.Close();
    EXPECT_FALSE(moved.IsOpen());
    EXPECT_EQ(moved.Symbol("cos"), nullptr);
}

TEST(DynLibTest, FailuresSayWhy) {
    struct Case { const char* path; int code; };
    // A missing file gives ENOENT with or without a path; a file that exists but can't be loaded
    // gives ELIBBAD.
    const Case cases[] = {
        {"/no/such/dir/libqnuser.so", ENOENT},
        {"libqnuser-not-installed.so", ENOENT},
        {"/etc/hostname", ELIBBAD},  // exists, but is no library
    };
    for (const auto& c : cases) {
        plat::DynLib lib;
        EXPECT_FALSE(lib.Open(c.path)) << c.path;
        EXPECT_FALSE(lib.IsOpen());
        EXPECT_EQ(lib.ErrorCode(), c.code) << c.path;
        EXPECT_FALSE(lib.ErrorText().empty()) << c.path;
    }
    // A failed open after a good one leaves nothing open.
    plat::DynLib lib;
    ASSERT_TRUE(lib.Open("libm.so.6"));
    EXPECT_FALSE(lib.Open("/no/such/lib.so"));
    EXPECT_EQ(lib.Symbol("cos"), nullptr);
}

}  // namespace
