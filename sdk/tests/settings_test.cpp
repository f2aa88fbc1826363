/*
 * Checks the settings module through its public calls: the values after load, a settings version
 * that must move only when a call really changes something, the size rule of the text getters, the
 * remote-link password policy, the log sink and two values built at init. SettingsTest resets
 * g_settings before and after each test, so no test sees another's changes. g_settingsVersion is
 * never reset, so tests only compare it before and after a call.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lifecycle.h"
#include "morvane/morvane.h"
#include "net/protocol.h"

namespace morvane {
namespace {

// Puts every setting back to its load-time value.
void ResetSettings() {
  // Holds g_settingsMutex while the whole struct is replaced, so nothing locking that mutex sees a
  // half-reset state.
  MutexLock lock(g_settingsMutex);
  g_settings = Settings{};
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }
};

TEST_F(SettingsTest, LoadTimeValues) {
  EXPECT_TRUE(IsRemoteLinkEnabled());
  EXPECT_TRUE(IsModifiableFromVR());
  EXPECT_FALSE(IsDeletable());
  // A null buffer asks only for the needed size. A result of 1 covers just the terminator, so the
  // name and the password start out empty.
  EXPECT_EQ(GetSelfName(nullptr, 0), 1);
  EXPECT_EQ(GetPassword(nullptr, 0), 1);
}

// Each step runs from the state the previous steps left; `moves` says
// whether the settings version must change.
TEST_F(SettingsTest, VersionMovesOnlyOnEffectiveChanges) {
  // Meets the policy in PasswordPolicy.Table: eight characters, with an upper-case letter and
  // digits.
  const char* kGood = "Abcdef12";
  const struct Step {
    const char* what;
    std::function<void()> action;
    bool moves;
  } steps[] = {
      {"name set", [] { SetSelfName("NAS"); }, true},
      {"same name", [] { SetSelfName("NAS"); }, false},
      {"empty name ignored", [] { SetSelfName(""); }, false},
      {"null name ignored", [] { SetSelfName(nullptr); }, false},
      {"null password ignored", [] { SetPassword(nullptr); }, false},
      {"empty password while empty", [] { SetPassword(""); }, false},
      {"password set", [&] { SetPassword(kGood); }, true},
      {"same password", [&] { SetPassword(kGood); }, false},
      {"deletable on", [] { SetDeletable(true); }, true},
      {"deletable on again", [] { SetDeletable(true); }, false},
      {"modifiable on (already)", [] { SetModifiableFromVR(true); }, false},
      {"modifiable off", [] { SetModifiableFromVR(false); }, true},
      {"remote on (already)", [] { EXPECT_TRUE(SetRemoteLinkEnabled(true)); }, false},
      {"remote off", [] { EXPECT_TRUE(SetRemoteLinkEnabled(false)); }, true},
      {"remote off again", [] { EXPECT_TRUE(SetRemoteLinkEnabled(false)); }, false},
      {"remote on with good password", [] { EXPECT_TRUE(SetRemoteLinkEnabled(true)); }, true},
      {"password cleared keeps remote on", [] { SetPassword(""); }, true},
      // A start with the switch on by default and a password that fails the
      // policy: switching on again checks it and leaves the link off.
      {"remote on (already) with empty password", [] { EXPECT_FALSE(SetRemoteLinkEnabled(true)); }, true},
      {"remote off (already)", [] { EXPECT_TRUE(SetRemoteLinkEnabled(false)); }, false},
      {"remote on with empty password", [] { EXPECT_FALSE(SetRemoteLinkEnabled(true)); }, false},
      {"weak password", [] { SetPassword("abcdefgh"); }, true},
      {"remote on with weak password", [] { EXPECT_FALSE(SetRemoteLinkEnabled(true)); }, false},
  };
  // The version is compared only for inequality, so a step passes whatever amount the version
  // moves by.
  for (const Step& step : steps) {
    const uint64_t before = g_settingsVersion.load();
    step.action();
    EXPECT_EQ(g_settingsVersion.load() != before, step.moves) << step.what;
  }
  // The failed switch-on attempts last left the link off. Deletable stayed on and modifiable
  // stayed off from the earlier steps.
  EXPECT_FALSE(IsRemoteLinkEnabled());
  EXPECT_TRUE(IsDeletable());
  EXPECT_FALSE(IsModifiableFromVR());
}

TEST_F(SettingsTest, TextBufferRule) {
  SetSelfName("Living room NAS");
  // 15 characters plus the terminator, so every call below returns 16 whatever buffer it gets.
  const int needed = static_cast<int>(std::strlen("Living room NAS")) + 1;
  EXPECT_EQ(GetSelfName(nullptr, 0), needed);
  EXPECT_EQ(GetSelfName(nullptr, 50), needed);
  char buf[64];
  std::memset(buf, '#', sizeof buf);
  // A size of zero or below writes nothing, not even a terminator. The '#' fill shows this.
  EXPECT_EQ(GetSelfName(buf, 0), needed);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(GetSelfName(buf, -5), needed);
  EXPECT_EQ(buf[0], '#');
  // Size 1 holds only the terminator, and the byte after it stays '#', so nothing is written past
  // the given size.
  EXPECT_EQ(GetSelfName(buf, 1), needed);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], '#');
  // Size 7 copies the first 6 characters and terminates them, giving "Living".
  EXPECT_EQ(GetSelfName(buf, 7), needed);
  EXPECT_STREQ(buf, "Living");
  EXPECT_EQ(GetSelfName(buf, sizeof buf), needed);
  EXPECT_STREQ(buf, "Living room NAS");
  SetPassword("pw");
  // "pw" needs 3 bytes. With a size of 2 the copy is cut to "p", and the return value still says
  // 3.
  EXPECT_EQ(GetPassword(buf, 2), 3);
  EXPECT_STREQ(buf, "p");
}

// Read as a table, the policy wants 8 to 32 characters, a digit, and an upper-case letter or a
// symbol. It refuses spaces, quotes, '<', backslash, backtick, '|' and non-ASCII bytes. Eight
// groups of "Aa1!" make 32 characters and pass; one more character fails.
TEST(PasswordPolicy, Table) {
  const struct {
    const char* password;
    bool allowed;
  } cases[] = {
      {nullptr, false},
      {"", false},
      {"Abcdef1", false},
      {"Abcdef12", true},
      {"abcdefgh", false},
      {"abcdef12", false},
      {"abcdef1!", true},
      {"ABCDEF1@", true},
      {"Abc def12", false},
      {"Abcdef12\"", false},
      {"Abcdef12'", false},
      {"Abcdef12<", false},
      {"Abcdef12\\", false},
      {"Abcdef12`", false},
      {"Abcdef12|", false},
      {"Abcdéf12", false},
      {"Aa1!Aa1!Aa1!Aa1!Aa1!Aa1!Aa1!Aa1!", true},
      {"Aa1!Aa1!Aa1!Aa1!Aa1!Aa1!Aa1!Aa1!x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPasswordAllowedForRemoteLink(c.password), c.allowed) << (c.password ? c.password : "(null)");
  }
}

std::vector<std::string> g_lines;
void Capture(const std::string& line) { g_lines.push_back(line); }

// With no sink installed, or with a null format, MorvaneLog returns false and emits nothing, so
// the first call's text never reaches g_lines.
TEST(SdkLog, NeedsCallbackAndFormatAndCutsAt4095) {
  SetLogOut(nullptr);
  EXPECT_FALSE(MorvaneLog("dropped %d", 1));
  SetLogOut(Capture);
  g_lines.clear();
  EXPECT_FALSE(MorvaneLog(nullptr));
  EXPECT_TRUE(MorvaneLog("value=%d text=%s", 42, "x"));
  const std::string longText(5000, 'z');
  // A 5000-character line still counts as sent but arrives cut to its first 4095 characters.
  EXPECT_TRUE(MorvaneLog("%s", longText.c_str()));
  // The sink is removed before the assertions, so a failing ASSERT that returns early cannot leave
  // Capture installed.
  SetLogOut(nullptr);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0], "value=42 text=x");
  EXPECT_EQ(g_lines[1], std::string(4095, 'z'));
}

TEST(InitArtefacts, BannedNoticeFrameBytes) {
  const std::vector<uint8_t> expected = {0x17, 0xe6, 0x6e, 0x05, 8,    0,    0,    0,
                                         0xab, 0x04, 0xb1, 0xf5, 0x01, 0x00, 0x10, 0x00};
  // The frame is compared byte for byte, so any change to its layout or values fails here.
  EXPECT_EQ(BuildBannedNoticeFrame(), expected);
}

TEST(InitArtefacts, ExtensionListOrder) {
  const std::vector<std::string> list = BuildExtensionList();
  ASSERT_EQ(list.size(), 32u);
  const std::vector<std::string> head(list.begin(), list.begin() + 4);
  const std::vector<std::string> tail(list.end() - 2, list.end());
  EXPECT_EQ(head, (std::vector<std::string>{"3gp", "asf", "ass", "avi"}));
  EXPECT_EQ(tail, (std::vector<std::string>{"wmv", "wtv"}));
  // The lookups below read g_extensionList, so the freshly built list is installed first. Matching
  // ignores case, as "MKV" shows.
  g_extensionList = list;
  EXPECT_TRUE(IsListedExtension("MKV"));
  EXPECT_TRUE(IsListedExtension("dvr-ms"));
  EXPECT_FALSE(IsListedExtension("txt"));
  EXPECT_FALSE(IsListedExtension(nullptr));
}

}  // namespace
}  // namespace morvane
