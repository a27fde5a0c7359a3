/*
 * Turns one invocation and a tool's argument document into the final argument list.
 * interpret_provider_spec_with resolves the host paths, runs the guards, binds the invocation's
 * data into a BoundContext, then walks the entry's nodes and checks the finished arguments. The
 * walk reads only that context and the current repeat item, so whatever a node or placeholder
 * needs must be bound beforehand. An error at any stage is returned in place of the list, so the
 * caller never receives a partial one. argv_placement examines the same nodes without expanding
 * them, to tell the guards where prompt and model can begin an argument.
 */
#include "launch/execution_spec/interpret.hpp"

#include <algorithm>
#include <array>

#include "core/json.hpp"
#include "core/text.hpp"

namespace execution_spec {

namespace {

// A turn counts as a lead turn when a server with exactly this id is in the bound list; the
// LeadTurnMcp and NoLeadTurnMcp conditions depend on it.
constexpr std::string_view kLeadTurnServerId = "tessivar_mission";

// Paths below the home folder that Codex must never read or write.
constexpr std::array<std::string_view, 24> kCodexDeniedHomeNames = {
    ".claude",     ".codex",          ".grok",          ".cursor",         ".ssh",              ".aws",
    ".gnupg",      ".docker",         ".kube",          ".railway",        ".supabase",         ".stripe",
    ".vercel",     ".config/anthropic", ".config/devin", ".config/gh",     ".config/gcloud",    ".local/share/devin",
    "auth.json",   "credentials.json", ".credentials.json", ".netrc",      ".git-credentials",  ".npmrc"};

// Used as it stands on the seat runner. One rule spells out that host's home folder, so it has to
// change together with the seat profile's home.
constexpr std::array<std::string_view, 11> kSeatGrokDenyRules = {
    "Read(**/.env*)",       "Read(**/credentials.json)", "Read(**/auth.json)", "Read(**/.claude/**)",
    "Read(**/.codex/**)",   "Read(**/.cursor/**)",       "Read(**/.grok/**)",  "Read(/home/seat/.grok/**)",
    "Bash(*curl *)",        "Bash(*wget *)",             "Bash(*git push*)"};

// Desktop only. Each pattern becomes four rules, one each for Read, Edit, Write and Grep.
constexpr std::array<std::string_view, 14> kGrokProtectedPatterns = {
    "**/.env",          "**/.env.*",        "**/credentials.json", "**/service-account.json",
    "**/*service_account*", "**/*private_key*", "**/id_rsa",       "**/id_ed25519",
    "**/secrets/**",    "**/*.pem",         "**/*.p12",            "**/*.pfx",
    "**/.tessivar-guards/**/grok-runtime/**", "**/.tessivar-guards/**/home/**"};

// Each trailing space (or its absence) is part of the prefix.
constexpr std::array<std::string_view, 14> kGrokDeniedCommandPrefixes = {
    "curl ", "wget ", "ssh ", "scp ", "sftp ", "ftp ", "nc ", "ncat ", "netcat ", "socat ", "open ", "git push",
    "gh api ", "gh gist "};

std::string json_string(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

bool has_lead_turn_server(const std::vector<McpServerRef>& servers) {
  return std::any_of(servers.begin(), servers.end(), [](const McpServerRef& s) { return s.id == kLeadTurnServerId; });
}

// The two host conditions dereference c.profile, so it must be set before a walk. The final return
// covers a value outside the enum: its nodes are left out.
bool condition_holds(OptionalWhen when, const BoundContext& c) {
  switch (when) {
    case OptionalWhen::HasModel: return c.hasModel;
    case OptionalWhen::HasEffort: return c.hasEffort;
    case OptionalWhen::HasOutputSchema: return c.hasOutputSchema;
    case OptionalWhen::Verify: return c.verify;
    case OptionalWhen::Artifact: return !c.verify;
    case OptionalWhen::HasMcpServers: return !c.mcpServers.empty();
    case OptionalWhen::SeatRunnerLinux: return !c.profile->desktop;
    case OptionalWhen::DesktopMacos: return c.profile->desktop;
    case OptionalWhen::LeadTurnMcp: return has_lead_turn_server(c.mcpServers);
    case OptionalWhen::NoLeadTurnMcp: return !has_lead_turn_server(c.mcpServers);
  }
  return false;
}

bool is_ascii_letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool is_ascii_digit(char ch) { return ch >= '0' && ch <= '9'; }

// The narrow alphabet lets templates contain literal braces: {item.urlJson} is a placeholder, but
// {"type"} is not, because a quote cannot start a name. Underscores, hyphens and spaces also make
// a brace pair literal text.
bool is_placeholder_name(std::string_view name) {
  if (name.empty() || !is_ascii_letter(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char ch) { return is_ascii_letter(ch) || is_ascii_digit(ch) || ch == '.'; });
}

// Item names are handled before the bound values, so a value called "item" could never be reached.
// An unknown name is an error, not empty text, which exposes a misspelt placeholder. The returned
// view points into the item or the context and is valid only while they live unchanged.
Result<std::string_view> resolve_name(std::string_view name, const BoundContext& c, const RepeatItem* item) {
  if (name == "item") {
    if (!item) return fail("interpolate {item} outside repeat");
    return std::string_view(item->item);
  }
  // Serves the fields that only MCP items fill in. Within a repeat over deny rules {item} works,
  // but {item.id} fails here because that field is unset.
  auto part = [&](const std::optional<std::string> RepeatItem::*member) -> Result<std::string_view> {
    if (!item || !(item->*member)) return fail("interpolate {" + std::string(name) + "} outside mcp repeat");
    return std::string_view(*(item->*member));
  };
  if (name == "item.id") return part(&RepeatItem::id);
  if (name == "item.url") return part(&RepeatItem::url);
  if (name == "item.urlJson") return part(&RepeatItem::urlJson);
  if (const std::string* v = c.value(name)) return std::string_view(*v);
  return fail("unknown interpolate key: {" + std::string(name) + "}");
}

// A single pass over the template; inserted values are not scanned again, so a prompt that
// contains "{cwd}" reaches the tool word for word. With model "m1", "--model={model}" gives
// "--model=m1".
Result<std::string> expand(std::string_view tmpl, const BoundContext& c, const RepeatItem* item) {
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size()) {
      size_t close = tmpl.find('}', i + 1);
      if (close != std::string_view::npos) {
        std::string_view name = tmpl.substr(i + 1, close - i - 1);
        if (is_placeholder_name(name)) {
          auto value = resolve_name(name, c, item);
          if (!value) return fail(value.error());
          out += *value;
          i = close + 1;
          continue;
        }
      }
    }
    // A brace that opens no valid name is copied alone and the scan moves on by one character, so
    // a placeholder right behind it is still found: with model "m1", "{{model}}" becomes "{m1}".
    out.push_back(tmpl[i]);
    ++i;
  }
  return out;
}

Status walk_nodes(const ArgNodes& nodes, const BoundContext& c, const RepeatItem* item, std::vector<std::string>& out);

// Const, Interpolate and ProfilePath nodes each add exactly one argument, even when the text of
// the first two is empty. A flag whose value may be absent therefore belongs inside an Optional
// node. The other kinds add whatever their children add, possibly nothing. After a failure, out
// still holds the arguments added before it.
Status walk_node(const ArgNode& node, const BoundContext& c, const RepeatItem* item, std::vector<std::string>& out) {
  if (auto* n = std::get_if<ArgNode::Const>(&node.node)) {
    out.push_back(n->value);
  } else if (auto* n = std::get_if<ArgNode::Interpolate>(&node.node)) {
    auto arg = expand(n->template_text, c, item);
    if (!arg) return fail(arg.error());
    out.push_back(std::move(*arg));
  } else if (auto* n = std::get_if<ArgNode::Optional>(&node.node)) {
    if (condition_holds(n->when, c)) return walk_nodes(n->nodes, c, item, out);
  } else if (auto* n = std::get_if<ArgNode::ModeSwitch>(&node.node)) {
    return walk_nodes(c.verify ? n->verify : n->artifact, c, item, out);
  } else if (auto* n = std::get_if<ArgNode::Repeat>(&node.node)) {
    // Each item stands in for the outer one (if any) while its nodes are walked.
    for (const RepeatItem& each : repeat_items(n->over, c)) TRY_STATUS(walk_nodes(n->nodes, c, &each, out));
  } else if (auto* n = std::get_if<ArgNode::ProfilePath>(&node.node)) {
    // An unbound key and an empty path are both errors, because an empty argument in place of a
    // path would reach the tool as if it were one.
    auto it = std::find_if(c.profilePaths.begin(), c.profilePaths.end(),
                           [&](const auto& p) { return p.first == n->key; });
    if (it == c.profilePaths.end() || it->second.empty())
      return fail("profile path " + std::string(profile_path_key_name(n->key)) + " is empty");
    out.push_back(it->second);
  }
  return {};
}

Status walk_nodes(const ArgNodes& nodes, const BoundContext& c, const RepeatItem* item, std::vector<std::string>& out) {
  for (const ArgNode& node : nodes) TRY_STATUS(walk_node(node, c, item, out));
  return {};
}

std::string trimmed_or_empty(std::optional<std::string_view> s) { return s ? std::string(text::trim(*s)) : std::string(); }

// Linux refuses to exec an argument vector with a longer argument, and an
// argument ends at its first NUL byte (the rest would be dropped without a
// word); say so clearly before any process is started.
Status check_arguments(const std::vector<std::string>& argv, HarnessKind harness) {
  // Argument numbers in the messages count from 0. The NUL test comes first, so an argument that
  // is both too long and holds a NUL is reported for the NUL. A length of exactly
  // kMaxArgumentBytes is accepted.
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i].find('\0') != std::string::npos)
      return fail("the " + std::string(provider_key(harness)) + " argument list holds a NUL byte in argument " +
                  std::to_string(i) + "; a process argument cannot carry one");
    if (argv[i].size() <= kMaxArgumentBytes) continue;
    return fail("the " + std::string(provider_key(harness)) + " argument list holds an argument of " +
                std::to_string(argv[i].size()) + " bytes (argument " + std::to_string(i) +
                "); Linux accepts at most " + std::to_string(kMaxArgumentBytes) + " bytes in one argument");
  }
  return {};
}

}  // namespace

// The first entry with the key wins. The pointer refers into values and must not be kept once that
// list changes.
const std::string* BoundContext::value(std::string_view key) const {
  for (const auto& [k, v] : values)
    if (k == key) return &v;
  return nullptr;
}

Result<std::string> expand_template(std::string_view tmpl, const BoundContext& context) {
  return expand(tmpl, context, context.item ? &*context.item : nullptr);
}

Status walk(const ArgNodes& nodes, const BoundContext& context, std::vector<std::string>& out) {
  return walk_nodes(nodes, context, context.item ? &*context.item : nullptr, out);
}

// Items own copies of their text. For an MCP server {item} and {item.id} both give the id, and
// {item.urlJson} gives the url already quoted. Anything other than McpServers is treated as the
// deny rules.
std::vector<RepeatItem> repeat_items(RepeatOver over, const BoundContext& context) {
  std::vector<RepeatItem> items;
  if (over == RepeatOver::McpServers) {
    for (const McpServerRef& s : context.mcpServers) items.push_back(RepeatItem{s.id, s.id, s.url, json_string(s.url)});
  } else {
    for (const std::string& rule : context.grokDenyRules) items.push_back(RepeatItem{rule, {}, {}, {}});
  }
  return items;
}

// Off the desktop the server map stays empty even if servers are bound, but the "mcpServers" key
// is still present. The list should arrive sorted by id, so that the caller's order of distinct
// servers does not alter the text.
std::string mcp_config_json(const std::vector<McpServerRef>& sortedServers, const HostProfile& profile) {
  json::Value servers = json::Value::object();
  if (profile.desktop) {
    // A repeated id keeps the first one's place and the last one's url.
    for (const McpServerRef& s : sortedServers) servers.set(s.id, json::obj({{"type", "http"}, {"url", s.url}}));
  }
  return json::obj({{"mcpServers", std::move(servers)}}).dump();
}

// Entries are joined with "=" and not ":", as in {"/x/codex"="deny","/home/u/.claude"="deny"}, so
// the result is not JSON. The map has 25 entries: the Codex home first, then the 24 names below
// the home folder.
std::string filesystem_deny_map(const ResolvedHostPaths& paths) {
  std::string out = "{";
  auto add = [&](const std::string& path) {
    // Before the first entry out holds just the opening brace, so its size is 1 and no comma is
    // written.
    if (out.size() > 1) out += ",";
    json::append_quoted(out, path);
    out += "=\"deny\"";
  };
  add(paths.codexHome);
  for (std::string_view name : kCodexDeniedHomeNames) add(paths.home + "/" + std::string(name));
  out += "}";
  return out;
}

std::vector<std::string> grok_deny_rules_for(const HostProfile& profile, const GrokIsolationOverlay* isolation) {
  if (!profile.desktop) return std::vector<std::string>(kSeatGrokDenyRules.begin(), kSeatGrokDenyRules.end());

  std::vector<std::string> protected_paths(kGrokProtectedPatterns.begin(), kGrokProtectedPatterns.end());
  if (isolation) {
    for (const std::string& p : isolation->deniedPaths) {
      protected_paths.push_back(p);
      protected_paths.push_back(p + "/**");
    }
  }
  // unique removes only neighbouring duplicates, so the sort has to come first. It also makes the
  // rules independent of the order of deniedPaths.
  std::sort(protected_paths.begin(), protected_paths.end());
  protected_paths.erase(std::unique(protected_paths.begin(), protected_paths.end()), protected_paths.end());

  std::vector<std::string> rules = {"WebFetch(*)", "WebSearch", "MCPTool(*)"};
  // Two rules per prefix: "curl " gives "Bash(curl *)" for a command that starts with it and
  // "Bash(*curl *)" for one that has it further in, for example after a pipe.
  for (std::string_view prefix : kGrokDeniedCommandPrefixes) {
    rules.push_back("Bash(" + std::string(prefix) + "*)");
    rules.push_back("Bash(*" + std::string(prefix) + "*)");
  }
  for (const std::string& p : protected_paths)
    for (std::string_view tool : {"Read", "Edit", "Write", "Grep"}) rules.push_back(std::string(tool) + "(" + p + ")");
  return rules;
}

// Conditions are not evaluated and both branches of a mode switch are visited, so the answer holds
// for every invocation of the entry. It may report a placement that a given run does not use,
// which makes the guards stricter, not looser.
ArgvPlacement argv_placement(const ArgNodes& argv) {
  ArgvPlacement placed{false, false};
  // The lambda receives itself as a parameter in order to recurse, and needs the written return
  // type because it calls itself before one could be deduced.
  auto visit = [&](const ArgNodes& nodes, auto& self) -> void {
    for (const ArgNode& node : nodes) {
      if (auto* n = std::get_if<ArgNode::Interpolate>(&node.node)) {
        // A leading placeholder may expand to nothing: what follows it can
        // then begin the argument too.
        const std::string& t = n->template_text;
        // A template with literal text in front, such as "--model={model}", cannot begin with the
        // model and is skipped; a plain "{model}" is counted.
        if (!t.starts_with('{')) continue;
        if (t.find("{prompt}") != std::string::npos) placed.prompt = true;
        if (t.find("{model}") != std::string::npos || t.find("{modelOrGrokDefault}") != std::string::npos)
          placed.model = true;
      } else if (auto* n = std::get_if<ArgNode::Optional>(&node.node)) {
        self(n->nodes, self);
      } else if (auto* n = std::get_if<ArgNode::ModeSwitch>(&node.node)) {
        self(n->artifact, self);
        self(n->verify, self);
      } else if (auto* n = std::get_if<ArgNode::Repeat>(&node.node)) {
        self(n->nodes, self);
      }
    }
  };
  visit(argv, visit);
  return placed;
}

// A tool without a built-in entry has no argument that could carry the prompt or model, so both
// flags are false.
ArgvPlacement builtin_argv_placement(HarnessKind harness) {
  const ProviderArgvSpec* entry = builtin_spec().find(provider_key(harness));
  return entry ? argv_placement(entry->argv) : ArgvPlacement{false, false};
}

Result<std::vector<std::string>> interpret_provider_spec(const ProviderInvocationInput& input) {
  return interpret_provider_spec_with(builtin_spec(), input);
}

Result<std::vector<std::string>> interpret_provider_spec_with(const ProviderExecutionSpecV1& spec,
                                                              const ProviderInvocationInput& input) {
  const HostProfile& profile = host_profile(input.desktopHost);
  ResolvedHostPaths paths = resolve_host_paths(profile, input.overlay);
  std::string_view key = provider_key(input.harness);
  const ProviderArgvSpec* entry = spec.find(key);
  // Guards run before the missing entry is reported, so a bad invocation gets its own error first.
  // Without an entry, the default placement checks both prompt and model.
  TRY_STATUS(assert_invocation_guards(input, profile, paths, entry ? argv_placement(entry->argv) : ArgvPlacement{}));
  if (!entry) return fail("missing provider spec for " + std::string(key));

  BoundContext c;
  c.profile = &profile;
  c.verify = input.verify;

  // A model that cannot be used is treated as absent, not as an error: hasModel becomes false and
  // {modelOrGrokDefault} falls back to the profile's default.
  std::optional<std::string> model = resolve_cli_model_arg(input.model, profile.reservedModelIds);

  // A non-empty invocation list replaces the overlay's list entirely; the two are not merged.
  std::span<const McpServerRef> servers =
      input.mcpServers.empty() ? std::span<const McpServerRef>(input.overlay.mcpServers) : input.mcpServers;
  c.mcpServers.assign(servers.begin(), servers.end());
  // The sort works on the context's copy, so the caller's list keeps its order. It must be stable:
  // servers with the same id stay in the caller's order, which decides whose url mcp_config_json
  // keeps.
  std::stable_sort(c.mcpServers.begin(), c.mcpServers.end(),
                   [](const McpServerRef& a, const McpServerRef& b) { return a.id < b.id; });

  // Must pick the same path as the Claude guard did; otherwise the path that was checked would
  // differ from the one passed on.
  std::string claude_settings = input.claudeSettingsPath           ? std::string(*input.claudeSettingsPath)
                                : input.overlay.claudeSettingsPath ? *input.overlay.claudeSettingsPath
                                                                   : std::string();

  // For other tools the deny list stays empty, so a repeat over it adds nothing. The seat runner
  // needs no isolation because its rules are fixed.
  if (input.harness == HarnessKind::grok) {
    const GrokIsolationOverlay* isolation = input.overlay.grokIsolation ? &*input.overlay.grokIsolation : nullptr;
    if (profile.desktop && !isolation) return fail("desktop Grok argv requires grokIsolation on the overlay");
    c.grokDenyRules = grok_deny_rules_for(profile, isolation);
  }

  std::string schema_path = trimmed_or_empty(input.outputSchemaPath);
  std::string schema_json = trimmed_or_empty(input.outputSchemaJson);
  // Claude takes the schema as text and Codex as a path, so only the matching field counts; for
  // the other tools the condition is false even if both are given. Both were trimmed above, so a
  // blank one counts as absent.
  c.hasOutputSchema = input.harness == HarnessKind::claude ? !schema_json.empty()
                      : input.harness == HarnessKind::codex ? !schema_path.empty()
                                                            : false;
  c.hasModel = model.has_value();
  c.hasEffort = input.effort.has_value();

  c.profilePaths = {
      {ProfilePathKey::Cwd, std::string(input.cwd)},
      {ProfilePathKey::ClaudeSettingsPath, claude_settings},
      {ProfilePathKey::Home, paths.home},
      {ProfilePathKey::CodexHome, paths.codexHome},
      {ProfilePathKey::GrokAuthPath, paths.grokAuthPath},
  };
  // Moves the schema texts and the settings path out of their locals, so hasOutputSchema and
  // profilePaths have to be computed before this. The keys are the placeholder names a template
  // may use.
  c.values = {
      {"prompt", std::string(input.prompt)},
      {"cwd", std::string(input.cwd)},
      {"model", model.value_or("")},
      {"modelOrGrokDefault", model ? *model : std::string(profile.grokDefaultModel)},
      {"effort", std::string(input.effort.value_or(""))},
      {"effortOrHigh", std::string(input.effort.value_or("high"))},
      {"outputSchemaPath", std::move(schema_path)},
      {"outputSchemaJson", std::move(schema_json)},
      {"claudeSettingsPath", std::move(claude_settings)},
      {"mcpConfigJson", mcp_config_json(c.mcpServers, profile)},
      {"codexPermissionProfile", std::string(profile.codexPermissionProfile)},
      {"codexExtends", input.verify ? ":read-only" : ":workspace"},
      {"codexFilesystemDenyMap", filesystem_deny_map(paths)},
      {"grokSystemPrompt", std::string(input.verify ? profile.verifierPrompt : profile.implementerPrompt)},
  };

  std::vector<std::string> argv;
  TRY_STATUS(walk(entry->argv, c, argv));
  // Runs on the expanded arguments because the prompt and other inserted values, not just the
  // document, decide their length and content.
  TRY_STATUS(check_arguments(argv, input.harness));
  return argv;
}

}  // namespace execution_spec
