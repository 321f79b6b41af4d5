// The attention line (one attention item as a tinted box with its symbol, title and detail) and the
// notifications-off note, shared by the panel and the main window's cards. They draw the plans of
// model/attention_line.h and keep no state of their own. Main thread only.
#pragma once

#include <QWidget>

#include "model/app_model.h"
#include "model/attention_line.h"

namespace kestrove::app::ui {

class WrappingText;

class AttentionLine : public QWidget {
 public:
  explicit AttentionLine(const model::AttentionItem& item, QWidget* parent = nullptr);
  const model::AttentionLinePlan& plan() const { return plan_; }
  WrappingText& detail() const { return *detail_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  model::AttentionLinePlan plan_;
  WrappingText* detail_;
};

class NotificationsOffNote : public QWidget {
 public:
  // The model must outlive the note; its buttons reach the model's actions while those exist.
  explicit NotificationsOffNote(const model::AppModel& model, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace kestrove::app::ui
