// The recovery-code show and check views, over any model that presents a new recovery code (the account
// window's controller, the settings window's credentials model). The show view lays the groups out numbered
// on a card, offers printing and copying, and lets the user go on once "Ik heb hem opgeschreven" is ticked;
// the check view asks for the groups at the challenge's positions. Each keeps only its own view state (the
// tick, the typed answers), which starts afresh each time its step is entered: the holder of the view keeps it,
// so redrawing the view for a new hint or message keeps what the user did. Main thread only.
#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "model/recovery_code_presenting.h"

class QAbstractButton;

namespace kestrove::app::ui {

class RecoveryShowView : public QWidget {
 public:
  // `written_down` is the tick of "Ik heb hem opgeschreven"; it outlives the view.
  RecoveryShowView(model::RecoveryCodePresenting& account, bool& written_down, QWidget* parent = nullptr);

 private:
  model::RecoveryCodePresenting& account_;
  bool& written_down_;
};

class RecoveryCheckView : public QWidget {
 public:
  // `answers` holds the typed answers; it outlives the view.
  RecoveryCheckView(model::RecoveryCodePresenting& account, std::vector<std::string>& answers,
                    QWidget* parent = nullptr);

  // The label of the field for `position` (from 0) of a code of `groups` groups: "Groepje 3 van 8"; the count
  // is at least 8.
  static std::string field_label(std::size_t position, std::size_t groups);

 private:
  void refresh_button();

  model::RecoveryCodePresenting& account_;
  std::vector<std::string>& answers_;
  QAbstractButton* check_ = nullptr;
};

}  // namespace kestrove::app::ui
