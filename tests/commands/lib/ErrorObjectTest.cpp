/*
 * Tests zv_error, which explains the error object it is given or, without one, the library's last
 * error. Whatever it explains is used up, so the tests check the pointer or the last error
 * afterwards as well as the result and the printed text.
 */
#include <gtest/gtest.h>

#include "CmdTestUtil.h"
#include "zvapi/core/ZvError.h"
#include "zvapi/model/api/ZvApi.h"

TEST(ErrorObject, PrintsDeletesAndNulls) {
    CaptureOutput out;
    ZvError* err = new ZvError("first text\n");
    err->add("second text\n");
    EXPECT_EQ(zv_error(&err, 1), 1);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(out.text(), "first text\nsecond text\n");

    // Nothing to print: neither the object nor the library's last error.
    EXPECT_EQ(zv_error(&err, 1), 0);
    EXPECT_EQ(zv_error(nullptr, 1), 0);
    // An object without text gives 0, yet its pointer is still nulled.
    ZvError* empty = new ZvError();
    EXPECT_EQ(zv_error(&empty, 1), 0);
    EXPECT_EQ(empty, nullptr);
}

TEST(ErrorObject, LibraryLastError) {
    CaptureOutput out;
    zv_set_last_error(new ZvError("old\n"));
    zv_set_last_error(new ZvError("query failed\n"));   // replaces (and frees) the old one
    EXPECT_NE(zv_last_error(), nullptr);
    // A null address leads to the last error, which is cleared once it has been explained.
    EXPECT_EQ(zv_error(nullptr, 1), 1);
    EXPECT_EQ(zv_last_error(), nullptr);
    EXPECT_EQ(out.text(), "query failed\n");

    // Mode 0 explains without printing.
    zv_set_last_error(new ZvError("quiet\n"));
    ZvError* none = nullptr;
    EXPECT_EQ(zv_error(&none, 0), 1);
    EXPECT_EQ(out.text(), "query failed\n");
}
