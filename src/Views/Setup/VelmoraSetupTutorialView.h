#pragma once

#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "Onboarding/VelmoraSetupTutorialModel.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace velmora {

class VelmoraSetupChecklistRow;
class VelmoraSetupTutorialDebugBadge;
class VelmoraSetupTutorialVerificationHero;

// The setup guide: four slides over a headless model, the slide's media
// above its details, and a footer with the dots, Not Now (Escape), Back and
// the primary button (Return). Always dark.
class VelmoraSetupTutorialView : public QWidget {
 public:
  static constexpr double minimumWidth = 686.4;
  static constexpr double minimumHeight = 702.7605633802816;
  static constexpr double mediaHeight = 302.1870422535211;

  explicit VelmoraSetupTutorialView(VelmoraSetupTutorialModel::Dismiss onDismiss, QWidget* parent = nullptr);
  ~VelmoraSetupTutorialView() override;

  VelmoraSetupTutorialModel& model() { return *model_; }
  QWidget* media() const { return media_; }
  QPushButton* primaryButton() const { return primary_; }
  QPushButton* backButton() const { return back_; }
  QPushButton* notNowButton() const { return notNow_; }
  QLabel* hintLine() const { return hint_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // The guide's dark palette, whatever the desktop's appearance.
  static QPalette darkPalette();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuildSlide();
  void refresh();
  void logMedia() const;
  void fitTitle();

  std::unique_ptr<VelmoraSetupTutorialModel> model_;
  std::optional<VelmoraSetupTutorialSlide> shownSlide_;
  bool hintShown_ = false;
  QVBoxLayout* mediaBand_ = nullptr;
  QWidget* media_ = nullptr;
  QVBoxLayout* detailsHolder_ = nullptr;
  QWidget* details_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  VelmoraSetupTutorialDebugBadge* badge_ = nullptr;
  VelmoraSetupTutorialVerificationHero* verificationHero_ = nullptr;
  std::vector<VelmoraSetupChecklistRow*> checklistRows_;
  QLabel* hint_ = nullptr;
  std::vector<QWidget*> dots_;
  QPushButton* notNow_ = nullptr;
  QPushButton* back_ = nullptr;
  QPushButton* primary_ = nullptr;
};

}  // namespace velmora
