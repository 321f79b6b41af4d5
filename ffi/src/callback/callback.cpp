/*
 * Turns callback handles into interface objects and carries calls on the application's objects
 * through its registered function tables. A handle decoded here becomes either a proxy or the
 * core's own object. Each proxy method loads the current table, passes a fresh status to the table
 * function, and turns the code and error buffer left there into a std::expected. Listener failures
 * come back as CoreError, progress failures as text. The table cells are the only state the
 * proxies share, and a table must be registered before a proxy method can get through to the
 * application.
 */
#include "callback/callback.h"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>

#include "buffer/buffer.h"
#include "kestrove/core/utf8.h"
#include "values/core_error_codec.h"
#include "values/top_level.h"

namespace kestrove::ffi::callback {
namespace {

using coreapi::CoreError;

// The registration cells: see the header.
std::atomic<const ChangeListenerVtable*> g_change_listener{nullptr};
std::atomic<const FetchProgressVtable*> g_fetch_progress{nullptr};

constexpr std::string_view kCallbackKind = "callback";

// Starts at code 0 with an empty buffer, so a callback that leaves the status untouched counts as
// a success.
CoreCallStatus fresh_status() { return CoreCallStatus{0, CoreBuffer{0, 0, nullptr}}; }

// Gives back an error buffer the application left in a status, whatever it holds.
void release_error_buffer(CoreCallStatus& status) {
  // The release runs in this object's destructor, after the status has been reset below, so the
  // caller is not left with a pointer to released memory.
  const buffer::Owned released(status.error_buf);
  status.error_buf = CoreBuffer{0, 0, nullptr};
}

// The outcome of `changed` or `statusChanged` from the status the application left.
std::expected<void, CoreError> listener_outcome(CoreCallStatus& status) {
  if (status.code == 0) {
    release_error_buffer(status);
    return {};
  }
  if (status.code == 1) {
    // The exchange empties the status as the buffer goes to the decoder, so it is handed on only
    // once. Bytes that don't decode as a CoreError fall through to the generic internal error.
    auto error = values::decode<CoreError>(std::exchange(status.error_buf, CoreBuffer{0, 0, nullptr}));
    if (error) return std::unexpected(std::move(*error));
    return std::unexpected(CoreError::internal(std::string(kCallbackKind)));
  }
  // Any other code carries a message meant for diagnostics on the other side; it is not passed on.
  release_error_buffer(status);
  return std::unexpected(CoreError::internal(std::string(kCallbackKind)));
}

// Copying is deleted because the destructor frees the handle: a copy would free it a second time.
class ForeignChangeListener final : public ChangeListener {
 public:
  explicit ForeignChangeListener(std::uint64_t handle) : handle_(handle) {}
  ForeignChangeListener(const ForeignChangeListener&) = delete;
  ForeignChangeListener& operator=(const ForeignChangeListener&) = delete;
  ~ForeignChangeListener() override {
    // The table is loaded directly and not through registered(), which throws; with no table the
    // free is skipped.
    if (const auto* table = change_listener_table(); table != nullptr) table->free(handle_);
  }

  std::expected<void, CoreError> changed(std::optional<std::string> folder_id) override {
    // Looked up before the argument is encoded, so the throw for a missing table leaves no
    // argument buffer behind.
    const auto* table = registered();
    auto status = fresh_status();
    std::uint8_t unused_return = 0;
    // The argument buffer is the application's once passed; it frees it.
    table->changed(handle_, values::encode(folder_id), &unused_return, &status);
    return listener_outcome(status);
  }

  std::expected<void, CoreError> status_changed() override {
    const auto* table = registered();
    auto status = fresh_status();
    std::uint8_t unused_return = 0;
    table->status_changed(handle_, &unused_return, &status);
    return listener_outcome(status);
  }

 private:
  static const ChangeListenerVtable* registered() {
    const auto* table = change_listener_table();
    if (table == nullptr) throw std::logic_error("no ChangeListener callback table is registered");
    return table;
  }

  std::uint64_t handle_;
};

class ForeignFetchProgress final : public FetchProgress {
 public:
  explicit ForeignFetchProgress(std::uint64_t handle) : handle_(handle) {}
  ForeignFetchProgress(const ForeignFetchProgress&) = delete;
  ForeignFetchProgress& operator=(const ForeignFetchProgress&) = delete;
  ~ForeignFetchProgress() override {
    if (const auto* table = fetch_progress_table(); table != nullptr) table->free(handle_);
  }

  // A missing table is an ordinary error result here, where the listener proxy throws.
  std::expected<void, std::string> progressed(std::uint64_t done, std::uint64_t total) override {
    const auto* table = fetch_progress_table();
    if (table == nullptr) return std::unexpected(std::string("no FetchProgress callback table is registered"));
    auto status = fresh_status();
    std::uint8_t unused_return = 0;
    table->progressed(handle_, done, total, &unused_return, &status);
    if (status.code == 0) {
      release_error_buffer(status);
      return {};
    }
    if (status.code == 1) {
      // The payload of code 1 is dropped undecoded; the caller gets a fixed text.
      release_error_buffer(status);
      return std::unexpected(std::string("Callback interface method returned unexpected error"));
    }
    std::string text = "Callback interface failure: ";
    // The bytes are read only if the buffer passes the record check; otherwise the text stays the
    // bare prefix. With code 2 and the bytes "disk" it becomes "Callback interface failure: disk".
    if (buffer::is_valid(status.error_buf) && status.error_buf.len > 0) {
      text += core::utf8::decode_lossy(
          std::string_view(reinterpret_cast<const char*>(status.error_buf.data), status.error_buf.len));
    }
    // Must follow the decoding above, since releasing overwrites the bytes.
    release_error_buffer(status);
    return std::unexpected(std::move(text));
  }

 private:
  std::uint64_t handle_;
};

template <class Interface, class Object, class Foreign>
std::shared_ptr<Interface> decode(std::uint64_t handle, std::string_view site) {
  // The low bit decides: 7 gives a proxy holding 7, while 8 is adopted as a core object.
  if (handle % 2 == 1) return std::make_shared<Foreign>(handle);
  // A core object: take a further reference to it, then give back the one the handle stood for.
  auto block = handles::Ref<Object>::adopt(handle, site);
  return *block;
}

}  // namespace

// Acquire pairs with the release store at registration, so a thread that sees the pointer also
// sees the table contents written before it.
const ChangeListenerVtable* change_listener_table() { return g_change_listener.load(std::memory_order_acquire); }
const FetchProgressVtable* fetch_progress_table() { return g_fetch_progress.load(std::memory_order_acquire); }

std::shared_ptr<ChangeListener> change_listener_of(std::uint64_t handle, std::string_view site) {
  return decode<ChangeListener, ChangeListenerObject, ForeignChangeListener>(handle, site);
}

std::shared_ptr<FetchProgress> fetch_progress_of(std::uint64_t handle, std::string_view site) {
  return decode<FetchProgress, FetchProgressObject, ForeignFetchProgress>(handle, site);
}

}  // namespace kestrove::ffi::callback

// Only the pointer is stored, so the table must outlive every call and every proxy that may still
// use it. Storing null puts the cell back to unregistered.
extern "C" void kestrove_ffi_fn_init_callback_vtable_changelistener(const ChangeListenerVtable* vtable) noexcept {
  kestrove::ffi::callback::g_change_listener.store(vtable, std::memory_order_release);
}

extern "C" void kestrove_ffi_fn_init_callback_vtable_fetchprogress(const FetchProgressVtable* vtable) noexcept {
  kestrove::ffi::callback::g_fetch_progress.store(vtable, std::memory_order_release);
}
