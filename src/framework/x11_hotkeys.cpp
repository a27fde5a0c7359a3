/*
 * Turns accelerator text into X key grabs on the root window, and the key events that come back
 * into Pressed and Released reports. open() reads the modifier masks that grab() and dispatch()
 * rely on; grab() resolves the text to a keycode and mask and records a binding; dispatch()
 * matches events against those bindings. One mutex covers the connection, the bindings and the
 * held keys, and it is released before the listener runs.
 */
#include "framework/x11_hotkeys.hpp"

#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "core/diag.hpp"
#include "core/text.hpp"

// Last: the X headers define macros (Status, Bool, None) that our headers
// would trip over.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace framework {

namespace {

// Key names an accelerator may use beyond single letters, digits and F1–F24,
// with their keysym names.
constexpr std::pair<std::string_view, std::string_view> kNamedKeys[] = {
    {"space", "space"},     {"tab", "Tab"},           {"enter", "Return"},      {"return", "Return"},
    {"escape", "Escape"},   {"esc", "Escape"},        {"backspace", "BackSpace"}, {"delete", "Delete"},
    {"del", "Delete"},      {"insert", "Insert"},     {"home", "Home"},         {"end", "End"},
    {"pageup", "Prior"},    {"pagedown", "Next"},     {"up", "Up"},             {"down", "Down"},
    {"left", "Left"},       {"right", "Right"},       {"plus", "plus"},         {"-", "minus"},
    {"=", "equal"},         {",", "comma"},           {".", "period"},          {"/", "slash"},
    {";", "semicolon"},     {"'", "apostrophe"},      {"[", "bracketleft"},     {"]", "bracketright"},
    {"\\", "backslash"},    {"`", "grave"},
};

Result<std::string> key_name(std::string_view token) {
  // Letters become lower case because the keysym "R" is distinct from "r"; Shift travels as a
  // modifier instead. The casts keep bytes above 127 within what the cctype functions accept.
  if (token.size() == 1 && std::isalnum(static_cast<unsigned char>(token[0])))
    return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(token[0]))));
  std::string lower = text::ascii_lower(token);
  for (const auto& [name, keysym] : kNamedKeys)
    if (lower == name) return std::string(keysym);
  // The size bound leaves stoi one or two digits, so it cannot overflow. "f05" gives "F5"; "f0"
  // and "f25" fall through to the error.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f' &&
      lower.find_first_not_of("0123456789", 1) == std::string::npos) {
    int n = std::stoi(lower.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return fail("unknown key " + std::string(token));
}

// The modifier bit (ShiftMask … Mod5Mask) whose keys include one of `keysyms`;
// 0 when none does.
unsigned modifier_holding(Display* d, XModifierKeymap* map, std::initializer_list<KeySym> keysyms) {
  for (KeySym sym : keysyms) {
    KeyCode code = XKeysymToKeycode(d, sym);
    // Unused slots of the modifier map hold 0, so a keysym without a keycode would match an empty
    // slot.
    if (!code) continue;
    // The map is eight rows of max_keypermod keycodes, and the row number is the bit number: with
    // 4 per row, index 17 lies in row 4 and gives 1 << 4, Mod2Mask.
    for (int mod = 0; mod < 8; ++mod)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (map->modifiermap[mod * map->max_keypermod + k] == code) return 1u << mod;
  }
  return 0;
}

// Leaves out LockMask and the pointer button and keyboard group bits that an event's state can
// also carry.
constexpr unsigned kChordMask = ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;

}  // namespace

Result<Chord> parse_accelerator(std::string_view accelerator) {
  auto parts = text::split(accelerator, '+');
  // "Ctrl++" names the plus key.
  if (parts.size() >= 3 && parts.back().empty() && parts[parts.size() - 2].empty()) {
    // "Ctrl++" splits into "Ctrl", "" and ""; dropping one and renaming the other leaves "Ctrl"
    // and "plus".
    parts.pop_back();
    parts.back() = "plus";
  }
  Chord chord;
  // Everything before the last part must be a modifier, and a repeated one sets the same bit
  // again. Writing i + 1 avoids the wrap that size() - 1 would have on an empty list.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = text::ascii_lower(parts[i]);
    // CmdOrCtrl is Ctrl here; a bare Command is the key in its place on
    // these keyboards, Super.
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control") chord.modifiers |= Chord::Ctrl;
    else if (m == "shift") chord.modifiers |= Chord::Shift;
    else if (m == "alt" || m == "option") chord.modifiers |= Chord::Alt;
    else if (m == "super" || m == "cmd" || m == "command") chord.modifiers |= Chord::Super;
    else return fail("invalid accelerator " + std::string(accelerator) + ": unknown modifier " + std::string(parts[i]));
  }
  if (parts.empty() || parts.back().empty()) return fail("invalid accelerator " + std::string(accelerator));
  auto key = key_name(parts.back());
  if (!key) return fail("invalid accelerator " + std::string(accelerator) + ": " + key.error());
  chord.key = std::move(*key);
  return chord;
}

X11Hotkeys::X11Hotkeys(x11::Connection connection, unsigned long root)
    : connection_(std::move(connection)), root_(root) {}

Result<std::unique_ptr<X11Hotkeys>> X11Hotkeys::open() {
  auto connection = x11::Connection::open();
  if (!connection) return fail(connection.error());
  Display* d = connection->display();
  // d is taken before the move and used after it, so moving a Connection must keep the same
  // Display.
  std::unique_ptr<X11Hotkeys> keys(new X11Hotkeys(std::move(*connection), DefaultRootWindow(d)));
  // Num Lock sits on whichever modifier the keyboard map puts it.
  if (XModifierKeymap* map = XGetModifierMapping(d)) {
    keys->num_lock_ = modifier_holding(d, map, {XK_Num_Lock});
    keys->alt_ = modifier_holding(d, map, {XK_Alt_L, XK_Alt_R});
    keys->super_ = modifier_holding(d, map, {XK_Super_L, XK_Super_R});
    XFreeModifiermap(map);
  }
  // A held key then repeats as presses alone (no release between them),
  // which tells a repeat from a new press.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(d, True, &supported);
  // Without support, a repeat arrives as a release and a press, and dispatch() reports both.
  if (!supported) diag::line("Hotkeys", "a held shortcut repeats as presses", "the X server cannot tell repeats");
  if (auto error = keys->connection_.sync_error()) return fail("the X server refused the keyboard setup: " + *error);
  return keys;
}

X11Hotkeys::~X11Hotkeys() {
  std::lock_guard lock(mutex_);
  if (connection_.lost()) return;
  Display* d = connection_.display();
  // With num_lock_ at 0 the last two masks repeat the first two; ungrabbing a combination that is
  // not grabbed is no error in X.
  for (const auto& b : bindings_)
    for (unsigned lock_mask : {0u, unsigned(LockMask), num_lock_, unsigned(LockMask) | num_lock_})
      XUngrabKey(d, static_cast<int>(b.keycode), b.modifiers | lock_mask, root_);
  (void)connection_.sync_error();
}

int X11Hotkeys::readable() const { return ConnectionNumber(connection_.display()); }

Result<unsigned> X11Hotkeys::x_modifiers(unsigned chord) const {
  unsigned mask = 0;
  if (chord & Chord::Ctrl) mask |= ControlMask;
  if (chord & Chord::Shift) mask |= ShiftMask;
  if (chord & Chord::Alt) {
    // A zero mask has to fail here: otherwise "Alt+R" would grab plain R.
    if (!alt_) return fail("this keyboard has no Alt modifier");
    mask |= alt_;
  }
  if (chord & Chord::Super) {
    if (!super_) return fail("this keyboard has no Super modifier");
    mask |= super_;
  }
  return mask;
}

Status X11Hotkeys::grab(const std::string& accelerator) {
  auto chord = parse_accelerator(accelerator);
  if (!chord) return fail(chord.error());
  KeySym sym = XStringToKeysym(chord->key.c_str());
  std::lock_guard lock(mutex_);
  Display* d = connection_.display();
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  if (!code) return fail("no key of this keyboard types " + chord->key);
  auto modifiers = x_modifiers(chord->modifiers);
  if (!modifiers) return fail(modifiers.error());
  // Keycode and mask are compared, not text, so "Esc" collides with "Escape".
  for (const auto& b : bindings_)
    if (b.keycode == code && b.modifiers == *modifiers) return fail(accelerator + " is the same key as " + b.accelerator);
  // The lock keys change the modifier state an event carries: each
  // combination is a grab of its own.
  const std::array<unsigned, 4> locks = {0u, unsigned(LockMask), num_lock_, unsigned(LockMask) | num_lock_};
  // Without a Num Lock modifier the last two entries equal the first two.
  const size_t variants = num_lock_ ? 4 : 2;
  for (size_t i = 0; i < variants; ++i)
    XGrabKey(d, code, *modifiers | locks[i], root_, False, GrabModeAsync, GrabModeAsync);
  // XGrabKey itself does not report a refusal, since X errors arrive later; this check has to come
  // before the binding is recorded.
  if (auto error = connection_.sync_error()) {
    // Another client holds one of the combinations: keep none of ours.
    for (size_t i = 0; i < variants; ++i) XUngrabKey(d, code, *modifiers | locks[i], root_);
    (void)connection_.sync_error();
    if (error->starts_with("BadAccess")) return fail("another program holds this key (" + *error + ")");
    return fail("the X server refused the key: " + *error);
  }
  bindings_.push_back(Binding{accelerator, code, *modifiers});
  return {};
}

bool X11Hotkeys::dispatch(const Listener& listener) {
  std::vector<std::pair<std::string, ShortcutState>> heard;
  bool alive = true;
  {
    std::lock_guard lock(mutex_);
    Display* d = connection_.display();
    while (!connection_.lost() && XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type != KeyPress && event.type != KeyRelease) continue;
      const unsigned code = event.xkey.keycode;
      if (event.type == KeyRelease) {
        // Whatever the modifiers are by now, the release ends the press.
        if (auto it = held_.find(code); it != held_.end()) {
          heard.emplace_back(std::move(it->second), ShortcutState::Released);
          held_.erase(it);
        }
        continue;
      }
      // With Caps Lock on, Ctrl+Shift+R arrives as 4 + 1 + 2 = 7 and is reduced to 5, the mask its
      // binding stores.
      const unsigned state = event.xkey.state & kChordMask & ~(num_lock_ | unsigned(LockMask));
      for (const auto& b : bindings_) {
        if (b.keycode != code || b.modifiers != state) continue;
        // A repeat of a held key (no release came between) is no new press.
        if (held_.emplace(code, b.accelerator).second) heard.emplace_back(b.accelerator, ShortcutState::Pressed);
        break;
      }
    }
    alive = !connection_.lost();
  }
  // The lock is gone by now, so a listener may call grab() without deadlock. Events read before a
  // lost connection are still delivered.
  if (listener)
    for (const auto& [accelerator, state] : heard) listener(accelerator, state);
  return alive;
}

}  // namespace framework
