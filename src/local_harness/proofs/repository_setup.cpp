/*
 * Builds the setup receipt of a repository from what the preflight observed, and turns it into
 * JSON. The Node.js requirement and the verification scripts are read again from the worktree,
 * while versions, environment names and dependency state are taken from the observation as given.
 * The receipt therefore relies on the preflight having refused mismatches and missing values
 * beforehand. Its commands are put together as text and are not run here.
 */
#include "local_harness/proofs/repository_setup.hpp"

#include <array>

#include "local_harness/proofs/proof_bootstrap.hpp"

namespace local_harness {

namespace fs = std::filesystem;

namespace {

json::Value to_json(const ObservedRepositorySetupCommandV1& c) {
  json::Value out = json::Value::object();
  out.append("command", json::Value(c.command));
  out.append("available", json::Value(c.available));
  return out;
}

// npm and bun get an explicit "run", as "bun test" would start bun's own test runner instead of
// the script. An unknown manager gets no prefix, and the bare script names are then listed.
std::optional<std::string> runner_prefix(const std::optional<RepositoryPackageManager>& manager) {
  if (!manager) return std::nullopt;
  if (manager->name == "npm") return "npm run";
  if (manager->name == "bun") return "bun run";
  if (manager->name == "pnpm") return "pnpm";
  if (manager->name == "yarn") return "yarn";
  return std::nullopt;
}

}  // namespace

json::Value to_json(const ObservedRepositorySetupRequirementsV1& r) {
  json::Value runtime = json::Value::object();
  runtime.append("kind", json::Value("node"));
  runtime.append("declaredRange", json::Value(r.runtime.declared_range));
  runtime.append("observedVersion", json::Value(r.runtime.observed_version));
  runtime.append("available", json::Value(r.runtime.available));

  json::Value manager = json::Value::object();
  manager.append("name", json::Value(r.package_manager.name));
  manager.append("declaredVersion", json::Value(r.package_manager.declared_version));
  manager.append("observedVersion", json::Value(r.package_manager.observed_version));
  // This key is left out when the source is unknown, while the other keys of the object are
  // written each time.
  if (r.package_manager.observed_from) manager.append("observedFrom", json::Value(*r.package_manager.observed_from));
  manager.append("available", json::Value(r.package_manager.available));

  json::Value env = json::Value::array();
  for (const auto& e : r.required_non_secret_env) {
    json::Value item = json::Value::object();
    item.append("name", json::Value(e.name));
    item.append("available", json::Value(e.available));
    env.push(std::move(item));
  }
  json::Value commands = json::Value::array();
  for (const auto& c : r.verification_commands) commands.push(to_json(c));
  json::Value missing = json::Value::array();
  for (const auto& m : r.missing) missing.push(json::Value(m));

  json::Value out = json::Value::object();
  out.append("version", json::Value(static_cast<uint64_t>(r.version)));
  out.append("runtime", std::move(runtime));
  out.append("packageManager", std::move(manager));
  // The key is written even without a bootstrap command, with an empty JSON value in its place.
  out.append("bootstrap", r.bootstrap ? to_json(*r.bootstrap) : json::Value());
  out.append("requiredNonSecretEnv", std::move(env));
  out.append("verificationCommands", std::move(commands));
  out.append("missing", std::move(missing));
  return out;
}

PreflightResult<std::vector<std::string>> repository_verification_commands(
    const fs::path& worktree, const std::optional<std::string>& prefix) {
  auto package = read_package_json(worktree);
  if (!package) return std::unexpected(std::move(package.error()));
  std::vector<std::string> out;
  // A worktree without a usable package.json, or without a scripts object, has no commands; that
  // is not a failure.
  if (!*package || !(*package)->is_object()) return out;
  const json::Value* scripts = (*package)->find("scripts");
  if (!scripts || !scripts->is_object()) return out;
  // This list sets both the choice and the order, whatever the order in package.json. Scripts
  // "test", "build" and "lint" with the prefix "npm run" give "npm run lint" and "npm run test".
  static constexpr std::array<std::string_view, 6> names = {"lint", "typecheck", "type-check",
                                                            "check-types", "test", "check"};
  for (std::string_view name : names) {
    const json::Value* script = scripts->find(name);
    if (!script || !script->is_string()) continue;
    out.push_back(prefix ? *prefix + " " + std::string(name) : std::string(name));
  }
  return out;
}

// Writes the install as one line: environment assignments, then the manager, then its arguments.
// An environment of A=1 and the argument "install" give "A=1 pnpm install" for pnpm.
PreflightResult<std::string> package_manager_bootstrap_command(std::string_view manager,
                                                               const std::optional<std::string>& observed) {
  auto install = managed_dependency_install_args(manager, observed);
  if (!install) return std::unexpected(std::move(install.error()));
  std::string out;
  auto add = [&](std::string_view item) {
    if (!out.empty()) out += ' ';
    out += item;
  };
  for (const auto& [key, value] : install->env) add(key + "=" + value);
  // The angle brackets are literal text, so the npm line describes the command; a shell would read
  // them as redirections.
  if (manager == "npm") add("npm_config_git=<trusted-git>");
  add(manager);
  for (const auto& arg : install->args) add(arg);
  return out;
}

PreflightResult<ObservedRepositorySetupRequirementsV1> repository_setup_receipt(
    const RepositorySetupObservation& observed) {
  auto requirement = node_requirement(observed.worktree);
  if (!requirement) return std::unexpected(std::move(requirement.error()));
  std::optional<std::string> observed_manager_version;
  if (observed.observed_package_manager) {
    size_t at = observed.observed_package_manager->find('@');
    if (at != std::string::npos) observed_manager_version = observed.observed_package_manager->substr(at + 1);
  }
  auto commands = repository_verification_commands(observed.worktree, runner_prefix(observed.package_manager));
  if (!commands) return std::unexpected(std::move(commands.error()));

  ObservedRepositorySetupRequirementsV1 receipt;
  const auto& manager = observed.package_manager;
  // The same four names as in runner_prefix. A new manager has to be added in both places, or it
  // gets a prefix without a bootstrap command or the reverse.
  bool known = manager && (manager->name == "npm" || manager->name == "bun" || manager->name == "pnpm" ||
                           manager->name == "yarn");
  if (!observed.read_only_turn && known) {
    auto command = package_manager_bootstrap_command(manager->name, observed.observed_package_manager);
    if (!command) return std::unexpected(std::move(command.error()));
    // The command is recorded even when the install is still to come; it counts as available only
    // once the dependencies were verified as a link farm.
    receipt.bootstrap = ObservedRepositorySetupCommandV1{*command, observed.dependency_state == "verified_link_farm"};
  }
  receipt.runtime.declared_range = *requirement;
  receipt.runtime.observed_version = observed.observed_node_version;
  // The preflight fails when no install meets the declared range, so a requirement that got this
  // far has been met.
  if (*requirement) receipt.runtime.available = true;
  if (manager) {
    receipt.package_manager.name = manager->name;
    receipt.package_manager.declared_version = manager->version;
    receipt.package_manager.available = true;
  }
  receipt.package_manager.observed_version = observed_manager_version;
  receipt.package_manager.observed_from = observed.observed_from;
  // Marked available without a look at the values: the preflight has already refused when one was
  // missing or blank, and a caller must pass only names checked that way.
  for (const auto& name : observed.required_env) receipt.required_non_secret_env.push_back({name, true});
  // Available means that package.json declares the script, not that it was tried.
  for (auto& command : *commands) receipt.verification_commands.push_back({std::move(command), true});
  return receipt;
}

}  // namespace local_harness
