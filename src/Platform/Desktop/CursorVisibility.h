#pragma once

namespace velmora {

// The process's pointer visibility as a balanced count: each hide is undone
// by exactly one unhide. The system one blanks the cursor over every window
// of the application through Qt's override-cursor stack.
class CursorVisibility {
 public:
  virtual ~CursorVisibility() = default;
  virtual void hide() = 0;
  virtual void unhide() = 0;

  static CursorVisibility& system();
};

}  // namespace velmora
