// RecoveryCodeOutput: the clipboard copy and the printing of a recovery code, shared by every page that shows
// one. A copy puts the code (its groups joined by "-") on the clipboard marked as a secret for clipboard
// managers ("x-kde-passwordManagerHint" = "secret"; managers that ignore the mark may still keep it), and clears
// it after 60 s on the main loop's continuous clock, but only while the clipboard still holds our copy (its change
// count is unchanged). `cleared` is called after the minute either way; a newer copy cancels the older one's
// timer, whose `cleared` then never runs. Printing hands the groups to the Printer (ui/recovery_print.h: the
// system's print dialog with the print sheet).
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/appshared/credentials/recovery_challenge.h"
#include "kestrove/core/secret.h"
#include "kestrove/platform/loop/main_loop.h"
#include "model/texts.h"

namespace kestrove::app::account {

inline constexpr std::chrono::milliseconds kClipboardLife = std::chrono::seconds(60);

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the contents with `text` as plain text, marked as a secret for clipboard managers.
  virtual void put_secret(std::string_view text) = 0;
  // Counts every change of the contents, by this program or another.
  virtual std::uint64_t change_count() const = 0;
  virtual void clear() = 0;
};

class Printer {
 public:
  virtual ~Printer() = default;
  // Shows the print dialog for the sheet of these groups; returns when the user printed or cancelled.
  virtual void print(std::span<const core::SecretBuffer> groups) = 0;
};

class RecoveryCodeOutput {
 public:
  // Requires: all three outlive the output.
  RecoveryCodeOutput(platform::loop::MainLoop& loop, Clipboard& clipboard, Printer& printer)
      : loop_(loop), clipboard_(clipboard), printer_(printer) {}
  ~RecoveryCodeOutput();
  RecoveryCodeOutput(const RecoveryCodeOutput&) = delete;
  RecoveryCodeOutput& operator=(const RecoveryCodeOutput&) = delete;

  // False, with nothing changed, when the joined code is empty.
  bool copy(std::span<const core::SecretBuffer> groups, std::function<void()> cleared);
  void print(std::span<const core::SecretBuffer> groups) { printer_.print(groups); }
  // A clearing is pending.
  bool clearing() const { return clear_ != 0; }

 private:
  platform::loop::MainLoop& loop_;
  Clipboard& clipboard_;
  Printer& printer_;
  platform::loop::TimerId clear_ = 0;
};

// The groups joined by "-", in a wiping buffer.
core::SecretBuffer joined(std::span<const core::SecretBuffer> groups);

// The printed page: its title, its sentence and the groups in rows of two, each numbered from 1.
struct PrintSheet {
  static constexpr double kWidth = 480;
  static constexpr double kHeight = 420;
  static constexpr double kMargin = 30;
  static constexpr double kGap = 18;
  static constexpr double kRowGap = 14;
  static constexpr std::string_view kTitle = model::texts::kPrintTitle;
  static constexpr std::string_view kText =
      "Met deze code kom je weer bij je bestanden als je je wachtwoord vergeet. Bewaar dit papier op een veilige "
      "plek.";
  static constexpr std::string_view kJobTitle = model::texts::kPrintTitle;
  struct Cell {
    std::string number;
    std::string_view group;  // a view of the caller's group
  };
  // Rows of two cells (the last may hold one), filled row by row.
  static std::vector<std::vector<Cell>> rows(std::span<const core::SecretBuffer> groups);
};

}  // namespace kestrove::app::account
