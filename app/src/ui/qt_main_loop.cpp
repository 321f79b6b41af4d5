#include "ui/qt_main_loop.h"

#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <vector>

namespace kestrove::app::ui {

namespace {
// The longest the Qt timer waits before it looks at the continuous clock again.
constexpr std::int64_t kLookAgainNs = 1'000'000'000;
}  // namespace

QtMainLoop::QtMainLoop(QObject& context, const platform::clock::Clock& clock)
    : context_(context), clock_(clock), alive_(std::make_shared<bool>(true)), tick_(new QTimer()) {
  tick_->setSingleShot(true);
  tick_->setTimerType(Qt::PreciseTimer);
  tick_->moveToThread(context_.thread());
  QObject::connect(tick_, &QTimer::timeout, &context_, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.lock()) run_due();
  });
}

QtMainLoop::~QtMainLoop() {
  *alive_ = false;
  alive_.reset();
  tick_->stop();
  delete tick_;
}

void QtMainLoop::post(platform::loop::Job job) {
  // Qt copies the functor it queues; the job is move-only, so it travels in a shared holder.
  auto holder = std::make_shared<platform::loop::Job>(std::move(job));
  QMetaObject::invokeMethod(
      &context_,
      [holder, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock() && *holder) (*holder)();
      },
      Qt::QueuedConnection);
}

platform::loop::TimerId QtMainLoop::post_after(std::chrono::milliseconds delay, platform::loop::Job job) {
  platform::loop::TimerId id = 0;
  {
    std::scoped_lock lock(mutex_);
    id = next_id_++;
    const auto due = clock_.continuous_now().count() +
                     std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(delay, {})).count();
    timers_.emplace(std::pair(due, id), std::move(job));
    due_of_.emplace(id, due);
  }
  post([this] { arm(); });
  return id;
}

void QtMainLoop::cancel_timer(platform::loop::TimerId id) {
  platform::loop::Job dropped;  // released outside the lock: a job's captures may post again
  std::scoped_lock lock(mutex_);
  const auto found = due_of_.find(id);
  if (found == due_of_.end()) return;
  const auto timer = timers_.find(std::pair(found->second, id));
  if (timer != timers_.end()) {
    dropped = std::move(timer->second);
    timers_.erase(timer);
  }
  due_of_.erase(found);
}

bool QtMainLoop::on_loop_thread() const { return QThread::currentThread() == context_.thread(); }

void QtMainLoop::run_due() {
  for (;;) {
    platform::loop::Job job;
    {
      std::scoped_lock lock(mutex_);
      if (timers_.empty() || timers_.begin()->first.first > clock_.continuous_now().count()) break;
      auto first = timers_.begin();
      job = std::move(first->second);
      due_of_.erase(first->first.second);
      timers_.erase(first);
    }
    job();  // never under the lock: a job may set or cancel timers
  }
  arm();
}

void QtMainLoop::arm() {
  std::int64_t wait_ns = 0;
  {
    std::scoped_lock lock(mutex_);
    if (timers_.empty()) {
      tick_->stop();
      return;
    }
    wait_ns = std::clamp<std::int64_t>(timers_.begin()->first.first - clock_.continuous_now().count(), 0,
                                       kLookAgainNs);
  }
  // Round up, so that the timer never fires a little before the job is due and spins.
  tick_->start(static_cast<int>((wait_ns + 999'999) / 1'000'000));
}

}  // namespace kestrove::app::ui
