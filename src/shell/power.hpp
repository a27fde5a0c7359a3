#pragma once
// The keep-awake lock held while local-custody execution leases are active:
// the first active lease takes it, the last one to end gives it back. None
// is held and no lease is active at start-up; nothing is persisted.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/guarded.hpp"
#include "core/result.hpp"

namespace power {

// Answer codes in the platform's numbering: 0 is success.
inline constexpr int kReturnSuccess = 0;
inline constexpr int kReturnError = -536870212;        // the call failed
inline constexpr int kReturnUnsupported = -536870201;  // nothing here can keep the machine awake

// The platform's keep-awake lock, one per identifier.
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  // Takes a new lock; on success `id` names it (never 0). A failure for a
  // reason of this system (no bus, no login manager, no answer) sets `why`
  // to the error the command answers, naming it.
  virtual int create(uint32_t& id, std::string& why) = 0;
  // Gives the lock back; the identifier is forgotten whatever the answer.
  virtual int release(uint32_t id) = 0;
};

// The login manager's idle inhibitor on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS when set, read at each creation). Identifiers
// count from 1. `close_fd` closes a held inhibitor descriptor.
std::unique_ptr<KeepAwake> logind_keep_awake(std::function<int(int)> close_fd = {});

struct PowerCustodyInner {
  std::optional<uint32_t> assertion_id;  // present exactly when active_leases is not empty
  std::set<std::string> active_leases;
};

class LocalCustodyPowerState {
 public:
  LocalCustodyPowerState();  // the login manager's inhibitor
  explicit LocalCustodyPowerState(std::unique_ptr<KeepAwake> platform);
  // Releases a held lock the same way ending the last lease does.
  ~LocalCustodyPowerState();
  LocalCustodyPowerState(const LocalCustodyPowerState&) = delete;
  LocalCustodyPowerState& operator=(const LocalCustodyPowerState&) = delete;

  core::Guarded<PowerCustodyInner> inner;
  KeepAwake& platform() { return *platform_; }

 private:
  std::unique_ptr<KeepAwake> platform_;
};

// Marks `lease_id` active or ended, taking or giving back the lock as the set
// of active leases fills or empties. Idempotent both ways.
Status set_local_custody_power_assertion(LocalCustodyPowerState& state, const std::string& lease_id, bool active);

}  // namespace power
