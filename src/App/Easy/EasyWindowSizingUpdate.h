#pragma once

// The decisions of the Easy window's sizing update and its minimum sizes,
// as pure functions.

#include <QSizeF>
#include <optional>

namespace velmora {

struct EasyWindowSizingUpdate {
  // The chrome height above the video that is in force, and where it came from.
  struct TopChrome {
    double effective = 0;
    const char* source = "reported";  // "reported", "measured", "retainedDuringTransientLayout", "fallback"
    double measured = -1;             // -1 when no valid measurement
  };
  static TopChrome effectiveTopChrome(double topChromeHeight, double minimumTopChromeHeight,
                                      bool standardTitlebarEnabled, double storedEffective, double contentHeight,
                                      double availableHeight);

  enum class Branch {
    noVideoFrameRotationEnforce,
    noVideoFrameStable,
    noVideoFrameInitialAspectEnforce,
    firstVideoFrame,
    minimumWidthChanged,
    rotationChange,
    noRotationChange,
  };
  struct Decision {
    Branch branch;
    // A rotation that came with the first video frame, applied after it.
    bool rotateAfterFirstVideoFrame = false;
  };
  static Decision decide(bool hasVideoFrame, bool hadVideoFrame, bool gateRequested,
                         std::optional<int> previousRotation, int rotation, bool minimumWidthChanged);
  static bool minimumWidthChanged(double previous, double next);

  // The raised minimum content width, when it differs from the current one by more than half a point.
  static std::optional<double> raisedMinimumContentWidth(double currentMinimumWidth, double requiredWidth);
  // The largest of the window's content minimum, its frame minimum as content and the chrome's width.
  static QSizeF minimumContentSize(QSizeF contentMinimum, QSizeF frameMinimumAsContent,
                                   double storedMinimumContentWidth);

  // The window minimums lowered to the launch size's limits; `changed` when one moved by more than a point.
  struct Minimums {
    QSizeF content, frame;
    bool changed = false;
  };
  static Minimums loweredLaunchMinimums(QSizeF contentMinimum, QSizeF frameMinimum, QSizeF maximumContent,
                                        QSizeF maximumFrame);
  // Wider than the preferred size, or with a taller video area, by more than a point.
  static bool isOversizedForLaunch(QSizeF content, QSizeF preferred, double nonVideoHeight);
  // The launch phone size: 333 x 729, turned for 90 and 270.
  static QSizeF launchPhoneSize(int rotationDegrees);
};

}  // namespace velmora
