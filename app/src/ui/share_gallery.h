// The share window's states the screenshots show (names starting with "share-"): a folder with its members and a
// running share job, a changed check code waiting for the user, the link card opened on its form with a link just
// made, a single file's link screen, an item that cannot be shared, and loading. Each is the real window over a
// controller fed by a sample core in memory; the share-job queue stays unbound, so the stored sample jobs keep
// their states.
#pragma once

#include <QWidget>
#include <memory>
#include <string>
#include <vector>

namespace kestrove::app::ui {

std::vector<std::string> share_gallery_states();
// None for an unknown name.
std::unique_ptr<QWidget> make_share_gallery(const std::string& state);

}  // namespace kestrove::app::ui
