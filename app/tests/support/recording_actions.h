// A stand-in for the coordinator and the two controllers that records every call as one line of text ("accept_invite f1"), for the tests
// of the panel, the overview and its cards.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/app_actions.h"
#include "model/app_model.h"

namespace kestrove::app::model::testing {

// Lets one object serve as three action interfaces at once, so their calls land in a single list
// in the order they arrived. An override carries nothing out: it joins the method's name and the
// arguments that identify its target into a string and hands that to `note`, which appends it to
// `calls`. The exception is `share_job_split_phase`, which answers from `split_phase` and leaves
// no line. The list is never emptied here and has no lock, so a test that checks in stages clears
// it itself and makes its calls from one thread.
class RecordingActions : public AppActions, public SyncActions, public ShareActions {
 public:
  std::vector<std::string> calls;
  // Empty until a test sets it; the same answer goes to whatever job id is asked about.
  std::optional<ShareSplitPhase> split_phase;  // what share_job_split_phase answers

  void turn_on_notifications() override { note("turn_on_notifications"); }
  void hide_notifications_off_note() override { note("hide_notifications_off_note"); }
  void open_kestrove_folder() override { note("open_kestrove_folder"); }
  void open_web_access() override { note("open_web_access"); }
  void open_website() override { note("open_website"); }
  void reveal_other_copies() override { note("reveal_other_copies"); }
  void quit() override { note("quit"); }
  void switch_on_file_manager_link() override { note("switch_on_file_manager_link"); }
  void reveal(const std::string& item_id) override { note("reveal " + item_id); }
  // With op "o1", item "f1", name "a.txt" and lost content the line reads "stop_sending o1 f1
  // a.txt lost"; otherwise it ends after the name.
  void stop_sending(const StopChoice& c) override {
    note("stop_sending " + c.op_id + " " + c.item_id + " " + c.name + (c.content_lost ? " lost" : ""));
  }
  void bring_main_window_forward() override { note("bring_main_window_forward"); }
  void accept_invite(const PendingInvite& invite) override { note("accept_invite " + invite.folder_id); }
  void postpone_invite(const std::string& folder_id) override { note("postpone_invite " + folder_id); }
  // The notice is written as its enumerator's number, so reordering that enum changes the text
  // tests must expect.
  void dismiss_notice(ExtensionNotice notice) override {
    note("dismiss_notice " + std::to_string(static_cast<int>(notice)));
  }
  void release_unit(const std::string& id) override { note("release_unit " + id); }
  void retry_mount(const std::string& id) override { note("retry_mount " + id); }
  void restore_share(const std::string& id) override { note("restore_share " + id); }
  void reload(const std::string& id) override { note("reload " + id); }
  void show_changed_key(const std::string& id) override { note("show_changed_key " + id); }
  void trust_changed_key(const std::string& id, const std::string& fingerprint) override {
    note("trust_changed_key " + id + " " + fingerprint);
  }
  void forget_changed_key(const std::string& id) override { note("forget_changed_key " + id); }
  void repair_unit(const std::string& id) override { note("repair_unit " + id); }
  void restore_from_trash(const TrashedEntry& entry) override { note("restore_from_trash " + entry.item_id); }
  void request_round() override { note("request_round"); }
  void open_share(const std::string& folder_id, const std::string& name) override {
    note("open_share " + folder_id + " " + name);
  }
  void open_share_for_item(const std::string& item_id) override { note("open_share_for_item " + item_id); }
  void retry_split(const SplitWatch& watch) override { note("retry_split " + watch.unit_id); }
  void dismiss_split(const std::string& unit_id) override { note("dismiss_split " + unit_id); }
  void confirm_share_key(const std::string& job_id, const std::string& email, const std::string& fp) override {
    note("confirm_share_key " + job_id + " " + email + " " + fp);
  }
  // A missing address is written as "-", so a call for job "j1" without one gives "retry_share_job
  // j1 -".
  void retry_share_job(const std::string& job_id, const std::optional<std::string>& email) override {
    note("retry_share_job " + job_id + " " + email.value_or("-"));
  }
  void dismiss_share_job(const std::string& job_id, const std::optional<std::string>& email) override {
    note("dismiss_share_job " + job_id + " " + email.value_or("-"));
  }
  std::optional<ShareSplitPhase> share_job_split_phase(const std::string&) override { return split_phase; }

 private:
  void note(std::string call) { calls.push_back(std::move(call)); }
};

}  // namespace kestrove::app::model::testing
