// Windows that show every component in each of its states, and every kind of attention line: what the
// screenshots record and a developer looks at. They own the values their components are bound to.
#pragma once

#include <QWidget>
#include <memory>
#include <string>

#include "model/app_model.h"
#include "ui/window.h"

namespace kestrove::app::ui {

std::unique_ptr<Window> make_component_gallery();
// The attention lines of all sixteen kinds of item (a share issue in each of its symbols) and the
// notifications-off note over `model`, which must outlive the window.
std::unique_ptr<Window> make_attention_gallery(const model::AppModel& model);
// Every name of the symbol table beside the icon drawn for it.
std::unique_ptr<Window> make_symbol_sheet();
// The sample items the attention gallery shows, in the order of the item kinds.
std::vector<model::AttentionItem> sample_attention_items();

}  // namespace kestrove::app::ui
