#include "platform/desktop/shell_integration.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/files/path_text.h"

#include "platform/files/windows_path_test_support.h"

namespace tolvane::platform {
namespace {

using testing::native;

class FakeShell : public ShellSystem {
 public:
  std::map<RegistryRoot, std::string> locations;
  std::map<std::string, std::string> run_values;
  std::optional<std::int32_t> open_error, write_error;
  int writes = 0;
  std::map<std::string, std::string> environment;
  std::optional<std::uint32_t> volume_value;
  std::string volume_asked;
  bool volume_throws = false;

  std::optional<std::string> install_location(RegistryRoot root) override {
    auto it = locations.find(root);
    if (it == locations.end()) return std::nullopt;
    return it->second;
  }
  std::expected<std::unique_ptr<RunKey>, std::int32_t> create_run_key() override {
    if (open_error) return std::unexpected(*open_error);
    return std::make_unique<Key>(*this);
  }
  std::optional<std::string> env(const char* name) override {
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  }
  std::string windows_path_text(const std::filesystem::path& p) override { return path_display(p); }
  std::optional<std::uint32_t> read_volume_property_u32(const std::string& path) override {
    volume_asked = path;
    if (volume_throws) throw std::runtime_error("query thread failed");
    return volume_value;
  }

 private:
  struct Key : RunKey {
    explicit Key(FakeShell& s) : shell(s) {}
    FakeShell& shell;
    std::optional<std::string> read(std::string_view name) override {
      auto it = shell.run_values.find(std::string(name));
      if (it == shell.run_values.end()) return std::nullopt;
      return it->second;
    }
    std::optional<std::int32_t> write(std::string_view name, std::string_view data) override {
      if (shell.write_error) return shell.write_error;
      ++shell.writes;
      shell.run_values[std::string(name)] = std::string(data);
      return std::nullopt;
    }
  };
};

TEST(InstallLocationGate, Decision) {
  constexpr auto HKLM = RegistryRoot::LocalMachine;
  constexpr auto HKCU = RegistryRoot::CurrentUser;
  struct Case {
    std::string_view name;
    std::map<RegistryRoot, std::string> locations;
    std::string exe;
    bool inside;
  } cases[] = {
      {"slashes, trailing separator and case normalised", {{HKLM, "C:/Program Files/Tolvane/"}},
       "C:\\Program Files\\Tolvane\\x.exe", true},
      {"quoted value read without its quotes", {{HKLM, "  \"C:\\Program Files\\Tolvane\"  "}},
       "C:\\PROGRAM FILES\\tolvane\\x.exe", true},
      {"opening quote without a closing one", {{HKLM, "\"C:\\Program Files\\Tolvane"}},
       "C:\\Program Files\\Tolvane\\x.exe", true},
      {"non-ASCII case normalised", {{HKLM, "D:\\Programme\\ÜBER"}}, "d:\\programme\\über\\x.exe", true},
      {"subfolder is outside", {{HKLM, "C:\\Program Files\\Tolvane"}}, "C:\\Program Files\\Tolvane\\bin\\x.exe",
       false},
      {"prefix of a sibling folder is outside", {{HKLM, "C:\\Program Files\\Tol"}},
       "C:\\Program Files\\Tolvane\\x.exe", false},
      {"machine-wide value decides even when the per-user one is right",
       {{HKLM, "C:\\Elsewhere"}, {HKCU, "C:\\Program Files\\Tolvane"}}, "C:\\Program Files\\Tolvane\\x.exe", false},
      {"empty machine-wide value lets the per-user key decide",
       {{HKLM, "   "}, {HKCU, "C:\\Users\\ann\\AppData\\Local\\Tolvane"}},
       "C:\\Users\\ann\\AppData\\Local\\Tolvane\\x.exe", true},
      {"empty quotes count as empty", {{HKLM, "\"\""}, {HKCU, "C:\\T"}}, "C:\\T\\x.exe", true},
      {"missing machine-wide value lets the per-user key decide", {{HKCU, "C:\\T"}}, "C:\\T\\x.exe", true},
      {"a location of only separators normalises to nothing", {{HKLM, "\\\\"}, {HKCU, "C:\\T"}}, "C:\\T\\x.exe",
       false},
      {"no uninstall key anywhere", {}, "C:\\T\\x.exe", false},
      {"executable without a folder", {{HKLM, "C:\\T"}}, "x.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell sys;
    sys.locations = c.locations;
    EXPECT_EQ(exe_in_install_location(sys, native(c.exe)), c.inside);
  }
}

TEST(LoginItem, WritesTheQuotedPathOnce) {
  FakeShell sys;
  sys.locations[RegistryRoot::LocalMachine] = "C:\\Program Files\\Tolvane";
  const auto exe = native("C:\\Program Files\\Tolvane\\tolvane_desktop.exe");
  ASSERT_TRUE(register_shell_login_item(sys, exe));
  ASSERT_TRUE(register_shell_login_item(sys, exe));
  EXPECT_EQ(sys.writes, 1);
  EXPECT_EQ(sys.run_values["Tolvane Desktop"], "\"" + path_display(exe) + "\"");

  sys.run_values["Tolvane Desktop"] = path_display(exe);  // unquoted: rewritten
  ASSERT_TRUE(register_shell_login_item(sys, exe));
  EXPECT_EQ(sys.writes, 2);
  EXPECT_EQ(sys.run_values.count("Tolvane"), 0u) << "the legacy value is not this facility's";
}

TEST(LoginItem, Failures) {
  struct Case {
    std::string_view name;
    std::function<void(FakeShell&)> setup;
    std::string error;
  } cases[] = {
      {"outside the install location", [](FakeShell& s) { s.locations.clear(); },
       "register_shell_login_item outside the install location: " +
           path_display(native("C:\\Program Files\\Tolvane\\tolvane_desktop.exe"))},
      {"Run key cannot be opened", [](FakeShell& s) { s.open_error = 5; },
       PlatformError::io_code("open HKCU Run key", 5).to_string()},
      {"value cannot be written", [](FakeShell& s) { s.write_error = 5; },
       PlatformError::io_code("write Run value", 5).to_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell sys;
    sys.locations[RegistryRoot::LocalMachine] = "C:\\Program Files\\Tolvane";
    c.setup(sys);
    const auto r = register_shell_login_item(sys, native("C:\\Program Files\\Tolvane\\tolvane_desktop.exe"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_TRUE(sys.run_values.empty());
  }
}

TEST(Toast, DocumentCarriesTitleAndBodyAsText) {
  struct Case {
    std::string_view name, title, body, xml;
  } cases[] = {
      {"plain", "Backup done", "12 photos",
       "<toast><visual><binding template=\"ToastGeneric\"><text>Backup done</text><text>12 photos</text>"
       "</binding></visual></toast>"},
      {"markup characters are escaped", "<b>A & B</b>", "\"it's\"",
       "<toast><visual><binding template=\"ToastGeneric\"><text>&lt;b&gt;A &amp; B&lt;/b&gt;</text>"
       "<text>&quot;it&apos;s&quot;</text></binding></visual></toast>"},
      {"empty texts", "", "",
       "<toast><visual><binding template=\"ToastGeneric\"><text></text><text></text></binding></visual></toast>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toast_xml(c.title, c.body), c.xml);
  }
}

TEST(DriveEncryption, MapsTheVolumeProperty) {
  struct Case {
    std::string_view name;
    std::optional<std::string> drive;
    std::optional<std::uint32_t> value;
    bool throws;
    std::string asked;
    DiskEncryption result;
  } cases[] = {
      {"protected", std::nullopt, 1u, false, "C:\\", DiskEncryption::On},
      {"not protected", "D:", 2u, false, "D:\\", DiskEncryption::Off},
      {"another value", std::nullopt, 3u, false, "C:\\", DiskEncryption::Unknown},
      {"no value", std::nullopt, std::nullopt, false, "C:\\", DiskEncryption::Unknown},
      {"query thread ends abnormally", std::nullopt, 1u, true, "C:\\", DiskEncryption::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell sys;
    if (c.drive) sys.environment["SystemDrive"] = *c.drive;
    sys.volume_value = c.value;
    sys.volume_throws = c.throws;
    EXPECT_EQ(system_drive_encryption(sys), c.result);
    EXPECT_EQ(sys.volume_asked, c.asked);
  }
  EXPECT_EQ(disk_encryption_text(DiskEncryption::Unknown), "unknown");
}

TEST(NormalizePath, Rules) {
  struct Case {
    std::string_view name;
    std::string in, out;
  } cases[] = {
      {"slashes and trailing separators", "C:/Program Files/Tolvane//", "c:\\program files\\tolvane"},
      {"Unicode lower-casing", "C:\\Ärger\\İ\\ΑΒΓ", "c:\\ärger\\i\xCC\x87\\αβγ"},
      {"root only", "\\", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_path_text(c.in), c.out);
  }
}

}  // namespace
}  // namespace tolvane::platform
