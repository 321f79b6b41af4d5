// The frame every window of the app is built in: the style set on its root, the style's background behind its
// content, a title, and a column of content with the given margins. Main thread only.
#pragma once

#include <QVBoxLayout>
#include <QWidget>
#include <string>

#include "model/style.h"

namespace kestrove::app::ui {

class Window : public QWidget {
 public:
  Window(std::string title, const model::Style& style, int margin = 20, QWidget* parent = nullptr);
  QVBoxLayout& content() const { return *content_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* content_;
};

}  // namespace kestrove::app::ui
