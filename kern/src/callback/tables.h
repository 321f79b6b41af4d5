// The application's callback objects as the core holds them: one HandleMap per interface (odd handles), the
// conversions of a callback object to and from a handle, the core-side implementations (even handles), and the
// slots of the two callback tables.
//
// Lowering an application object puts it in its map under a new odd handle (the same object twice gives two
// handles); lowering a core-side implementation passes a clone of its handle. Lifting an even handle wraps it;
// lifting an odd one takes it out of the map (missing: UnexpectedStaleHandle).
//
// The slots are extern "C" and catch everything. free with a missing handle writes one line to standard output
// and returns; clone with a missing handle stops the process; a method slot with a missing handle answers code 2
// without calling anything. A method slot looks its object up under the map's lock, and calls it without.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "buffer/codec.h"
#include "handles/handle_map.h"
#include "kestrove/kern/callback/callbacks.h"
#include "kestrove_ffi.h"

namespace kestrove::kern::callback {

handles::HandleMap<std::shared_ptr<ChangeListener>>& change_listeners();
handles::HandleMap<std::shared_ptr<FetchProgress>>& fetch_progresses();

// Requires: listener is not null.
std::uint64_t lower_change_listener(const std::shared_ptr<ChangeListener>& listener);
buffer::Read<std::shared_ptr<ChangeListener>> lift_change_listener(std::uint64_t handle);
std::uint64_t lower_fetch_progress(const std::shared_ptr<FetchProgress>& progress);
buffer::Read<std::shared_ptr<FetchProgress>> lift_fetch_progress(std::uint64_t handle);

// An optional FetchProgress inside an argument buffer: a tag byte, then the handle as by lower.
void write_optional_fetch_progress(buffer::Writer& writer, const std::shared_ptr<FetchProgress>& progress);

// A ChangeListener implemented in the core (an even handle): its methods call the core.
class ChangeListenerImpl final : public ChangeListener {
 public:
  explicit ChangeListenerImpl(std::uint64_t handle) : handle_(handle) {}
  ~ChangeListenerImpl() override;
  ChangeListenerImpl(const ChangeListenerImpl&) = delete;
  ChangeListenerImpl& operator=(const ChangeListenerImpl&) = delete;

  std::uint64_t clone_handle() const;
  std::expected<void, error::Error> changed(std::optional<std::string> folder_id) override;
  std::expected<void, error::Error> status_changed() override;

 private:
  const std::uint64_t handle_;
};

// A FetchProgress implemented in the core (an even handle).
class FetchProgressImpl final : public FetchProgress {
 public:
  explicit FetchProgressImpl(std::uint64_t handle) : handle_(handle) {}
  ~FetchProgressImpl() override;
  FetchProgressImpl(const FetchProgressImpl&) = delete;
  FetchProgressImpl& operator=(const FetchProgressImpl&) = delete;

  std::uint64_t clone_handle() const;
  void progressed(std::uint64_t done, std::uint64_t total) override;

 private:
  const std::uint64_t handle_;
};

}  // namespace kestrove::kern::callback

// The table slots.
extern "C" {
void kestrove_kern_change_listener_free(std::uint64_t handle) noexcept;
std::uint64_t kestrove_kern_change_listener_clone(std::uint64_t handle) noexcept;
void kestrove_kern_change_listener_changed(std::uint64_t handle, CoreBuffer folder_id, void* return_slot,
                                           CoreCallStatus* status) noexcept;
void kestrove_kern_change_listener_status_changed(std::uint64_t handle, void* return_slot, CoreCallStatus* status) noexcept;
void kestrove_kern_fetch_progress_free(std::uint64_t handle) noexcept;
std::uint64_t kestrove_kern_fetch_progress_clone(std::uint64_t handle) noexcept;
void kestrove_kern_fetch_progress_progressed(std::uint64_t handle, std::uint64_t done, std::uint64_t total,
                                             void* return_slot, CoreCallStatus* status) noexcept;
}
