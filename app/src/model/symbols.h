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
    SymbolEntry{"arrow.clockwise", "view-refresh-symbolic"},
    SymbolEntry{"arrow.clockwise.circle", "view-refresh-symbolic"},
    SymbolEntry{"arrow.down.circle", "folder-download-symbolic"},
    SymbolEntry{"arrow.down.circle.fill", "folder-download-symbolic"},
    SymbolEntry{"arrow.triangle.2.circlepath", "emblem-synchronizing-symbolic"},
    SymbolEntry{"arrow.up.forward.app", "go-jump-symbolic"},
    SymbolEntry{"arrow.uturn.backward", "edit-undo-symbolic"},
    SymbolEntry{"bell", "preferences-system-notifications-symbolic"},
    SymbolEntry{"bell.slash", "notifications-disabled-symbolic"},
    SymbolEntry{"checkmark", "object-select-symbolic"},
    SymbolEntry{"checkmark.circle", "emblem-ok-symbolic"},
    SymbolEntry{"checkmark.circle.fill", "emblem-ok-symbolic"},
    SymbolEntry{"checkmark.seal", "emblem-ok-symbolic"},
    SymbolEntry{"checkmark.square.fill", "checkbox-checked-symbolic"},
    SymbolEntry{"chevron.down", "pan-down-symbolic"},
    SymbolEntry{"chevron.right", "pan-end-symbolic"},
    SymbolEntry{"cloud", "weather-overcast-symbolic"},
    SymbolEntry{"cloud.fill", "weather-overcast-symbolic"},
    SymbolEntry{"desktopcomputer", "video-display-symbolic"},
    SymbolEntry{"doc", "text-x-generic-symbolic"},
    SymbolEntry{"doc.fill", "text-x-generic-symbolic"},
    SymbolEntry{"doc.on.doc", "edit-copy-symbolic"},
    SymbolEntry{"doc.text", "text-x-generic-symbolic"},
    SymbolEntry{"envelope", "mail-unread-symbolic"},
    SymbolEntry{"envelope.open", "mail-read-symbolic"},
    SymbolEntry{"exclamationmark.circle", "dialog-error-symbolic"},
    SymbolEntry{"exclamationmark.circle.fill", "dialog-error-symbolic"},
    SymbolEntry{"exclamationmark.icloud", "weather-severe-alert-symbolic"},
    SymbolEntry{"exclamationmark.shield", "security-low-symbolic"},
    SymbolEntry{"exclamationmark.shield.fill", "security-low-symbolic"},
    SymbolEntry{"exclamationmark.triangle", "dialog-warning-symbolic"},
    SymbolEntry{"externaldrive.fill.badge.exclamationmark", "drive-harddisk-symbolic"},
    SymbolEntry{"eye", "view-reveal-symbolic"},
    SymbolEntry{"folder", "folder-symbolic"},
    SymbolEntry{"folder.badge.person.crop", "folder-publicshare-symbolic"},
    SymbolEntry{"folder.fill", "folder-symbolic"},
    SymbolEntry{"gearshape", "emblem-system-symbolic"},
    SymbolEntry{"globe", "network-workgroup-symbolic"},
    SymbolEntry{"globe.europe.africa", "network-workgroup-symbolic"},
    SymbolEntry{"heart.circle", "emblem-favorite-symbolic"},
    SymbolEntry{"hourglass", "preferences-system-time-symbolic"},
    SymbolEntry{"info.circle", "help-about-symbolic"},
    SymbolEntry{"key", "dialog-password-symbolic"},
    SymbolEntry{"key.horizontal", "dialog-password-symbolic"},
    SymbolEntry{"laptopcomputer", "computer-symbolic"},
    SymbolEntry{"link", "insert-link-symbolic"},
    SymbolEntry{"link.badge.plus", "insert-link-symbolic"},
    SymbolEntry{"lock", "changes-prevent-symbolic"},
    SymbolEntry{"lock.fill", "changes-prevent-symbolic"},
    SymbolEntry{"macwindow", "web-browser-symbolic"},
    SymbolEntry{"magnifyingglass", "system-search-symbolic"},
    SymbolEntry{"person.2", "system-users-symbolic"},
    SymbolEntry{"person.badge.plus", "contact-new-symbolic"},
    SymbolEntry{"person.circle", "avatar-default-symbolic"},
    SymbolEntry{"person.crop.circle", "avatar-default-symbolic"},
    SymbolEntry{"person.crop.circle.badge.questionmark", "dialog-question-symbolic"},
    SymbolEntry{"power", "system-shutdown-symbolic"},
    SymbolEntry{"printer", "document-print-symbolic"},
    SymbolEntry{"puzzlepiece.extension", "application-x-addon-symbolic"},
    SymbolEntry{"rectangle.portrait.and.arrow.right", "system-log-out-symbolic"},
    SymbolEntry{"square", "checkbox-symbolic"},
    SymbolEntry{"square.on.square", "edit-copy-symbolic"},
    SymbolEntry{"text.badge.checkmark", "emblem-documents-symbolic"},
    SymbolEntry{"trash.slash", "user-trash-symbolic"},
    SymbolEntry{"wifi.slash", "network-offline-symbolic"},
    SymbolEntry{"wrench.and.screwdriver", "preferences-other-symbolic"},
    SymbolEntry{"xmark", "window-close-symbolic"},
    SymbolEntry{"xmark.circle", "window-close-symbolic"},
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
