// A second X client for the shortcut flow: `xkeys press <display> <keysym>...` holds the keys in order
// and releases them in reverse through XTest; `xkeys hold <display> <modifiers> <keysym>` grabs the
// combination on the root window (modifiers: a sum of c, s, a for Control, Shift, Alt) until killed.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  Display* d = XOpenDisplay(argv[2]);
  if (!d) return 3;
  if (std::strcmp(argv[1], "press") == 0) {
    std::vector<KeyCode> codes;
    for (int i = 3; i < argc; ++i) codes.push_back(XKeysymToKeycode(d, XStringToKeysym(argv[i])));
    for (auto c : codes) XTestFakeKeyEvent(d, c, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
  }
  if (std::strcmp(argv[1], "hold") == 0 && argc == 5) {
    unsigned mods = 0;
    for (const char* m = argv[3]; *m; ++m) mods |= *m == 'c' ? ControlMask : *m == 's' ? ShiftMask : *m == 'a' ? Mod1Mask : 0;
    XGrabKey(d, XKeysymToKeycode(d, XStringToKeysym(argv[4])), mods, DefaultRootWindow(d), True, GrabModeAsync,
             GrabModeAsync);
    XSync(d, False);
    std::printf("held\n");
    std::fflush(stdout);
    while (true) ::pause();
  }
  return 2;
}
