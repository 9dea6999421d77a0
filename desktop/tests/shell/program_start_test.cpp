// The real corvanta-desktop's start-up where no window system is needed to
// see it: a start without a usable display, and the desktop entry that the
// build puts beside the program.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/config.h"
#include "corvanta/process/command.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testkit::Program;

TEST(ProgramStart, WithoutADisplayItSaysSoAndExitsOne) {
  testkit::TempDir home;
  int n = 4711;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) ++n;
  const std::string display = ":" + std::to_string(n);
  Program desktop(Program::desktop_path(), {},
                  {{"DISPLAY", display},
                   {"WAYLAND_DISPLAY", ""},
                   {"GDK_BACKEND", "x11"},
                   {"HOME", home.path().string()},
                   {"NO_COLOR", "1"}});
  auto exit = desktop.wait_exit(30s);
  ASSERT_TRUE(exit) << desktop.output();
  EXPECT_EQ(exit->code, 1) << desktop.output();
  EXPECT_EQ(desktop.stderr_lines(),
            std::vector<std::string>{"Fatal: Failed to start Corvanta: cannot open display: " + display});
  // the one line start-up logs of its own, and nothing of the libraries
  auto out = desktop.stdout_lines();
  ASSERT_EQ(out.size(), 1u) << desktop.output();
  EXPECT_NE(out[0].find(std::string(" INFO corvanta_desktop: Starting Corvanta v") + CORVANTA_VERSION), std::string::npos)
      << out[0];
}

TEST(ProgramStart, DesktopEntryDeclaresTheCorvantaSchemeAndValidates) {
  const fs::path entry = Program::desktop_path().parent_path() / "com.corvanta.app.desktop";
  ASSERT_TRUE(fs::exists(entry)) << entry;
  std::ifstream in(entry);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\nMimeType=x-scheme-handler/corvanta;\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\nExec=corvanta-desktop %u\n"), std::string::npos) << text.str();

  process::Command validate{"desktop-file-validate", {entry.string()}};
  process::Result result;
  try {
    result = process::run(validate);
  } catch (const process::Error& e) {
    GTEST_SKIP() << "desktop-file-validate is not installed (scripts/setup installs it): " << e.what();
  }
  EXPECT_TRUE(result.status.success()) << result.out << result.err;
  EXPECT_EQ(result.out + result.err, "");
}

// The icon file the desktop entry and the tray name holds the window's
// icon, pixel for pixel, read by the system's own image loader.
TEST(ProgramStart, IconFileBesideTheProgramIsTheWindowIcon) {
  const fs::path png = Program::desktop_path().parent_path() / "com.corvanta.app.png";
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  ASSERT_NE(pixbuf, nullptr) << png << ": " << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  ASSERT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);
  const auto icon = app::window_icon().rgba;
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  int differing = 0;
  for (int y = 0; y < 32; ++y)
    for (int i = 0; i < 32 * 4; ++i)
      if (pixels[y * stride + i] != icon[static_cast<std::size_t>(y * 32 * 4 + i)]) ++differing;
  EXPECT_EQ(differing, 0);
  g_object_unref(pixbuf);
}

}  // namespace
}  // namespace corvanta::desktop::shell
