// screen_shot <out.png>: writes the whole screen of $DISPLAY as a PNG.
#include <gdk/gdk.h>

#include <cstdio>

// Copies the root window's pixels into a pixbuf and saves that, exiting with 2 on wrong usage and
// 1 when the display, capture or save fails.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: screen_shot <out.png>\n");
    return 2;
  }
  if (!gdk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "screen_shot: cannot open the display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  GError* error = nullptr;
  // A null capture skips the save and leaves error null, hence the fallback text; the last nullptr
  // ends the save's option list.
  if (shot == nullptr || !gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr)) {
    std::fprintf(stderr, "screen_shot: %s\n", error ? error->message : "nothing captured");
    return 1;
  }
  g_object_unref(shot);
  return 0;
}
