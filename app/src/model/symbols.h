// Symbol images by name. The views name their symbols as the designs do ("folder.badge.person.crop",
// "exclamationmark.shield", …); this table maps each name once to an icon of the Adwaita icon theme that Debian
// ships (adwaita-icon-theme, its symbolic set: one colour, tinted when drawn).
//
// A name is written as a string literal with the suffix _sym. The literal is checked while compiling: a name missing
// from the table does not build. The app's tests also read every source for the names it uses, and check that every
// icon of the table is installed.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace kestrove::app::model {

struct SymbolEntry {
  std::string_view name;  // the name the views use
  std::string_view icon;  // the Adwaita symbolic icon drawn for it
};

inline constexpr std::array kSymbolTable{
    SymbolEntry{"arrow.clockwise.circle", "view-refresh-symbolic"},
    SymbolEntry{"bell", "preferences-system-notifications-symbolic"},
    SymbolEntry{"bell.slash", "notifications-disabled-symbolic"},
    SymbolEntry{"checkmark.square.fill", "checkbox-checked-symbolic"},
    SymbolEntry{"cloud.fill", "weather-overcast-symbolic"},
    SymbolEntry{"exclamationmark.icloud", "weather-severe-alert-symbolic"},
    SymbolEntry{"exclamationmark.shield", "security-low-symbolic"},
    SymbolEntry{"exclamationmark.triangle", "dialog-warning-symbolic"},
    SymbolEntry{"folder.badge.person.crop", "folder-publicshare-symbolic"},
    SymbolEntry{"hourglass", "preferences-system-time-symbolic"},
    SymbolEntry{"info.circle", "help-about-symbolic"},
    SymbolEntry{"key", "dialog-password-symbolic"},
    SymbolEntry{"lock.fill", "changes-prevent-symbolic"},
    SymbolEntry{"person.2", "system-users-symbolic"},
    SymbolEntry{"person.crop.circle.badge.questionmark", "dialog-question-symbolic"},
    SymbolEntry{"puzzlepiece.extension", "application-x-addon-symbolic"},
    SymbolEntry{"square", "checkbox-symbolic"},
    SymbolEntry{"trash.slash", "user-trash-symbolic"},
    SymbolEntry{"wrench.and.screwdriver", "preferences-other-symbolic"},
};

consteval bool symbol_known(std::string_view name) {
  for (const auto& entry : kSymbolTable) {
    if (entry.name == name) return true;
  }
  return false;
}

// A symbol name that is in the table. Only the _sym literal makes one, so every name the views hold is drawable.
class Symbol {
 public:
  constexpr std::string_view name() const { return name_; }
  // The icon drawn for it.
  constexpr std::string_view icon() const {
    for (const auto& entry : kSymbolTable) {
      if (entry.name == name_) return entry.icon;
    }
    std::unreachable();  // a Symbol exists only for a known name
  }
  friend constexpr bool operator==(Symbol, Symbol) = default;

 private:
  friend consteval Symbol make_symbol(std::string_view name);
  constexpr explicit Symbol(std::string_view name) : name_(name) {}
  std::string_view name_;
};

consteval Symbol make_symbol(std::string_view name) {
  if (!symbol_known(name)) throw "symbol name missing from kSymbolTable";
  return Symbol(name);
}

namespace symbol_literals {
consteval Symbol operator""_sym(const char* text, std::size_t length) {
  return make_symbol(std::string_view(text, length));
}
}  // namespace symbol_literals

}  // namespace kestrove::app::model
