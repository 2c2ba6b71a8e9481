#include <gtest/gtest.h>

#include <cmath>

#include "Onboarding/InteractiveTutorialMedia.h"
#include "Onboarding/TutorialVideoAsset.h"
#include "Utilities/ApplicationResources.h"
#include "support/TestSupport.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// Resources with "top.mp4" at the top, "both.mp4" at the top and in "videos",
// and "deep.mp4" only in "videos".
class TutorialResources : public ::testing::Test {
 protected:
  TempDir resources_{"velmora-resources"};
  void SetUp() override {
    std::filesystem::create_directories(resources_ / "videos");
    writeFile(resources_ / "top.mp4", "t");
    writeFile(resources_ / "both.mp4", "b");
    writeFile(resources_ / "videos/both.mp4", "v");
    writeFile(resources_ / "videos/deep.mp4", "d");
    std::filesystem::create_directories(resources_ / "folder.mp4");
    ApplicationResources::setFolder(resources_.path());
  }
  void TearDown() override { ApplicationResources::setFolder(std::nullopt); }

  static TutorialVideoAsset asset(std::string name, std::optional<std::string> subdirectory) {
    return {std::move(name), "mp4", std::move(subdirectory), "Title", "Label", 240, 16.0 / 9};
  }
};

}  // namespace

TEST_F(TutorialResources, LooksInTheSubdirectoryFirstThenAtTheTop) {
  struct Row {
    const char* name;
    std::optional<std::string> subdirectory;
    std::optional<std::string> expected;  // relative to the resources
  };
  const Row rows[] = {
      {"both", "videos", "videos/both.mp4"},  // the subdirectory wins
      {"top", "videos", "top.mp4"},           // not in the subdirectory: the top
      {"top", "absent-folder", "top.mp4"},
      {"both", std::nullopt, "both.mp4"},     // no subdirectory: straight to the top
      {"deep", std::nullopt, std::nullopt},   // only inside a folder nobody named
      {"nowhere", "videos", std::nullopt},
      {"folder", std::nullopt, std::nullopt},  // a directory is no video
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto expected = row.expected ? std::optional(resources_ / *row.expected) : std::nullopt;
    EXPECT_EQ(asset(row.name, row.subdirectory).bundleURL(), expected);
    const InteractiveTutorialMedia media{
        InteractiveTutorialMediaKind::image, row.name, "mp4", "Label", row.subdirectory, 200, std::nullopt};
    EXPECT_EQ(media.bundleURL(), expected);
  }
}

TEST_F(TutorialResources, TheEnvironmentNamesTheFolderUnlessATestOverrides) {
  ApplicationResources::setFolder(std::nullopt);
  ScopedEnvironment environment("VELMORA_RESOURCE_DIR", resources_.path().string());
  EXPECT_EQ(asset("top", std::nullopt).bundleURL(), resources_ / "top.mp4");
  TempDir other{"velmora-other"};
  ApplicationResources::setFolder(other.path());
  EXPECT_EQ(asset("top", std::nullopt).bundleURL(), std::nullopt);
}

TEST(TutorialVideoAsset, EqualityIsFieldByFieldWithExactNumbers) {
  const TutorialVideoAsset base{"intro", "mp4", std::nullopt, "Intro", "Intro video", 240, std::nullopt};
  auto with = [&](auto change) {
    TutorialVideoAsset copy = base;
    change(copy);
    return copy;
  };
  EXPECT_EQ(base, with([](auto&) {}));  // both ratios absent
  EXPECT_NE(base, with([](auto& a) { a.aspectRatio = 1.0; }));
  EXPECT_NE(base, with([](auto& a) { a.resourceSubdirectory = ""; }));  // absent is not empty
  EXPECT_NE(base, with([](auto& a) { a.accessibilityLabel = "Other"; }));
  const auto nanRatio = with([](auto& a) { a.aspectRatio = std::nan(""); });
  EXPECT_NE(nanRatio, nanRatio);
  const auto nanHeight = with([](auto& a) { a.preferredDisplayHeight = std::nan(""); });
  EXPECT_NE(nanHeight, nanHeight);
  EXPECT_EQ(base.diagnosticName(), "intro.mp4");
}

TEST(InteractiveTutorialMedia, OnlyALoopingVideoBecomesAVideoAssetWithItsLabelAsTitle) {
  InteractiveTutorialMedia media{
      InteractiveTutorialMediaKind::loopingVideo, "pairing", "mov", "Pairing on the phone", "clips", 180, 0.5};
  EXPECT_EQ(media.tutorialVideoAsset(),
            (TutorialVideoAsset{"pairing", "mov", "clips", "Pairing on the phone", "Pairing on the phone", 180, 0.5}));
  EXPECT_EQ(media.mediaDescription(), "loopingVideo:pairing.mov");
  for (auto kind : {InteractiveTutorialMediaKind::image, InteractiveTutorialMediaKind::animatedImage}) {
    media.kind = kind;
    EXPECT_EQ(media.tutorialVideoAsset(), std::nullopt) << toString(kind);
  }
  EXPECT_EQ(media.mediaDescription(), "animatedImage:pairing.mov");
  EXPECT_EQ(interactiveTutorialMediaKindFromRawValue("loopingVideo"), InteractiveTutorialMediaKind::loopingVideo);
  EXPECT_EQ(interactiveTutorialMediaKindFromRawValue("LoopingVideo"), std::nullopt);
  EXPECT_EQ(interactiveTutorialMediaKindFromRawValue(""), std::nullopt);
}
