#include "controller/platform/keyboard_keymap.h"

#include <linux/input-event-codes.h>

#include <array>
#include <cstdio>
#include <string>

namespace platform {
namespace {

struct KeyRow {
  unsigned linux_code;
  std::uint32_t vk;
  const char* name;
};

// Letters and top-row digits are their own ASCII codes on Windows.
constexpr KeyRow kLetters[] = {
    {KEY_A, 'A', "VK_A"}, {KEY_B, 'B', "VK_B"}, {KEY_C, 'C', "VK_C"}, {KEY_D, 'D', "VK_D"}, {KEY_E, 'E', "VK_E"},
    {KEY_F, 'F', "VK_F"}, {KEY_G, 'G', "VK_G"}, {KEY_H, 'H', "VK_H"}, {KEY_I, 'I', "VK_I"}, {KEY_J, 'J', "VK_J"},
    {KEY_K, 'K', "VK_K"}, {KEY_L, 'L', "VK_L"}, {KEY_M, 'M', "VK_M"}, {KEY_N, 'N', "VK_N"}, {KEY_O, 'O', "VK_O"},
    {KEY_P, 'P', "VK_P"}, {KEY_Q, 'Q', "VK_Q"}, {KEY_R, 'R', "VK_R"}, {KEY_S, 'S', "VK_S"}, {KEY_T, 'T', "VK_T"},
    {KEY_U, 'U', "VK_U"}, {KEY_V, 'V', "VK_V"}, {KEY_W, 'W', "VK_W"}, {KEY_X, 'X', "VK_X"}, {KEY_Y, 'Y', "VK_Y"},
    {KEY_Z, 'Z', "VK_Z"},
    {KEY_0, '0', "VK_0"}, {KEY_1, '1', "VK_1"}, {KEY_2, '2', "VK_2"}, {KEY_3, '3', "VK_3"}, {KEY_4, '4', "VK_4"},
    {KEY_5, '5', "VK_5"}, {KEY_6, '6', "VK_6"}, {KEY_7, '7', "VK_7"}, {KEY_8, '8', "VK_8"}, {KEY_9, '9', "VK_9"},
};

constexpr KeyRow kFunctionKeys[] = {
    {KEY_F1, 0x70, "VK_F1"},   {KEY_F2, 0x71, "VK_F2"},   {KEY_F3, 0x72, "VK_F3"},   {KEY_F4, 0x73, "VK_F4"},
    {KEY_F5, 0x74, "VK_F5"},   {KEY_F6, 0x75, "VK_F6"},   {KEY_F7, 0x76, "VK_F7"},   {KEY_F8, 0x77, "VK_F8"},
    {KEY_F9, 0x78, "VK_F9"},   {KEY_F10, 0x79, "VK_F10"}, {KEY_F11, 0x7A, "VK_F11"}, {KEY_F12, 0x7B, "VK_F12"},
    {KEY_F13, 0x7C, "VK_F13"}, {KEY_F14, 0x7D, "VK_F14"}, {KEY_F15, 0x7E, "VK_F15"}, {KEY_F16, 0x7F, "VK_F16"},
    {KEY_F17, 0x80, "VK_F17"}, {KEY_F18, 0x81, "VK_F18"}, {KEY_F19, 0x82, "VK_F19"}, {KEY_F20, 0x83, "VK_F20"},
    {KEY_F21, 0x84, "VK_F21"}, {KEY_F22, 0x85, "VK_F22"}, {KEY_F23, 0x86, "VK_F23"}, {KEY_F24, 0x87, "VK_F24"},
};

// A low-level hook tells left and right modifiers apart, so they map to VK_LSHIFT and the like.
constexpr KeyRow kEditingKeys[] = {
    {KEY_BACKSPACE, 0x08, "VK_BACK"},     {KEY_TAB, 0x09, "VK_TAB"},           {KEY_ENTER, 0x0D, "VK_RETURN"},
    {KEY_KPENTER, 0x0D, "VK_RETURN"},     {KEY_PAUSE, 0x13, "VK_PAUSE"},       {KEY_CAPSLOCK, 0x14, "VK_CAPITAL"},
    {KEY_HANGEUL, 0x15, "VK_HANGUL"},     {KEY_HANJA, 0x19, "VK_HANJA"},       {KEY_ESC, 0x1B, "VK_ESCAPE"},
    {KEY_HENKAN, 0x1C, "VK_CONVERT"},     {KEY_MUHENKAN, 0x1D, "VK_NONCONVERT"}, {KEY_SPACE, 0x20, "VK_SPACE"},
    {KEY_PAGEUP, 0x21, "VK_PRIOR"},       {KEY_PAGEDOWN, 0x22, "VK_NEXT"},     {KEY_END, 0x23, "VK_END"},
    {KEY_HOME, 0x24, "VK_HOME"},          {KEY_LEFT, 0x25, "VK_LEFT"},         {KEY_UP, 0x26, "VK_UP"},
    {KEY_RIGHT, 0x27, "VK_RIGHT"},        {KEY_DOWN, 0x28, "VK_DOWN"},         {KEY_SYSRQ, 0x2C, "VK_SNAPSHOT"},
    {KEY_INSERT, 0x2D, "VK_INSERT"},      {KEY_DELETE, 0x2E, "VK_DELETE"},     {KEY_HELP, 0x2F, "VK_HELP"},
    {KEY_LEFTMETA, 0x5B, "VK_LWIN"},      {KEY_RIGHTMETA, 0x5C, "VK_RWIN"},    {KEY_COMPOSE, 0x5D, "VK_APPS"},
    {KEY_SLEEP, 0x5F, "VK_SLEEP"},        {KEY_NUMLOCK, 0x90, "VK_NUMLOCK"},   {KEY_SCROLLLOCK, 0x91, "VK_SCROLL"},
    {KEY_LEFTSHIFT, 0xA0, "VK_LSHIFT"},   {KEY_RIGHTSHIFT, 0xA1, "VK_RSHIFT"}, {KEY_LEFTCTRL, 0xA2, "VK_LCONTROL"},
    {KEY_RIGHTCTRL, 0xA3, "VK_RCONTROL"}, {KEY_LEFTALT, 0xA4, "VK_LMENU"},     {KEY_RIGHTALT, 0xA5, "VK_RMENU"},
};

constexpr KeyRow kKeypad[] = {
    {KEY_KP0, 0x60, "VK_NUMPAD0"},       {KEY_KP1, 0x61, "VK_NUMPAD1"},     {KEY_KP2, 0x62, "VK_NUMPAD2"},
    {KEY_KP3, 0x63, "VK_NUMPAD3"},       {KEY_KP4, 0x64, "VK_NUMPAD4"},     {KEY_KP5, 0x65, "VK_NUMPAD5"},
    {KEY_KP6, 0x66, "VK_NUMPAD6"},       {KEY_KP7, 0x67, "VK_NUMPAD7"},     {KEY_KP8, 0x68, "VK_NUMPAD8"},
    {KEY_KP9, 0x69, "VK_NUMPAD9"},       {KEY_KPASTERISK, 0x6A, "VK_MULTIPLY"}, {KEY_KPPLUS, 0x6B, "VK_ADD"},
    {KEY_KPMINUS, 0x6D, "VK_SUBTRACT"},  {KEY_KPDOT, 0x6E, "VK_DECIMAL"},   {KEY_KPSLASH, 0x6F, "VK_DIVIDE"},
};

// US layout positions; other layouts print other characters on these keys, as on Windows.
constexpr KeyRow kPunctuation[] = {
    {KEY_SEMICOLON, 0xBA, "VK_OEM_1"},   {KEY_EQUAL, 0xBB, "VK_OEM_PLUS"},  {KEY_COMMA, 0xBC, "VK_OEM_COMMA"},
    {KEY_MINUS, 0xBD, "VK_OEM_MINUS"},   {KEY_DOT, 0xBE, "VK_OEM_PERIOD"},  {KEY_SLASH, 0xBF, "VK_OEM_2"},
    {KEY_GRAVE, 0xC0, "VK_OEM_3"},       {KEY_LEFTBRACE, 0xDB, "VK_OEM_4"}, {KEY_BACKSLASH, 0xDC, "VK_OEM_5"},
    {KEY_RIGHTBRACE, 0xDD, "VK_OEM_6"},  {KEY_APOSTROPHE, 0xDE, "VK_OEM_7"}, {KEY_102ND, 0xE2, "VK_OEM_102"},
};

constexpr KeyRow kMediaKeys[] = {
    {KEY_BACK, 0xA6, "VK_BROWSER_BACK"},         {KEY_FORWARD, 0xA7, "VK_BROWSER_FORWARD"},
    {KEY_REFRESH, 0xA8, "VK_BROWSER_REFRESH"},   {KEY_STOP, 0xA9, "VK_BROWSER_STOP"},
    {KEY_SEARCH, 0xAA, "VK_BROWSER_SEARCH"},     {KEY_BOOKMARKS, 0xAB, "VK_BROWSER_FAVORITES"},
    {KEY_HOMEPAGE, 0xAC, "VK_BROWSER_HOME"},     {KEY_MUTE, 0xAD, "VK_VOLUME_MUTE"},
    {KEY_VOLUMEDOWN, 0xAE, "VK_VOLUME_DOWN"},    {KEY_VOLUMEUP, 0xAF, "VK_VOLUME_UP"},
    {KEY_NEXTSONG, 0xB0, "VK_MEDIA_NEXT_TRACK"}, {KEY_PREVIOUSSONG, 0xB1, "VK_MEDIA_PREV_TRACK"},
    {KEY_STOPCD, 0xB2, "VK_MEDIA_STOP"},         {KEY_PLAYPAUSE, 0xB3, "VK_MEDIA_PLAY_PAUSE"},
    {KEY_MAIL, 0xB4, "VK_LAUNCH_MAIL"},          {KEY_MEDIA, 0xB5, "VK_LAUNCH_MEDIA_SELECT"},
    {KEY_COMPUTER, 0xB6, "VK_LAUNCH_APP1"},      {KEY_CALC, 0xB7, "VK_LAUNCH_APP2"},
};

template <class Visit>
void ForEachRow(Visit visit) {
  for (const KeyRow& r : kLetters) visit(r);
  for (const KeyRow& r : kFunctionKeys) visit(r);
  for (const KeyRow& r : kEditingKeys) visit(r);
  for (const KeyRow& r : kKeypad) visit(r);
  for (const KeyRow& r : kPunctuation) visit(r);
  for (const KeyRow& r : kMediaKeys) visit(r);
}

// Both lookups index the rows once, on first use (thread-safe static initialisation).
struct Tables {
  std::array<std::uint32_t, KEY_MAX + 1> vk_of_linux{};
  std::array<const char*, 256> name_of_vk{};
  Tables() {
    ForEachRow([this](const KeyRow& r) {
      vk_of_linux[r.linux_code] = r.vk;
      name_of_vk[r.vk] = r.name;
    });
  }
};

const Tables& Lookup() {
  static const Tables tables;
  return tables;
}

std::string HexName(const char* prefix, std::uint32_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%s0x%x", prefix, static_cast<unsigned>(value));
  return text;
}

}  // namespace

std::uint32_t VirtualKeyFromLinux(unsigned linux_code) {
  return linux_code <= KEY_MAX ? Lookup().vk_of_linux[linux_code] : 0;
}

std::string VirtualKeyName(std::uint32_t vk) {
  const char* name = vk < 256 ? Lookup().name_of_vk[vk] : nullptr;
  return name ? name : HexName("VK_", vk);
}

std::string MessageName(std::uint32_t message) {
  switch (message) {
    case WM_KEYDOWN: return "WM_KEYDOWN";
    case WM_KEYUP: return "WM_KEYUP";
    case WM_SYSKEYDOWN: return "WM_SYSKEYDOWN";
    case WM_SYSKEYUP: return "WM_SYSKEYUP";
    default: return HexName("WM_", message);
  }
}

std::optional<KeyEvent> EvdevKeyTranslator::Translate(unsigned type, unsigned code, int value) {
  if (type != EV_KEY || value < 0 || value > 2) return std::nullopt;
  bool down = value != 0;  // 2 is auto-repeat, a further key-down
  if (code == KEY_LEFTALT) left_alt_ = down;
  if (code == KEY_RIGHTALT) right_alt_ = down;
  std::uint32_t vk = VirtualKeyFromLinux(code);
  if (vk == 0) return std::nullopt;
  // Alt's own release is no longer under Alt, so it comes as a plain key-up, as on Windows.
  bool alt = left_alt_ || right_alt_;
  KeyEvent event;
  event.vk = vk;
  event.message = down ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP);
  return event;
}

}  // namespace platform
