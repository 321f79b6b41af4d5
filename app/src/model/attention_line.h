// The attention line: one attention item as a compact tinted box with its symbol, title and detail, shared by the
// panel and the cards of the main window. And the notifications-off note with its two buttons.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "model/app_model.h"
#include "model/component_looks.h"
#include "model/status_records.h"
#include "model/style.h"
#include "model/symbols.h"

namespace kestrove::app::model {

// The symbol that stands for each kind of attention item. Every item has one.
Symbol symbol_of(const AttentionItem& item);

struct AttentionLinePlan {
  Symbol symbol;
  Color symbol_color;  // accent for an invitation, warning for every other item
  Color box_color;     // accent_soft for an invitation, warning_soft otherwise
  std::string title;   // never cut
  std::string detail;  // at most detail_lines lines
  std::size_t detail_lines = 2;
};
AttentionLinePlan plan_attention_line(const Style& style, const AttentionItem& item);

struct ButtonPlan {
  std::string title;
  std::optional<Symbol> symbol;
  ButtonKind kind = ButtonKind::Primary;
  bool disabled = false;
  bool large = false;
};

struct NotificationsOffNotePlan {
  Symbol symbol;
  std::string title;
  std::string detail;
  ButtonPlan turn_on;
  ButtonPlan hide;
};
NotificationsOffNotePlan plan_notifications_off_note();

// The note's buttons. Each acts only while the model's actions (the coordinator) still exist; otherwise nothing.
void turn_on_notifications(const AppModel& model);
void hide_notifications_off_note(const AppModel& model);

}  // namespace kestrove::app::model
