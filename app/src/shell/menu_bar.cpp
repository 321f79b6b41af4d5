/*
 * Derives the tray icon's dot and spoken label afresh from the app model, keeping no state of its
 * own.
 */
#include "shell/menu_bar.h"

#include <variant>

namespace kestrove::app::shell {

bool menu_bar_attention(const model::AppModel& model) {
  namespace status = model::sync_status;
  const auto& now = model.status().value;
  // Any of these three states suffices alone; urgent_attention is consulted only when none holds.
  if (std::holds_alternative<status::Blocked>(now) || std::holds_alternative<status::Problem>(now) ||
      std::holds_alternative<status::QuotaFull>(now)) {
    return true;
  }
  return !urgent_attention(model).empty();
}

std::string menu_bar_label(const model::AppModel& model) {
  if (model.phase() == model::AppModel::Phase::Ready) return panel_headline(model);
  return "Kestrove";
}

}  // namespace kestrove::app::shell
