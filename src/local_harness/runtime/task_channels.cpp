/*
 * Signals stops and hands out the proof admission by pairing state under a mutex with eventfds
 * that a poll can sleep on. Both channels count their live senders, and a count of zero is what
 * closes them, so copying, moving and destroying senders must keep that count exact. A proof batch
 * calls acquire_until with its cancel receiver, sleeps on the cell's eventfd and its own waiter's
 * eventfd together, then rechecks the state under the locks. Destroying the guard runs release,
 * which passes the admission to the oldest waiter.
 */
#include "local_harness/runtime/task_channels.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/panic.hpp"

namespace local_harness {

// --- Control channel ---------------------------------------------------------

namespace detail {

// A failed eventfd is tolerated here and stays -1: messages still arrive through the deque and the
// condition variable.
ControlQueue::ControlQueue() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ControlQueue::~ControlQueue() {
  if (wake_fd >= 0) ::close(wake_fd);
}

}  // namespace detail

ChildControlSender::ChildControlSender(std::shared_ptr<detail::ControlQueue> q) : q_(std::move(q)) {
  std::lock_guard lock(q_->mutex);
  ++q_->senders;
}

ChildControlSender::ChildControlSender(const ChildControlSender& other) : q_(other.q_) {
  // Copying a moved-from sender gives another empty one, which is not counted.
  if (!q_) return;
  std::lock_guard lock(q_->mutex);
  ++q_->senders;
}

ChildControlSender& ChildControlSender::operator=(const ChildControlSender& other) {
  if (this == &other) return *this;
  // The copy raises the new channel's count before the move drops the old one. When both senders
  // share a channel, the count goes 2, 3, 2 and never touches zero, so no false close is seen.
  ChildControlSender copy(other);
  return *this = std::move(copy);
}

ChildControlSender& ChildControlSender::operator=(ChildControlSender&& other) noexcept {
  if (this != &other) {
    release();
    q_ = std::move(other.q_);
  }
  return *this;
}

ChildControlSender::~ChildControlSender() { release(); }

void ChildControlSender::release() {
  if (!q_) return;
  {
    // The count changes under the mutex so that a receiver cannot test its predicate and fall
    // asleep between the decrement and the notify.
    std::lock_guard lock(q_->mutex);
    --q_->senders;
  }
  q_->ready.notify_all();
  q_.reset();
}

bool ChildControlSender::send(ChildControl message) const {
  if (!q_) return false;
  {
    std::lock_guard lock(q_->mutex);
    if (!q_->receiver_alive) return false;
    // The push and the eventfd write share one hold of the mutex, as the pop and the read do in
    // recv_for; otherwise a receiver could drain the descriptor for a message it has not taken.
    q_->messages.push_back(message);
    if (q_->wake_fd >= 0) {
      uint64_t one = 1;
      (void)!::write(q_->wake_fd, &one, sizeof one);
    }
  }
  q_->ready.notify_one();
  return true;
}

ChildControlReceiver::~ChildControlReceiver() {
  if (!q_) return;
  // The lock ends with this body, before the member q_ lets go of the queue, so the mutex is not
  // destroyed while held.
  std::lock_guard lock(q_->mutex);
  q_->receiver_alive = false;
  q_->messages.clear();
}

RecvOutcome ChildControlReceiver::try_recv() { return recv_for(std::chrono::milliseconds(0)); }

RecvOutcome ChildControlReceiver::recv_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(q_->mutex);
  q_->ready.wait_for(lock, limit, [&] { return !q_->messages.empty() || q_->senders == 0; });
  // Waiting messages come before the close: after two sends and the last sender's end, the calls
  // answer Message, Message, Closed.
  if (!q_->messages.empty()) {
    q_->messages.pop_front();
    // One read resets the whole eventfd counter, so it must wait for the last message. After three
    // sends the counter is 3, and reading it at the first pop would hide the other two from a
    // poll.
    if (q_->messages.empty() && q_->wake_fd >= 0) {
      uint64_t count = 0;
      (void)!::read(q_->wake_fd, &count, sizeof count);  // not readable again until the next message
    }
    return RecvOutcome::Message;
  }
  return q_->senders == 0 ? RecvOutcome::Closed : RecvOutcome::Empty;
}

std::pair<ChildControlSender, ChildControlReceiver> child_control_channel() {
  auto q = std::make_shared<detail::ControlQueue>();
  // The sender's constructor brings the count to 1; a channel with no sender yet would read as
  // closed.
  return {ChildControlSender(q), ChildControlReceiver(q)};
}

// --- Proof cancellation ------------------------------------------------------

namespace detail {

WatchCell::WatchCell() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // acquire_until relies on this descriptor to notice a stop: wait_readable skips a negative one,
  // and a queued waiter would then sleep on until its admission or its deadline.
  if (wake_fd < 0) core::panic("eventfd for the proof cancellation channel: " + core::last_os_error());
}

WatchCell::~WatchCell() { ::close(wake_fd); }

void WatchCell::wake() {
  uint64_t one = 1;
  (void)!::write(wake_fd, &one, sizeof one);
}

}  // namespace detail

ProofCancelSender::ProofCancelSender(std::shared_ptr<detail::WatchCell> cell) : cell_(std::move(cell)) {
  std::lock_guard lock(cell_->mutex);
  ++cell_->senders;
}

ProofCancelSender::ProofCancelSender(const ProofCancelSender& other) : cell_(other.cell_) {
  if (!cell_) return;
  std::lock_guard lock(cell_->mutex);
  ++cell_->senders;
}

ProofCancelSender& ProofCancelSender::operator=(const ProofCancelSender& other) {
  if (this == &other) return *this;
  ProofCancelSender copy(other);
  return *this = std::move(copy);
}

ProofCancelSender& ProofCancelSender::operator=(ProofCancelSender&& other) noexcept {
  if (this != &other) {
    release();
    cell_ = std::move(other.cell_);
  }
  return *this;
}

ProofCancelSender::~ProofCancelSender() { release(); }

void ProofCancelSender::release() {
  if (!cell_) return;
  bool closed;
  {
    std::lock_guard lock(cell_->mutex);
    // Taken under the mutex, so just one of several senders ending together sees zero and signals
    // the close.
    closed = --cell_->senders == 0;
    if (closed) ++cell_->version;
  }
  if (closed) {
    cell_->wake();
    cell_->changed.notify_all();
  }
  // The reference is dropped last: it keeps the cell and its descriptor alive through the wake and
  // the notify, even when the receiver is already gone.
  cell_.reset();
}

void ProofCancelSender::send(bool value) const {
  if (!cell_) return;
  {
    std::lock_guard lock(cell_->mutex);
    cell_->value = value;
    ++cell_->version;
  }
  // A false must not make the descriptor readable, since pollers take that as a stop.
  if (value) cell_->wake();
  cell_->changed.notify_all();
}

bool ProofCancelReceiver::current() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->value;
}

bool ProofCancelReceiver::stopped_or_closed() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->value || cell_->senders == 0;
}

bool ProofCancelReceiver::wait_for_cancel(std::chrono::milliseconds limit) const {
  std::unique_lock lock(cell_->mutex);
  cell_->changed.wait_for(lock, limit, [&] { return cell_->value; });
  return cell_->value;
}

std::pair<ProofCancelSender, ProofCancelReceiver> proof_cancel_channel() {
  auto cell = std::make_shared<detail::WatchCell>();
  return {ProofCancelSender(cell), ProofCancelReceiver(cell)};
}

// --- Standard input ------------------------------------------------------------

StdinWriter::StdinWriter(core::UniqueFd fd) : fd_(std::move(fd)) {
  // On a blocking descriptor a single write to a full pipe could sleep past the limit given to
  // write_all.
  if (fd_) core::set_nonblocking(fd_.get());
}

Status StdinWriter::write_all(std::string_view bytes, std::chrono::milliseconds limit) {
  return core::write_all_within(fd_.get(), bytes, limit);
}

// --- Proof admission ---------------------------------------------------------

namespace {

// Sleeps until one of the descriptors is readable or the deadline passes
// (no deadline: until one is readable). Interrupted sleeps go on.
void wait_readable(std::initializer_list<int> fds, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<pollfd> polled;
  for (int fd : fds)
    if (fd >= 0) polled.push_back(pollfd{fd, POLLIN, 0});
  while (true) {
    int timeout = -1;
    if (deadline) {
      // Rounded up, so that 0.4 ms left sleeps 1 ms instead of polling with 0 over and over until
      // the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
    }
    int n = ::poll(polled.data(), polled.size(), timeout);
    // A full 60 s slice that runs out is not the deadline: with 90 s left, the first poll sleeps
    // 60 s and the next about 30 s.
    if (n > 0 || (n == 0 && timeout != 60'000)) return;
    if (n < 0 && errno != EINTR) return;
  }
}

}  // namespace

ProofAdmission::Acquired ProofAdmission::acquire_until(const ProofCancelReceiver& cancel,
                                                       std::chrono::steady_clock::time_point deadline) {
  if (cancel.stopped_or_closed()) return {Outcome::Cancelled, std::nullopt};
  auto me = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    // Queued waiters imply held_, because release keeps it set while it hands over. A newcomer
    // therefore cannot slip in ahead of them.
    if (!held_ && queue_.empty()) {
      held_ = true;
      // The temporary guard is moved from and loses its owner, so its destructor does not call
      // release, which would lock mutex_ again.
      return {Outcome::Admitted, Guard(this)};
    }
    // Made before the waiter is queued, so release finds a descriptor to write to.
    me->ready = core::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!me->ready) core::panic("eventfd for proof admission: " + core::last_os_error());
    queue_.push_back(me);
  }
  while (true) {
    wait_readable({cancel.wake_fd(), me->ready.get()}, deadline);
    // In a fixed order: a stop, then the admission, then the deadline.
    bool cancelled = cancel.stopped_or_closed();
    std::unique_lock lock(mutex_);
    // A grant beats a passed deadline but not a stop.
    if (cancelled || (!me->granted && std::chrono::steady_clock::now() >= deadline)) {
      if (me->granted) {
        // release locks mutex_ itself, and the mutex is not recursive.
        lock.unlock();
        release();  // handed over at the same moment: pass it on
      } else {
        // Removed under the same lock that showed no grant, so release cannot hand the admission
        // to a caller that has left.
        std::erase(queue_, me);
      }
      return {cancelled ? Outcome::Cancelled : Outcome::TimedOut, std::nullopt};
    }
    if (me->granted) return {Outcome::Admitted, Guard(this)};
  }
}

ProofAdmission::Guard ProofAdmission::acquire() {
  auto me = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (!held_ && queue_.empty()) {
      held_ = true;
      return Guard(this);
    }
    me->ready = core::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!me->ready) core::panic("eventfd for proof admission: " + core::last_os_error());
    queue_.push_back(me);
  }
  while (true) {
    wait_readable({me->ready.get()}, std::nullopt);
    std::lock_guard lock(mutex_);
    // Only the flag counts; a return from the poll without a grant goes back to sleep.
    if (me->granted) return Guard(this);
  }
}

size_t ProofAdmission::waiting() {
  std::lock_guard lock(mutex_);
  // The holder is not counted: one running batch with two behind it gives 2.
  return queue_.size();
}

std::optional<ProofAdmission::Guard> ProofAdmission::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_ || !queue_.empty()) return std::nullopt;
  held_ = true;
  return Guard(this);
}

void ProofAdmission::release() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  std::shared_ptr<Waiter> next = std::move(queue_.front());
  queue_.pop_front();
  // held_ stays true across the handover, so the admission never looks free between two holders.
  next->granted = true;
  uint64_t one = 1;
  (void)!::write(next->ready.get(), &one, sizeof one);
}

}  // namespace local_harness
