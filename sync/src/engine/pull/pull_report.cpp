/*
 * Wraps a unit's status in a pull report, copying out the tamper record when that blocks it.
 */
#include "engine/pull/pull_report.h"

#include <utility>
#include <variant>

namespace kestrove::sync::engine {

PullReport report_for(const core::Id16& unit, model::FolderStatus status) {
  PullReport report;
  report.folder_id = unit;
  if (const auto* blocked = std::get_if<model::FolderStatus::Blocked>(&status.value)) {
    if (const auto* tamper = std::get_if<model::Tamper>(&blocked->reason.value)) report.tamper = *tamper;
  }
  // Moved last, since blocked and tamper point into status.
  report.status = std::move(status);
  return report;
}

}  // namespace kestrove::sync::engine
