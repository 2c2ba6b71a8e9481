#pragma once

// The Easy window's aspect decisions as pure functions of what is known of
// the window at that moment: each takes the state and answers with a
// content size or a frame, in Qt's screen coordinates (y down).

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <optional>

#include "App/Easy/EasyWindowVideoSizing.h"

namespace velmora {

struct EasyWindowAspectState {
  QSizeF content;     // the window's content size
  QRectF frame;       // its frame, decorations included
  QSizeF frameExtra;  // what the frame adds to the content
  QSizeF minimum;     // the content minimums, sanitized
  double nonVideoHeight = 0;
  double minimumTopChromeHeight = 0;
  QSizeF displayedPhoneSize{390, 844};
  int rotationDegrees = 0;  // normalized
  std::optional<QRectF> visibleFrame;
  std::optional<QPointF> userPreferredTopLeft;

  // The height above the video that the rules keep.
  double chromeReserve() const;
};

struct EasyWindowAspectPolicy {
  using State = EasyWindowAspectState;

  // A content size made into the window's next frame: shrunk into the
  // visible frame (less its margin) when there is one, then placed at the
  // user's top-left or around the current centre.
  struct Frame {
    bool clampedToScreen = false;  // false: no screen to clamp to
    QSizeF maximum, clamped;
    bool didClamp = false;
    QRectF target;
    bool changes = false;  // the target differs from the current frame
  };
  static Frame frameFor(const State& state, QSizeF requestedContent);

  // The phone's aspect for the window: unchanged, no valid target, or the
  // content size led by the driver (the forced one, else the width when the
  // phone lies sideways and the height when upright).
  struct Enforcement {
    enum class Outcome { unchanged, invalidTarget, resize };
    Outcome outcome = Outcome::unchanged;
    EasyWindowResizeDriver driver = EasyWindowResizeDriver::height;
    QSizeF target;
  };
  static Enforcement enforce(const State& state, std::optional<EasyWindowResizeDriver> forcedDriver);

  // The content size after the phone turned from one rotation to another:
  // the phone surface turned, its width leading. Absent when the state
  // cannot give one.
  static std::optional<QSizeF> rotated(const State& state, int fromDegrees, int toDegrees);

  // The answer to a resize proposal from a corner, in content sizes.
  static EasyWindowVideoSizing::InteractiveResizeAnswer cornerResize(const State& state, QSizeF startContent,
                                                                     QSizeF proposedContent);

  // The launch size: the largest the window may open at (no minimums) and
  // the size it opens at, for the launch phone at the state's rotation.
  struct Launch {
    QSizeF phone, cap, preferred;
    bool valid = false;      // the current and preferred sizes are both usable
    bool oversized = false;  // the window is larger than the preferred size
  };
  static QSizeF launchCap(const State& state);
  static Launch launch(const State& state);
};

}  // namespace velmora
