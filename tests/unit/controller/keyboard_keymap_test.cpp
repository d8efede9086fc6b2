// The keyboard layer's translation: Linux key codes to Windows virtual-key codes and their names,
// the key text the listener executes, and the messages a Windows hook would report for the same
// keystrokes (system keys under Alt, auto-repeat as key-down).
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <vector>

#include "controller/logic/keyboard_listener.h"
#include "controller/platform/keyboard_keymap.h"

using namespace platform;

TEST(KeyboardKeymap, LinuxKeysMapToWindowsCodesNamesAndKeyTexts) {
  struct Case {
    unsigned linux_code;
    std::uint32_t vk;
    const char* name;
    const char* text;
  } cases[] = {
      {KEY_A, 0x41, "VK_A", "A"},
      {KEY_Z, 0x5A, "VK_Z", "Z"},
      {KEY_0, 0x30, "VK_0", "0"},
      {KEY_1, 0x31, "VK_1", "1"},
      {KEY_9, 0x39, "VK_9", "9"},
      {KEY_F1, 0x70, "VK_F1", "p"},
      {KEY_F12, 0x7B, "VK_F12", "{"},
      {KEY_F24, 0x87, "VK_F24", "\xC2\x87"},
      {KEY_SPACE, 0x20, "VK_SPACE", " "},
      {KEY_ENTER, 0x0D, "VK_RETURN", "\r"},
      {KEY_KPENTER, 0x0D, "VK_RETURN", "\r"},
      {KEY_ESC, 0x1B, "VK_ESCAPE", "\x1B"},
      {KEY_KP5, 0x65, "VK_NUMPAD5", "e"},
      {KEY_KPPLUS, 0x6B, "VK_ADD", "k"},
      {KEY_LEFTSHIFT, 0xA0, "VK_LSHIFT", "\xC2\xA0"},
      {KEY_RIGHTCTRL, 0xA3, "VK_RCONTROL", "\xC2\xA3"},
      {KEY_LEFTALT, 0xA4, "VK_LMENU", "\xC2\xA4"},
      {KEY_SEMICOLON, 0xBA, "VK_OEM_1", "\xC2\xBA"},
      {KEY_MINUS, 0xBD, "VK_OEM_MINUS", "\xC2\xBD"},
      {KEY_PAGEDOWN, 0x22, "VK_NEXT", "\""},
      {KEY_VOLUMEUP, 0xAF, "VK_VOLUME_UP", "\xC2\xAF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VirtualKeyFromLinux(c.linux_code), c.vk);
    EXPECT_EQ(VirtualKeyName(c.vk), c.name);
    EXPECT_EQ(logic::KeyText(c.vk), c.text);
  }
}

TEST(KeyboardKeymap, KeysWithoutAWindowsCodeAndNamesWithout) {
  for (unsigned code : {0u, unsigned(BTN_LEFT), unsigned(BTN_TOUCH), unsigned(KEY_MAX), unsigned(KEY_MAX + 1), 100000u}) {
    EXPECT_EQ(VirtualKeyFromLinux(code), 0u) << code;
  }
  EXPECT_EQ(VirtualKeyName(0xFF), "VK_0xff");
  EXPECT_EQ(VirtualKeyName(0x1234), "VK_0x1234");
  EXPECT_EQ(MessageName(WM_KEYDOWN), "WM_KEYDOWN");
  EXPECT_EQ(MessageName(WM_KEYUP), "WM_KEYUP");
  EXPECT_EQ(MessageName(WM_SYSKEYDOWN), "WM_SYSKEYDOWN");
  EXPECT_EQ(MessageName(WM_SYSKEYUP), "WM_SYSKEYUP");
  EXPECT_EQ(MessageName(0x200), "WM_0x200");
}

// Every key of the map has a Windows name, so no log line shows a bare number for a mapped key.
TEST(KeyboardKeymap, EveryMappedKeyHasAName) {
  int mapped = 0;
  for (unsigned code = 0; code <= KEY_MAX; ++code) {
    std::uint32_t vk = VirtualKeyFromLinux(code);
    if (vk == 0) continue;
    ++mapped;
    EXPECT_EQ(VirtualKeyName(vk).rfind("VK_0x", 0), std::string::npos) << "linux code " << code;
  }
  EXPECT_GT(mapped, 100);
}

TEST(KeyboardTranslator, KeystrokesBecomeTheMessagesOfAWindowsHook) {
  struct Input {
    unsigned type, code;
    int value;
  };
  struct Case {
    const char* name;
    std::vector<Input> inputs;
    std::vector<KeyEvent> expected;
  } cases[] = {
      {"press and release",
       {{EV_MSC, MSC_SCAN, 30}, {EV_KEY, KEY_A, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_A, 0}},
       {{WM_KEYDOWN, 'A'}, {WM_KEYUP, 'A'}}},
      {"auto-repeat is key-down",
       {{EV_KEY, KEY_A, 1}, {EV_KEY, KEY_A, 2}, {EV_KEY, KEY_A, 2}, {EV_KEY, KEY_A, 0}},
       {{WM_KEYDOWN, 'A'}, {WM_KEYDOWN, 'A'}, {WM_KEYDOWN, 'A'}, {WM_KEYUP, 'A'}}},
      {"left Alt makes system keys",
       {{EV_KEY, KEY_LEFTALT, 1}, {EV_KEY, KEY_A, 1}, {EV_KEY, KEY_A, 0}, {EV_KEY, KEY_LEFTALT, 0}, {EV_KEY, KEY_A, 1}},
       {{WM_SYSKEYDOWN, 0xA4}, {WM_SYSKEYDOWN, 'A'}, {WM_SYSKEYUP, 'A'}, {WM_KEYUP, 0xA4}, {WM_KEYDOWN, 'A'}}},
      {"right Alt, repeat under Alt",
       {{EV_KEY, KEY_RIGHTALT, 1}, {EV_KEY, KEY_1, 1}, {EV_KEY, KEY_1, 2}, {EV_KEY, KEY_RIGHTALT, 0}, {EV_KEY, KEY_1, 2}},
       {{WM_SYSKEYDOWN, 0xA5}, {WM_SYSKEYDOWN, '1'}, {WM_SYSKEYDOWN, '1'}, {WM_KEYUP, 0xA5}, {WM_KEYDOWN, '1'}}},
      {"both Alt keys: released one leaves the other held",
       {{EV_KEY, KEY_LEFTALT, 1}, {EV_KEY, KEY_RIGHTALT, 1}, {EV_KEY, KEY_LEFTALT, 0}, {EV_KEY, KEY_B, 1}},
       {{WM_SYSKEYDOWN, 0xA4}, {WM_SYSKEYDOWN, 0xA5}, {WM_SYSKEYUP, 0xA4}, {WM_SYSKEYDOWN, 'B'}}},
      {"mouse buttons and odd values are nothing",
       {{EV_KEY, BTN_LEFT, 1}, {EV_KEY, KEY_A, 3}, {EV_KEY, KEY_A, -1}, {EV_REL, REL_X, 1}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EvdevKeyTranslator translator;
    std::vector<KeyEvent> got;
    for (const Input& in : c.inputs) {
      if (auto e = translator.Translate(in.type, in.code, in.value)) got.push_back(*e);
    }
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(MessageName(got[i].message), MessageName(c.expected[i].message)) << i;
      EXPECT_EQ(VirtualKeyName(got[i].vk), VirtualKeyName(c.expected[i].vk)) << i;
    }
  }
}
