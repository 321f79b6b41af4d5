// The views of the share window, each drawn from its plan (sharing/share_plans.h) with every button one call of the
// share controller: the people card, the folder's link card and the link form, a share job's row, the
// key-confirmation block, and the caption note under the cards. They keep no state of their own beyond the few
// fields a view owns (typed text, a chosen option, an open section), which live in the ShareWindow's ViewState so
// that a redraw after a controller change keeps them. Main thread only.
#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "account/recovery_output.h"
#include "sharing/share_controller.h"
#include "sharing/share_plans.h"
#include "ui/components.h"

namespace kestrove::app::ui {

// A plain button that is only its text (or a row of a symbol and a text), in one colour.
class TextButton : public QAbstractButton {
 public:
  TextButton(std::string title, model::FontSpec font, model::Color color, std::function<void()> action,
             QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string title_;
  model::FontSpec font_;
  model::Color color_;
};

// The view-local fields of the share window's cards, kept across redraws and started afresh whenever the window
// opens or the folder screen is entered again.
struct ShareViewState {
  sharing::PeopleInput people;
  bool link_card_open = false;
  sharing::LinkInput link;
  // The key blocks' ticks, by job, address and the code they show: a newer code shows an unticked block.
  std::map<std::string, bool> acknowledged;
};

// What the views call back for: a change of view-local state that needs a redraw.
using Redraw = std::function<void()>;

// The question whether to share anyway with an address whose check code changed.
class ShareConfirmKeyBlock : public QWidget {
 public:
  ShareConfirmKeyBlock(std::string name, std::string email, std::string fingerprint, bool compact,
                       model::Binding<bool> acknowledged, std::function<void()> confirm,
                       std::function<void()> decline, QWidget* parent = nullptr);
  StyledButton& confirm_button() const { return *confirm_; }

 private:
  model::Binding<bool> acknowledged_;
  StyledButton* confirm_ = nullptr;
};

class ShareJobRow : public QWidget {
 public:
  ShareJobRow(sharing::ShareController& share, const sharing::ShareJob& job,
              const appshared::sharing::ShareRecipient& recipient, ShareViewState& state, QWidget* parent = nullptr);
};

class PeopleCard : public QWidget {
 public:
  PeopleCard(sharing::ShareController& share, const sharing::FolderTarget& target, ShareViewState& state,
             Redraw redraw, QWidget* parent = nullptr);
};

class LinkForm : public QWidget {
 public:
  LinkForm(sharing::ShareController& share, account::Clipboard& clipboard, std::string folder_id,
           std::optional<std::string> node_id, bool owner, ShareViewState& state, Redraw redraw,
           QWidget* parent = nullptr);
};

class FolderLinkCard : public QWidget {
 public:
  FolderLinkCard(sharing::ShareController& share, account::Clipboard& clipboard, const sharing::FolderTarget& target,
                 ShareViewState& state, Redraw redraw, QWidget* parent = nullptr);
};

// The caption note: an information symbol beside a wrapped text.
class FairNote : public QWidget {
 public:
  explicit FairNote(std::string text, QWidget* parent = nullptr);
};

// Object names the tests find the parts by.
namespace share_names {
inline constexpr const char* kAddresses = "share-addresses";
inline constexpr const char* kShareButton = "share-submit";
inline constexpr const char* kLinkCardHeader = "share-link-card";
inline constexpr const char* kLinkPassword = "share-link-password";
// A member's check code under "Extra zekerheid".
inline constexpr const char* kMemberCode = "share-member-code";
inline constexpr const char* kCreateLink = "share-link-create";
inline constexpr const char* kExpiry = "share-link-expiry";
inline constexpr const char* kCopyLink = "share-link-copy";
inline constexpr const char* kRevokeLink = "share-link-revoke";
inline constexpr const char* kClose = "share-close";
}  // namespace share_names

}  // namespace kestrove::app::ui
