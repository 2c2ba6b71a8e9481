#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>


namespace velmora {

class DispatchQueue;

// How the window chrome reads and writes a Qt top-level window.
//
// - Identifier: a property of the window ("Velmora.dashboard", "Velmora.presentation").
// - Style mask: the decoration set a window was created with (titled,
//   closable, miniaturizable, resizable, full-size content); the chrome only
//   reads it. Window flags carry what is shown at a time.
// - Content view: a main window's central widget; frame view: the main
//   window that holds it with its menu bar, which serves as its title bar.
namespace WindowChromeSupport {

inline constexpr const char* dashboardIdentifier = "Velmora.dashboard";

inline constexpr unsigned long titled = 1ul << 0;
inline constexpr unsigned long closable = 1ul << 1;
inline constexpr unsigned long miniaturizable = 1ul << 2;
inline constexpr unsigned long resizable = 1ul << 3;
inline constexpr unsigned long fullSizeContentView = 1ul << 15;
inline constexpr unsigned long requiredStyleMask = titled | closable | miniaturizable | resizable | fullSizeContentView;

std::optional<std::string> identifier(const QWidget* window);
void setIdentifier(QWidget* window, const std::string& identifier);
unsigned long styleMask(const QWidget* window);
void setStyleMask(QWidget* window, unsigned long mask);

long level(const QWidget* window);  // 3 while kept above other windows, else 0
bool isOpaque(const QWidget* window);
bool hasShadow(const QWidget* window);
bool decorationsHidden(const QWidget* window);  // frameless: no title bar text and no buttons
QWidget* toolbar(const QWidget* window);         // the first tool bar of a main window

// Sets decorations, level and shadow in one change of window flags and
// translucency; a window that has its native window keeps it, mapped.
struct Look {
  bool frameless = false;
  bool floating = false;
  bool shadow = true;
  bool opaque = true;
};
void applyLook(QWidget* window, const Look& look);

QWidget* contentView(QWidget* window);
QWidget* frameView(QWidget* window);  // the content view's parent, when it has one
double contentHeight(const QWidget* window);
double contentLayoutHeight(QWidget* window);  // the content view's height: content minus the title bar
void makeKeyAndOrderFront(QWidget* window);
// The frame from the margins the platform window has now; QWidget keeps the
// old frame for a while after the decorations change.
QRect currentFrame(const QWidget* window);
// The current frame at the place the window system has the window now; the
// toolkit's cached origin lags behind while the window manager places it.
QRect placedFrame(const QWidget* window);
// Runs `work` once, on the queue, after the native window is next mapped
// (exposed); dropped with the native window. A later call replaces the work.
void whenExposed(QWindow* handle, std::function<void()> work);
// Moves the window so that its current frame starts at `origin`.
void moveFrameTo(QWidget* window, QPoint origin);
// Centres the window on its screen, as the window system's own centring does.
void centre(QWidget* window);
std::string className(const QObject* object);

// The queue deferred chrome work runs on (the main queue unless a test sets another).
DispatchQueue& queue();
void setQueueForTesting(DispatchQueue* queue);

}  // namespace WindowChromeSupport
}  // namespace velmora
