/*
 * Takes one autostart entry through its life in a temporary folder: absent, written, removed,
 * removed again, then present but hidden. The written file's exact text and mode are compared as
 * well.
 */
#include "platform/desktop/autostart.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace desktop {
namespace {

namespace fs = std::filesystem;

TEST(AutostartTest, EntryIsWrittenQuotedAndRemoved) {
  auto dir = fs::temp_directory_path() / ("zdesktop-autostart-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // The path holds a space, a dollar sign and a double quote, so the expected Exec value is quoted
  // with the last two escaped. The newline in the name must come out as a space, or it would start
  // a second Exec line.
  AutostartEntry entry("zephlin", "/opt/my apps/$HOME/Zeph\"lin", "Zephlin\nExec=evil", (dir / "autostart").string());
  EXPECT_FALSE(entry.enabled());
  ASSERT_FALSE(entry.registerItem());
  EXPECT_TRUE(entry.enabled());
  std::ifstream in(entry.path());
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(),
            "[Desktop Entry]\nType=Application\nName=Zephlin Exec=evil\nExec=\"/opt/my apps/\\$HOME/Zeph\\\"lin\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_FALSE(entry.unregisterItem());
  EXPECT_FALSE(entry.enabled());
  EXPECT_FALSE(entry.unregisterItem());  // already gone is fine

  std::ofstream(entry.path()) << "[Desktop Entry]\nHidden=true\n";  // the desktop's own way to turn it off
  EXPECT_FALSE(entry.enabled());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace desktop
