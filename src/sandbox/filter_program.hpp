#pragma once
// What the launcher's system call filters share: the one table they know,
// where a call's argument lies in what the kernel hands a filter, and a
// program whose jumps name their targets rather than count instructions.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>

#include <cstdint>
#include <vector>

#include "core/panic.hpp"

namespace sandbox {

#if defined(__x86_64__)
inline constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
inline constexpr uint32_t kNativeArch = 0;  // no filter for this target: nothing is confined
#endif

// The low 32 bits of argument `index`.
constexpr uint32_t arg_low_word(int index) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * index +
                               (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4));
}

// A filter program built in order, with labels for the jumps' targets
// (which lie ahead, as in every such program).
class FilterProgram {
 public:
  using Label = size_t;
  // The next instruction.
  static constexpr Label kNext = ~size_t{0};

  Label label() {
    places_.push_back(kNext);
    return places_.size() - 1;
  }
  // `label` is the next instruction.
  void place(Label label) { places_[label] = code_.size(); }

  void load(uint32_t offset) { add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset), kNext, kNext); }
  void load_arg(int index) { load(arg_low_word(index)); }
  void give(uint32_t action) { add(BPF_STMT(BPF_RET | BPF_K, action), kNext, kNext); }
  // `test`: BPF_JEQ, BPF_JGT, BPF_JGE or BPF_JSET, against `value`.
  void jump(uint32_t test, uint32_t value, Label if_true, Label if_false = kNext) {
    add(BPF_JUMP(BPF_JMP | test | BPF_K, value, 0, 0), if_true, if_false);
  }

  std::vector<sock_filter> finish() const {
    std::vector<sock_filter> out = code_;
    for (size_t at = 0; at < out.size(); ++at) {
      if (BPF_CLASS(out[at].code) != BPF_JMP) continue;
      out[at].jt = skip(at, targets_[at].first);
      out[at].jf = skip(at, targets_[at].second);
    }
    return out;
  }

 private:
  void add(sock_filter instruction, Label if_true, Label if_false) {
    code_.push_back(instruction);
    targets_.emplace_back(if_true, if_false);
  }
  uint8_t skip(size_t at, Label target) const {
    if (target == kNext) return 0;
    const size_t to = places_.at(target);
    if (to == kNext || to <= at || to - at - 1 > 255) core::panic("filter program: a jump that cannot be made");
    return static_cast<uint8_t>(to - at - 1);
  }

  std::vector<sock_filter> code_;
  std::vector<std::pair<Label, Label>> targets_;
  std::vector<size_t> places_;
};

}  // namespace sandbox
