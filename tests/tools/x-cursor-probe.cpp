// x-cursor-probe: what the X server draws as the pointer right now, from
// the XFixes extension: "blank" when every pixel of the cursor image is
// transparent, else "visible WIDTHxHEIGHT". Exits 2 without a display.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 2;
  int event = 0, error = 0;
  if (!XFixesQueryExtension(display, &event, &error)) return 2;
  XFixesCursorImage* image = XFixesGetCursorImage(display);
  if (!image) return 2;
  bool blank = true;
  for (unsigned long i = 0; i < static_cast<unsigned long>(image->width) * image->height; ++i)
    if ((image->pixels[i] >> 24) & 0xff) blank = false;
  if (blank) std::printf("blank\n");
  else std::printf("visible %ux%u\n", image->width, image->height);
  XFree(image);
  XCloseDisplay(display);
  return 0;
}
