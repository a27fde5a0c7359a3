/*
 * Turns the records the harness folders share into JSON and back. A reader hands json::read_record
 * a static table that ties each key to a struct member, while a writer spells its keys out by
 * hand, so a key renamed on one side must be renamed on the other. Enum values pass through name
 * tables that serve both directions, and nested records and enums are written through their own
 * to_json. For the agent kinds, the table of kind rows is the one source of names, programs and
 * providers.
 */
#include "local_harness/records.hpp"

#include "core/panic.hpp"

namespace local_harness {

namespace {

// Both the reader and the writer of the mode use this table, so a name written is one that can be
// read back.
constexpr std::array<json::EnumName<LocalExecutionMode>, 2> kModeNames = {{
    {"artifact", LocalExecutionMode::Artifact},
    {"verify", LocalExecutionMode::Verify},
}};

// Derived from kHarnessKinds, so a kind's JSON name is spelled in one place only. The array is
// built at the first call and shared by reference afterwards.
const std::array<json::EnumName<LocalHarnessKind>, 6>& kind_names() {
  static const auto names = [] {
    std::array<json::EnumName<LocalHarnessKind>, 6> out{};
    // The loop runs to the size of kHarnessKinds but writes into an array of its own fixed size,
    // so a new kind needs both sizes raised together, along with the one in the header's
    // declaration.
    for (size_t i = 0; i < kHarnessKinds.size(); ++i) out[i] = {kHarnessKinds[i].json_name, kHarnessKinds[i].kind};
    return out;
  }();
  return names;
}

// An empty list becomes an empty array, so the key that holds it still carries an array.
json::Value strings(const std::vector<std::string>& list) {
  json::Value out = json::Value::array();
  for (const auto& s : list) out.push(s);
  return out;
}

}  // namespace

// The columns follow the member order of HarnessKindInfo, and all but the first are plain strings,
// so swapped columns would still compile. The JSON name and the program can differ: Cursor is
// "cursor" in JSON but is run as "cursor-agent". The provider can differ from both, as "anthropic"
// does for Claude.
const std::array<HarnessKindInfo, 6> kHarnessKinds = {{
    {LocalHarnessKind::Codex, "codex", "codex", "Codex", "codex_home", "codex"},
    {LocalHarnessKind::Claude, "claude", "claude", "Claude", "macos_keychain_single_account", "anthropic"},
    {LocalHarnessKind::OpenCode, "opencode", "opencode", "OpenCode", "provider_configuration", "opencode"},
    {LocalHarnessKind::Grok, "grok", "grok", "Grok", "grok_auth_path_single_account", "grok_build"},
    {LocalHarnessKind::Cursor, "cursor", "cursor-agent", "Cursor", "provider_cli_single_account", "cursor"},
    {LocalHarnessKind::Devin, "devin", "devin", "Devin", "provider_cli_single_account", "devin"},
}};

// Searches by the kind stored in the row, not by the enum's number, so the lookup does not depend
// on row order. The reference points into a static table and may be kept.
const HarnessKindInfo& harness_kind_info(LocalHarnessKind kind) {
  for (const auto& info : kHarnessKinds)
    if (info.kind == kind) return info;
  // Reached only by a value that has no row, such as an integer cast to the enum: 6 gives "unknown
  // harness kind 6". There is no row to return here, so the panic must not come back.
  core::panic("unknown harness kind " + std::to_string(static_cast<int>(kind)));
}

// The view refers to a string literal in the kind table, so it outlives the caller's use of it.
std::string_view harness_kind_name(LocalHarnessKind kind) { return harness_kind_info(kind).json_name; }

Result<LocalHarnessKind> read(const json::Value& v, json::Tag<LocalHarnessKind>) {
  return json::read_enum<LocalHarnessKind>(v, kind_names());
}

json::Value to_json(LocalHarnessKind kind) { return json::Value(harness_kind_name(kind)); }

std::string_view execution_mode_name(LocalExecutionMode mode) { return json::enum_name<LocalExecutionMode>(mode, kModeNames); }

Result<LocalExecutionMode> read(const json::Value& v, json::Tag<LocalExecutionMode>) {
  return json::read_enum<LocalExecutionMode>(v, kModeNames);
}

json::Value to_json(LocalExecutionMode mode) { return json::Value(execution_mode_name(mode)); }

Result<LocalExecutionBindingV1> read(const json::Value& v, json::Tag<LocalExecutionBindingV1>) {
  using B = LocalExecutionBindingV1;
  // The table is built once, at the first call. It is also the only place that tells read_record
  // the order of the fields, which matters when the binding arrives as an array of five values
  // instead of an object.
  static const std::array<json::Field<B>, 5> fields = {
      json::field("version", &B::version, json::required),
      json::field("attempt_id", &B::attempt_id, json::required),
      json::field("plan_revision_id", &B::plan_revision_id, json::required),
      json::field("output_contract_digest", &B::output_contract_digest, json::required),
      json::field("custody_fence", &B::custody_fence, json::required),
  };
  return json::read_record<B>(v, "LocalExecutionBindingV1", fields);
}

json::Value to_json(const LocalExecutionBindingV1& b) {
  return json::obj({{"version", b.version},
                    {"attempt_id", b.attempt_id},
                    {"plan_revision_id", b.plan_revision_id},
                    {"output_contract_digest", b.output_contract_digest},
                    {"custody_fence", b.custody_fence}});
}

Result<SealedProviderAccount> read(const json::Value& v, json::Tag<SealedProviderAccount>) {
  using A = SealedProviderAccount;
  // Only the subscription label may be missing; the other keys must be there.
  static const std::array<json::Field<A>, 6> fields = {
      json::field("version", &A::version, json::required),
      json::field("provider", &A::provider, json::required),
      json::field("profile_id", &A::profile_id, json::required),
      json::field("subscription_label", &A::subscription_label, json::optional),
      json::field("source", &A::source, json::required),
      json::field("policy", &A::policy, json::required),
  };
  // Refusing unknown keys means that a misspelled "subscription_label" fails the read, where
  // otherwise the label would silently count as absent.
  return json::read_record<A>(v, "SealedProviderAccount", fields, {.deny_unknown_fields = true});
}

Result<LocalMcpEndpoint> read(const json::Value& v, json::Tag<LocalMcpEndpoint>) {
  using E = LocalMcpEndpoint;
  static const std::array<json::Field<E>, 2> fields = {
      json::field("id", &E::id, json::required),
      json::field("url", &E::url, json::required),
  };
  return json::read_record<E>(v, "LocalMcpEndpoint", fields);
}

Result<FinalizeWorktreeOutput> read(const json::Value& v, json::Tag<FinalizeWorktreeOutput>) {
  using F = FinalizeWorktreeOutput;
  // The writer below emits all of these keys, which lets each be required. A key added here as
  // required would make records stored without it unreadable.
  static const std::array<json::Field<F>, 7> fields = {
      json::field("task_id", &F::task_id, json::required),
      json::field("execution_mode", &F::execution_mode, json::required),
      json::field("base_sha", &F::base_sha, json::required),
      json::field("head_sha", &F::head_sha, json::required),
      json::field("branch", &F::branch, json::required),
      json::field("changed_paths", &F::changed_paths, json::required),
      json::field("pushed", &F::pushed, json::required),
  };
  return json::read_record<F>(v, "FinalizeWorktreeOutput", fields);
}

// The mode is written by its name and not its number, so reordering the enum does not change
// stored records.
json::Value to_json(const FinalizeWorktreeOutput& f) {
  return json::obj({{"task_id", f.task_id},
                    {"execution_mode", to_json(f.execution_mode)},
                    {"base_sha", f.base_sha},
                    {"head_sha", f.head_sha},
                    {"branch", f.branch},
                    {"changed_paths", strings(f.changed_paths)},
                    {"pushed", f.pushed}});
}

Result<DurableCheckpointProof> read(const json::Value& v, json::Tag<DurableCheckpointProof>) {
  using D = DurableCheckpointProof;
  static const std::array<json::Field<D>, 3> fields = {
      json::field("checkpoint_id", &D::checkpoint_id, json::required),
      json::field("snapshot_commit_sha", &D::snapshot_commit_sha, json::required),
      json::field("workspace_state_digest", &D::workspace_state_digest, json::required),
  };
  return json::read_record<D>(v, "DurableCheckpointProof", fields);
}

json::Value to_json(const DurableCheckpointProof& d) {
  return json::obj({{"checkpoint_id", d.checkpoint_id},
                    {"snapshot_commit_sha", d.snapshot_commit_sha},
                    {"workspace_state_digest", d.workspace_state_digest}});
}

json::Value to_json(const HarnessProbeModel& m) {
  return json::obj({{"id", m.id}, {"label", m.label}, {"tiers", strings(m.tiers)}, {"available", m.available}});
}

// Each key is listed whether or not its optional member holds a value, unlike the account email of
// a probe result.
json::Value to_json(const HarnessAccountProfile& p) {
  return json::obj({{"version", p.version},
                    {"state", p.state},
                    {"provider", p.provider},
                    {"profile_id", p.profile_id},
                    {"display_label", p.display_label},
                    {"subscription_label", p.subscription_label},
                    {"source", p.source},
                    {"reason", p.reason}});
}

json::Value to_json(const HarnessProbeResult& r) {
  json::Value out = json::obj({{"kind", to_json(r.kind)},
                               {"installed", r.installed},
                               {"absolute_path", r.absolute_path},
                               {"version", r.version},
                               {"auth", r.auth},
                               {"auth_detail", r.auth_detail},
                               {"account_profile", to_json(r.account_profile)}});
  // Set apart from the list above because this key must not appear at all when there is no email.
  if (r.account_email) out.set("account_email", *r.account_email);
  json::Value models = json::Value::array();
  for (const auto& m : r.models) models.push(to_json(m));
  out.set("ready", r.ready);
  out.set("account_profile_id", r.account_profile_id);
  out.set("account_key", r.account_key);
  out.set("account_label", r.account_label);
  out.set("account_isolation", r.account_isolation);
  // The finished array is moved in, so `models` must not be used after this line.
  out.set("models", std::move(models));
  out.set("execution_context_id", r.execution_context_id);
  return out;
}

}  // namespace local_harness
