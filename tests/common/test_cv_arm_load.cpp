// Loading the ARM agent: a missing library or function leaves ARM off with
// its error logged; the real agent loads once and stays loaded.  One
// program, in this order, because a loaded library stays loaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cv_arm.h"
#include "cv_reqmetrics.h"
#include "fake_callbacks.h"

namespace {

TEST(CvArmLoad, FailuresThenSuccess)
{
    struct Case {
        const char* path;
        const char* message;
    } failures[] = {
        {"/nonexistent/dir/libarm4.so", "lib_arm: loadArmLibrary: Failed to load arm library"},
        {"relative/libarm4.so", "cv_arm: loadArmLibrary: CORVID_ARM_LIBRARY must be an absolute path"},
        {CORVID_ARM4_NOFLAGS_LIB, "cv_arm: loadArmLibrary: r_arm_get_correlator_flags  function undefined"},
    };
    // The process environment is never changed (other threads may read it).
    setenv("LD_LIBRARY_PATH", "/opt/zzqa/lib", 1);
    CVReqMetrics* rm = reqMetricsCreate();
    ASSERT_NE(nullptr, rm);
    reqMetricsArmLoader = loadArmLibrary;
    for (const Case& c : failures) {
        setenv(CV_ARM_LIBRARY_ENV, c.path, 1);
        corvidtest::LogCapture log(CV_LOG_ERROR);
        EXPECT_EQ(0, loadArmLibrary()) << c.path;
        EXPECT_EQ(1u, log.count(c.message)) << log.text();
        EXPECT_EQ(1, reqMetricsSetArmEnabled(rm, "true"));
        EXPECT_EQ(0, reqMetricsIsArmEnabled(rm)) << c.path;
        EXPECT_EQ(0, armLibraryIsLoaded());
        EXPECT_EQ(0, isArmEnabled());
    }

    setenv(CV_ARM_LIBRARY_ENV, CORVID_ARM4_LIB, 1);
    reqMetricsSetArmEnabled(rm, "TRUE");
    EXPECT_EQ(1, reqMetricsIsArmEnabled(rm));
    EXPECT_EQ(1, armLibraryIsLoaded());
    // Loaded for good: a later setting that names nothing loadable does
    // not unload it.
    setenv(CV_ARM_LIBRARY_ENV, "/nonexistent/libarm4.so", 1);
    EXPECT_EQ(1, loadArmLibrary());
    EXPECT_STREQ("/opt/zzqa/lib", getenv("LD_LIBRARY_PATH"));
    reqMetricsSetArmEnabled(rm, "false");
    EXPECT_EQ(0, reqMetricsIsArmEnabled(rm));
    reqMetricsArmLoader = nullptr;
    reqMetricsDestroy(rm);
}

}  // namespace
