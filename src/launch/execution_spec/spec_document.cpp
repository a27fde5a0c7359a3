/*
 * Turns the specification text into typed argument nodes and gives access to the texts linked into
 * the program. Parsing has two stages: the JSON parser builds a value tree, then one reader per
 * record checks it from the top down, through providers and their argv lists to single nodes,
 * which may hold further lists. Each record reader pairs its keys with small callbacks that fill a
 * local result, and the first error travels up unchanged with its position. The built-in document
 * goes through the same parser once and is then shared.
 */
#include "launch/execution_spec/spec_document.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <span>

#include "core/json.hpp"
#include "core/json_read.hpp"
#include "core/panic.hpp"

// Assembled from src/launch/builtin (builtin_documents.S).
extern "C" {
extern const char tessivar_provider_execution_spec_begin[];
extern const char tessivar_provider_execution_spec_end[];
extern const char tessivar_opencode_permission_floor_begin[];
extern const char tessivar_opencode_permission_floor_end[];
extern const char tessivar_opencode_config_fixture_begin[];
extern const char tessivar_opencode_config_fixture_end[];
}

namespace execution_spec {

namespace {

// The end symbol marks the byte after the text, so the length comes from the two addresses and the
// text needs no terminating NUL.
std::string_view between(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

template <class E>
using Names = std::span<const json::EnumName<E>>;

// Serves only the message for an unknown tag; the tags accepted are those tested in read_node, so
// a new node type has to be added in both places.
constexpr std::array<std::string_view, 6> kNodeTypes = {"const",       "modeSwitch", "optional",
                                                        "repeat",      "profilePath", "interpolate"};

// The spelling accepted in the document for each condition. An enumerator without a row here
// cannot be reached from a document.
constexpr std::array<json::EnumName<OptionalWhen>, 10> kWhenNames = {{
    {"hasModel", OptionalWhen::HasModel},
    {"hasEffort", OptionalWhen::HasEffort},
    {"hasOutputSchema", OptionalWhen::HasOutputSchema},
    {"verify", OptionalWhen::Verify},
    {"artifact", OptionalWhen::Artifact},
    {"hasMcpServers", OptionalWhen::HasMcpServers},
    {"seatRunnerLinux", OptionalWhen::SeatRunnerLinux},
    {"desktopMacos", OptionalWhen::DesktopMacos},
    {"leadTurnMcp", OptionalWhen::LeadTurnMcp},
    {"noLeadTurnMcp", OptionalWhen::NoLeadTurnMcp},
}};

constexpr std::array<json::EnumName<RepeatOver>, 2> kOverNames = {{
    {"mcpServers", RepeatOver::McpServers},
    {"grokDenyRules", RepeatOver::GrokDenyRules},
}};

// Read in both directions: by the parser from name to key, and by profile_path_key_name from key
// to name.
constexpr std::array<json::EnumName<ProfilePathKey>, 5> kPathKeyNames = {{
    {"cwd", ProfilePathKey::Cwd},
    {"claudeSettingsPath", ProfilePathKey::ClaudeSettingsPath},
    {"home", ProfilePathKey::Home},
    {"codexHome", ProfilePathKey::CodexHome},
    {"grokAuthPath", ProfilePathKey::GrokAuthPath},
}};

std::string at(std::string message, const json::Value& v) { return json::with_position(std::move(message), v); }

// One key that a record lists, with its reader.
struct Listed {
  std::string_view key;
  bool required;
  // Stores the value it reads in a variable of the calling reader and returns only success or the
  // error.
  std::function<Status(const json::Value&)> read;
};

// Reads the listed members of an object in document order, so the first
// offence met is the one reported. Unlisted keys are skipped with their
// values; a listed key given twice is refused at its second value; a missing
// required key is refused at the end of the object.
Status read_listed(const json::Value& object, std::span<Listed> listed) {
  // Runs parallel to `listed`: the flag at index k belongs to the key at index k.
  std::vector<bool> seen(listed.size(), false);
  for (const json::Member& m : object.as_object()) {
    for (size_t k = 0; k < listed.size(); ++k) {
      if (listed[k].key != m.key) continue;
      // Tested before the reader runs, so a second value is never read, whether or not it would be
      // valid.
      if (seen[k]) return fail(at(json::duplicate_field(m.key), m.value));
      seen[k] = true;
      TRY_STATUS(listed[k].read(m.value));
    }
  }
  // Missing keys are looked for only after all members were read, so a malformed value is reported
  // ahead of a missing key.
  for (size_t k = 0; k < listed.size(); ++k)
    if (!seen[k] && listed[k].required) return fail(at(json::missing_field(listed[k].key), object));
  return {};
}

Result<std::string> read_string(const json::Value& v) {
  auto r = json::read_as<std::string>(v);
  if (!r) return fail(at(std::move(r).error(), v));
  return r;
}

template <class E>
Result<E> read_name(const json::Value& v, Names<E> names) {
  // Only the plain string form: the document has no other.
  if (!v.is_string()) return fail(at(json::invalid_type(v, "a string"), v));
  auto r = json::read_enum<E>(v, names);
  if (!r) return fail(at(std::move(r).error(), v));
  return r;
}

// Declared early because nodes nest: read_node calls this for child lists, and this calls
// read_node for each element.
Result<ArgNodes> read_nodes(const json::Value& v);

// Adapts a reader that returns a value to the callback form of Listed. The callback keeps a
// reference to `out`, so it must not outlive that variable; on an error `out` is left as it was.
template <class T>
std::function<Status(const json::Value&)> into(T& out, Result<T> (*reader)(const json::Value&)) {
  return [&out, reader](const json::Value& v) -> Status {
    Result<T> r = reader(v);
    if (!r.has_value()) return fail(r.error());
    out = std::move(r.value());
    return {};
  };
}

template <class E>
std::function<Status(const json::Value&)> into_name(E& out, Names<E> names) {
  return [&out, names](const json::Value& v) -> Status {
    auto r = read_name<E>(v, names);
    if (!r) return fail(std::move(r).error());
    out = *r;
    return {};
  };
}

// Two passes over the members: one finds the tag, the other, in read_listed, reads what that
// variant needs. The second pass skips "type" as an unlisted key, along with keys that belong only
// to other variants, such as "when" on a "const" node.
Result<ArgNode> read_node(const json::Value& v) {
  if (!v.is_object()) return fail(at(json::invalid_type(v, "an argument node object"), v));
  // The tag may stand anywhere among the keys: find it first, then read the
  // members of the variant it names.
  const json::Value* type_value = nullptr;
  for (const json::Member& m : v.as_object()) {
    if (m.key != "type") continue;
    // Has to be refused here, since read_listed does not list "type" and would pass over the
    // repetition.
    if (type_value) return fail(at(json::duplicate_field("type"), m.value));
    type_value = &m.value;
  }
  if (!type_value) return fail(at(json::missing_field("type"), v));
  if (!type_value->is_string()) return fail(at(json::invalid_type(*type_value, "a string"), *type_value));
  const std::string& type = type_value->as_string();

  if (type == "const") {
    ArgNode::Const out;
    std::array<Listed, 1> listed = {{{"value", true, into(out.value, read_string)}}};
    TRY_STATUS(read_listed(v, listed));
    return ArgNode{std::move(out)};
  }
  if (type == "modeSwitch") {
    ArgNode::ModeSwitch out;
    std::array<Listed, 2> listed = {{{"artifact", true, into(out.artifact, read_nodes)},
                                     {"verify", true, into(out.verify, read_nodes)}}};
    TRY_STATUS(read_listed(v, listed));
    return ArgNode{std::move(out)};
  }
  if (type == "optional") {
    // The braces give the enum member a defined value until its reader sets it; the plain
    // declarations above hold only strings and vectors, which start empty by themselves.
    ArgNode::Optional out{};
    std::array<Listed, 2> listed = {{{"when", true, into_name<OptionalWhen>(out.when, kWhenNames)},
                                     {"nodes", true, into(out.nodes, read_nodes)}}};
    TRY_STATUS(read_listed(v, listed));
    return ArgNode{std::move(out)};
  }
  if (type == "repeat") {
    ArgNode::Repeat out{};
    std::array<Listed, 2> listed = {{{"over", true, into_name<RepeatOver>(out.over, kOverNames)},
                                     {"nodes", true, into(out.nodes, read_nodes)}}};
    TRY_STATUS(read_listed(v, listed));
    return ArgNode{std::move(out)};
  }
  if (type == "profilePath") {
    ArgNode::ProfilePath out{};
    std::array<Listed, 1> listed = {{{"key", true, into_name<ProfilePathKey>(out.key, kPathKeyNames)}}};
    TRY_STATUS(read_listed(v, listed));
    return ArgNode{out};
  }
  if (type == "interpolate") {
    ArgNode::Interpolate out;
    std::array<Listed, 1> listed = {{{"template", true, into(out.template_text, read_string)}}};
    TRY_STATUS(read_listed(v, listed));
    return ArgNode{std::move(out)};
  }
  // Reported at the tag's value and not at the start of the node.
  return fail(at(json::unknown_variant(type, kNodeTypes), *type_value));
}

// An empty array is valid and gives an empty list; one bad element refuses the whole list.
Result<ArgNodes> read_nodes(const json::Value& v) {
  if (!v.is_array()) return fail(at(json::invalid_type(v, "a sequence of argument nodes"), v));
  ArgNodes out;
  out.reserve(v.size());
  for (const json::Value& e : v.as_array()) {
    auto node = read_node(e);
    if (!node) return fail(node.error());
    out.push_back(std::move(*node));
  }
  return out;
}

// An explicit null gives the same empty optional as leaving the key out.
Result<std::optional<std::string>> read_optional_string(const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto s = read_string(v);
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

Result<ProviderArgvSpec> read_provider(const json::Value& v) {
  if (!v.is_object()) return fail(at(json::invalid_type(v, "struct ProviderArgvSpec"), v));
  ProviderArgvSpec out;
  // "stdinProtocol" is the one key in this reader that may be absent; the field then stays empty.
  std::array<Listed, 2> listed = {{{"argv", true, into(out.argv, read_nodes)},
                                   {"stdinProtocol", false, into(out.stdinProtocol, read_optional_string)}}};
  TRY_STATUS(read_listed(v, listed));
  return out;
}

Result<std::unordered_map<std::string, ProviderArgvSpec>> read_providers(const json::Value& v) {
  if (!v.is_object()) return fail(at(json::invalid_type(v, "a map"), v));
  std::unordered_map<std::string, ProviderArgvSpec> out;
  for (const json::Member& entry : v.as_object()) {
    // Each entry is read before it is stored, so an error in an earlier duplicate still refuses
    // the document.
    auto provider = read_provider(entry.value);
    if (!provider) return fail(provider.error());
    // A provider key given twice keeps its later entry.
    out.insert_or_assign(entry.key, std::move(*provider));
  }
  return out;
}

// Checks kind and range only; no particular version number is demanded here.
Result<uint32_t> read_version(const json::Value& v) {
  auto r = json::read_as<uint32_t>(v);
  if (!r) return fail(at(std::move(r).error(), v));
  return r;
}

}  // namespace

std::string_view profile_path_key_name(ProfilePathKey key) { return json::enum_name<ProfilePathKey>(key, kPathKeyNames); }

// The map is keyed by std::string and its default hash takes no string_view, hence the temporary
// key. The pointer refers into the map and lasts only as long as the entry does; an unknown key
// gives nullptr.
const ProviderArgvSpec* ProviderExecutionSpecV1::find(std::string_view provider_key) const {
  auto it = providers.find(std::string(provider_key));
  return it == providers.end() ? nullptr : &it->second;
}

std::string_view builtin_spec_text() {
  return between(tessivar_provider_execution_spec_begin, tessivar_provider_execution_spec_end);
}
std::string_view builtin_opencode_permission_floor_text() {
  return between(tessivar_opencode_permission_floor_begin, tessivar_opencode_permission_floor_end);
}
std::string_view builtin_opencode_config_fixture_text() {
  return between(tessivar_opencode_config_fixture_begin, tessivar_opencode_config_fixture_end);
}

// The value tree is local and is dropped on return, so the result has to own its strings, which it
// does as std::string members.
Result<ProviderExecutionSpecV1> parse_provider_spec(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  const json::Value& v = *doc;
  if (!v.is_object()) return fail(at(json::invalid_type(v, "struct ProviderExecutionSpecV1"), v));
  ProviderExecutionSpecV1 out;
  std::array<Listed, 2> listed = {{{"version", true, into(out.version, read_version)},
                                   {"providers", true, into(out.providers, read_providers)}}};
  TRY_STATUS(read_listed(v, listed));
  return out;
}

const ProviderExecutionSpecV1& builtin_spec() {
  // Threads that arrive during the first parse wait in call_once, so none can dereference `spec`
  // before it is filled.
  static std::once_flag once;
  static std::optional<ProviderExecutionSpecV1> spec;
  // A panic inside leaves the flag unset, so a later call parses again.
  std::call_once(once, [] {
    auto parsed = parse_provider_spec(builtin_spec_text());
    if (!parsed) core::panic("provider-execution-spec.v1.json must parse: " + parsed.error());
    spec.emplace(std::move(*parsed));
  });
  return *spec;
}

}  // namespace execution_spec
