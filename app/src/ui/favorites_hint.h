// FavoritesHintView: where the synced folder shows once the account is ready — optionally the sentence that says
// so, and a picture of our own of a file manager's sidebar with the Kestrove folder among its places (drawn here,
// in the style's colours; at most 600 points wide, rounded with the style's corner and outlined in its border
// colour). The picture's accessible name is the sentence. Main thread only.
#pragma once

#include <QImage>
#include <QWidget>
#include <string_view>

namespace kestrove::app::ui {

class FavoritesHintView : public QWidget {
 public:
  explicit FavoritesHintView(bool show_sentence, QWidget* parent = nullptr);
  static std::string_view sentence();
};

// The picture, at its natural size of 600 × 236 pixels.
QImage favorites_picture();

}  // namespace kestrove::app::ui
