#include "local_harness/runtime/task_channels.hpp"

namespace local_harness {

// --- Control channel ---------------------------------------------------------

ChildControlSender::ChildControlSender(std::shared_ptr<detail::ControlQueue> q) : q_(std::move(q)) {
  std::lock_guard lock(q_->mutex);
  ++q_->senders;
}

ChildControlSender::ChildControlSender(const ChildControlSender& other) : q_(other.q_) {
  if (!q_) return;
  std::lock_guard lock(q_->mutex);
  ++q_->senders;
}

ChildControlSender& ChildControlSender::operator=(const ChildControlSender& other) {
  if (this == &other) return *this;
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
    q_->messages.push_back(message);
  }
  q_->ready.notify_one();
  return true;
}

ChildControlReceiver::~ChildControlReceiver() {
  if (!q_) return;
  std::lock_guard lock(q_->mutex);
  q_->receiver_alive = false;
  q_->messages.clear();
}

RecvOutcome ChildControlReceiver::try_recv() { return recv_for(std::chrono::milliseconds(0)); }

RecvOutcome ChildControlReceiver::recv_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(q_->mutex);
  q_->ready.wait_for(lock, limit, [&] { return !q_->messages.empty() || q_->senders == 0; });
  if (!q_->messages.empty()) {
    q_->messages.pop_front();
    return RecvOutcome::Message;
  }
  return q_->senders == 0 ? RecvOutcome::Closed : RecvOutcome::Empty;
}

std::pair<ChildControlSender, ChildControlReceiver> child_control_channel() {
  auto q = std::make_shared<detail::ControlQueue>();
  return {ChildControlSender(q), ChildControlReceiver(q)};
}

// --- Proof cancellation ------------------------------------------------------

void ProofCancelSender::send(bool value) const {
  {
    std::lock_guard lock(cell_->mutex);
    cell_->value = value;
    ++cell_->version;
  }
  cell_->changed.notify_all();
}

bool ProofCancelReceiver::current() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->value;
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
  if (fd_) core::set_nonblocking(fd_.get());
}

Status StdinWriter::write_all(std::string_view bytes, std::chrono::milliseconds limit) {
  return core::write_all_within(fd_.get(), bytes, limit);
}

// --- Proof admission ---------------------------------------------------------

ProofAdmission::Guard ProofAdmission::acquire() {
  slot_.acquire();
  return Guard(this);
}

std::optional<ProofAdmission::Guard> ProofAdmission::try_acquire() {
  if (!slot_.try_acquire()) return std::nullopt;
  return Guard(this);
}

}  // namespace local_harness
