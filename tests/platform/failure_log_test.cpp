/*
 * Checks that a failure repeated in a row is logged once, and that a success in between makes the
 * next failure count as new. The first test drives failure_log directly, the second through
 * text_file_read, which reports to the log it is given. Both collect the warnings as text and
 * count exact lines.
 */
#include "platform/failure_log.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/log.h"
#include "platform/text_file.h"
#include "support/fake_server.h"
#include "support/logged.h"

namespace {}  // namespace

TEST(failure_log, once_until_it_has_worked_in_between) {
    failure_log fl;
    std::string err = logged(LOG_LVL_WARN, [&] {
        fl.failed("cannot open %s: %s", "/x", "No such file");
        fl.failed("cannot open %s: %s", "/x", "No such file");
        fl.worked();
        // A second success in a row changes nothing.
        fl.worked();
        fl.failed("cannot open %s: %s", "/x", "Too many open files");
        fl.failed("cannot open %s: %s", "/x", "Too many open files");
    });
    EXPECT_EQ(count_of(err, "WARN: cannot open /x: No such file\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "WARN: cannot open /x: Too many open files\n"), 1u) << err;
    EXPECT_TRUE(fl.failing());
}

TEST(failure_log, file_reads_say_why_they_failed) {
    std::string dir = dir_of(write_temp_file("present", "text\n"));
    std::string missing = dir + "/absent";
    char buf[64];
    // One log for each use, so that a failure of one file cannot silence another's.
    failure_log required, optional, present;
    std::string err = logged(LOG_LVL_WARN, [&] {
        // Three passes, yet the missing required file may be logged only in the first.
        for (int pass = 0; pass < 3; pass++) {
            EXPECT_FALSE(text_file_read(missing.c_str(), buf, required));
            EXPECT_FALSE(text_file_read(missing.c_str(), buf, optional, true));
            EXPECT_EQ(text_file_read((dir + "/present").c_str(), buf, present), "text\n");
        }
        // Missing is fine for an optional file; any other reason is not.
        EXPECT_FALSE(text_file_read((dir + "/present/x").c_str(), buf, optional, true));
    });
    EXPECT_EQ(count_of(err, "WARN: cannot open " + missing + ": No such file or directory\n"), 1u)
        << err;
    // The same log saw the optional file missing three times before this, so those misses must not
    // have marked it as failing, or this warning would be swallowed.
    EXPECT_EQ(count_of(err, "WARN: cannot open " + dir + "/present/x: Not a directory\n"), 1u)
        << err;
    // The two lines above are all there is: neither the missing optional file nor the readable one
    // warned.
    EXPECT_EQ(count_of(err, "WARN"), 2u) << err;
}
