/*
 * Checks the files that carry an update's trial from one run of the program to the next: the trial
 * itself, the mark that it served, its outcome and the versions refused. The functions share
 * nothing but the folder they are given, so each test works in its own. An outcome stays pending
 * until the same outcome is passed to forgetOutcome, and settling a leftover trial removes it.
 */
#include "update/trial.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qa {
namespace {

class TrialFiles : public ::testing::Test {
 protected:
  // Must stay above dir, which is initialized from it; members are built in the order they are
  // declared.
  test::TempFolder temp{"qa-trial"};
  const std::filesystem::path dir = temp.path();
};

TEST_F(TrialFiles, AnOutcomeIsForgottenOnlyWhenTheOneReportedIsStillTheOneKept) {
  const UpdateOutcome first{"1.0.0", "1.0.1", "rolled_back", "exited with status 3 before it was healthy"};
  const UpdateOutcome second{"1.0.0", "1.0.2", "installed", "healthy"};
  EXPECT_EQ(pendingOutcome(dir), std::nullopt);
  ASSERT_TRUE(recordOutcome(dir, first));
  EXPECT_EQ(pendingOutcome(dir), first);
  // A later trial decided while the first outcome was on its way.
  ASSERT_TRUE(recordOutcome(dir, second));
  forgetOutcome(dir, first);
  EXPECT_EQ(pendingOutcome(dir), second);
  forgetOutcome(dir, second);
  EXPECT_EQ(pendingOutcome(dir), std::nullopt);
}

TEST_F(TrialFiles, AReasonIsCutTo200BytesWithoutSplittingALetter) {
  // A plain cut at 200 bytes would keep the first half of the é and leave broken UTF-8, so the
  // whole letter goes and 199 bytes remain.
  const std::string reason = std::string(199, 'x') + "é and more";  // é takes bytes 200 and 201
  ASSERT_TRUE(recordOutcome(dir, {"1.0.0", "1.0.1", "rolled_back", reason}));
  EXPECT_EQ(pendingOutcome(dir)->reason, std::string(199, 'x'));
  // What was reported (the long text) still matches what was kept.
  forgetOutcome(dir, {"1.0.0", "1.0.1", "rolled_back", reason});
  EXPECT_EQ(pendingOutcome(dir), std::nullopt);
}

TEST_F(TrialFiles, RefusedVersionsAccumulateAndCompareAsVersions) {
  EXPECT_FALSE(refusedVersion(dir, "1.0.1"));
  ASSERT_TRUE(refuseVersion(dir, "1.0.1"));
  ASSERT_TRUE(refuseVersion(dir, "1.0.3"));
  ASSERT_TRUE(refuseVersion(dir, "1.0.1.0"));  // already there
  EXPECT_TRUE(refusedVersion(dir, "1.0.1"));
  EXPECT_TRUE(refusedVersion(dir, "1.0.1.0"));
  EXPECT_TRUE(refusedVersion(dir, "1.0.3"));
  EXPECT_FALSE(refusedVersion(dir, "1.0.2"));
  EXPECT_FALSE(refusedVersion(dir, "1.0.10"));
}

TEST_F(TrialFiles, ALeftoverTrialIsPassedOnlyByTheVersionItWasFor) {
  ASSERT_TRUE(beginTrial(dir, "1.0.0", "1.0.1"));
  EXPECT_TRUE(onTrial(dir, "1.0.1"));
  EXPECT_FALSE(onTrial(dir, "1.0.0"));
  // The version from before the trial is running, so the trial is dropped without an outcome.
  // Below, the version on trial settles it and leaves "installed" behind.
  settleLeftoverTrial(dir, "1.0.0");
  EXPECT_FALSE(readTrial(dir).has_value());
  EXPECT_EQ(pendingOutcome(dir), std::nullopt);

  ASSERT_TRUE(beginTrial(dir, "1.0.0", "1.0.1"));
  markServed(dir);
  settleLeftoverTrial(dir, "1.0.1");
  EXPECT_FALSE(served(dir));
  EXPECT_FALSE(readTrial(dir).has_value());
  EXPECT_EQ(pendingOutcome(dir)->result, "installed");
}

}  // namespace
}  // namespace qa
