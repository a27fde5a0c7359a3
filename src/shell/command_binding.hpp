/*
 * Turns a typed C++ function into a command routine that takes an invocation and answers JSON. For
 * each parameter descriptor, invoke calls the matching obtain overload and keeps the result in a
 * slot; it then passes the unwrapped slots to the function and encodes what comes back through
 * to_answer. A failed obtain ends the call with its error before the function runs. Nothing is
 * kept here between calls: state that commands share is reached by reference through the
 * application handle.
 */
#pragma once
// How a command entry obtains its parameters and answers: JSON arguments by
// key, the application handle, the calling window and shared state by type,
// all decoded the same way for every command.
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>

#include "core/json_read.hpp"
#include "framework/app.hpp"
#include "framework/invoke.hpp"
#include "shell/dispatch.hpp"

namespace shell {

using Answer = Result<json::Value>;
using Routine = Answer (*)(const framework::AppHandle&, const framework::Invocation&);

// Neither pointer-like member owns anything: the name's characters must outlive the entry, and the
// routine is a bare function pointer, which a lambda converts to only if it captures nothing.
struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  Routine routine;
};

namespace bind {

// --- Parameters -------------------------------------------------------------

template <class T>
struct Arg {  // a required JSON argument
  const char* key;
};
template <class T>
struct OptArg {  // missing or null: absent
  const char* key;
};
struct App {};     // the application handle
struct Window {};  // the calling window's label
template <class S>
struct State {};  // a shared state object, by type

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message);

// A bytes payload is refused before the JSON arguments are searched. A null under the key counts
// as present here and goes to read_as, so the decoder for T decides whether null will do.
template <class T>
Result<T> obtain(const framework::AppHandle&, const framework::Invocation& inv, const Arg<T>& p) {
  if (inv.raw_bytes)
    return fail(invalid_args(p.key, inv.command,
                             "command " + inv.command + " expected a value for key " + p.key +
                                 " but the IPC call used a bytes payload"));
  const json::Value* v = inv.args.find(p.key);
  if (!v) return fail(invalid_args(p.key, inv.command, "command " + inv.command + " missing required key " + p.key));
  auto r = json::read_as<T>(*v);
  if (!r) return fail(invalid_args(p.key, inv.command, r.error()));
  return r;
}

// Absence succeeds with an empty optional, but a present value that does not decode still fails
// the call instead of passing for absent. A bytes payload is refused even though the argument may
// be left out.
template <class T>
Result<std::optional<T>> obtain(const framework::AppHandle&, const framework::Invocation& inv, const OptArg<T>& p) {
  if (inv.raw_bytes)
    return fail(invalid_args(p.key, inv.command,
                             "command " + inv.command + " expected a value for key " + p.key +
                                 " but the IPC call used a bytes payload"));
  const json::Value* v = inv.args.find(p.key);
  if (!v || v->is_null()) return std::optional<T>();
  auto r = json::read_as<T>(*v);
  if (!r) return fail(invalid_args(p.key, inv.command, r.error()));
  return std::optional<T>(std::move(*r));
}

inline Result<framework::AppHandle> obtain(const framework::AppHandle& app, const framework::Invocation&, const App&) {
  return app;
}
inline Result<std::string> obtain(const framework::AppHandle&, const framework::Invocation& inv, const Window&) {
  return inv.window_label;
}
// Result, optional and tuple cannot hold a plain reference, so the state travels through them in a
// wrapper and the function works on the shared object itself.
template <class S>
Result<std::reference_wrapper<S>> obtain(const framework::AppHandle& app, const framework::Invocation&, const State<S>&) {
  return std::ref(app.state<S>());
}

// --- Answers ----------------------------------------------------------------
// Every form answers the JSON value or the encoder's message.

// Declared first so that the container forms below find every form.
template <class T>
  requires requires(const T& t) { to_json(t); }
// Argument-dependent lookup searches only the namespaces of the element's type, not this one.
// Without these declarations an optional or a vector of records would not find the record form.
Answer to_answer_value(const T& v);
template <class T>
Answer to_answer_value(const std::optional<T>& v);
template <class T>
Answer to_answer_value(const std::vector<T>& v);

inline Answer to_answer_value(json::Value v) { return v; }
inline Answer to_answer_value(bool v) { return json::Value(v); }
inline Answer to_answer_value(const std::string& v) { return json::Value(v); }
template <class I>
  requires(std::is_arithmetic_v<I> && !std::is_same_v<I, bool>)
Answer to_answer_value(I v) {
  return json::Value(v);
}
template <class T>
Answer to_answer_value(const std::optional<T>& v) {
  if (!v) return json::Value();
  return to_answer_value(*v);
}
template <class T>
Answer to_answer_value(const std::vector<T>& v) {
  json::Value out = json::Value::array();
  for (const auto& e : v) {
    auto r = to_answer_value(e);
    // One element that cannot be encoded fails the whole list; the elements already encoded are
    // dropped.
    if (!r) return r;
    out.push(std::move(*r));
  }
  return out;
}
// Records answer through their module's `to_json`.
template <class T>
  requires requires(const T& t) { to_json(t); }
Answer to_answer_value(const T& v) {
  // A module's to_json may answer a plain value or a Result, told apart by error_type. A Result is
  // passed on whole so that its error survives.
  if constexpr (requires { typename decltype(to_json(v))::error_type; }) return to_json(v);
  else return Answer(to_json(v));
}

// Peels off the outer Status or Result and encodes what is inside. Success without a value becomes
// null, so a Result holding an empty optional also answers null and not an error.
template <class R>
Answer to_answer(R&& r) {
  using D = std::decay_t<R>;
  if constexpr (std::is_same_v<D, Status>) {
    if (!r) return fail(r.error());
    return json::Value();
  } else if constexpr (requires { typename D::error_type; }) {
    if (!r) return fail(r.error());
    if constexpr (std::is_void_v<typename D::value_type>) return json::Value();
    else return to_answer_value(*r);
  } else {
    return to_answer_value(std::forward<R>(r));
  }
}

// Overload resolution prefers this more specialised form for a wrapper, so the function receives
// the S& inside. Other values arrive as lvalues of the slots, which live until the call has
// returned.
template <class T>
T& unwrap(std::reference_wrapper<T> r) {
  return r.get();
}
template <class T>
T& unwrap(T& v) {
  return v;
}

// Obtains every parameter in order (the first failure answers the call) and
// calls the serving function.
template <auto Fn, class... Params>
Answer invoke(const framework::AppHandle& app, const framework::Invocation& inv, const Params&... params) {
  // The obtain calls inside decltype are not evaluated; they only give the slot types. Optional
  // slots let a parameter type lack a default constructor and stay empty after an earlier failure.
  std::tuple<std::optional<std::decay_t<decltype(*obtain(app, inv, params))>>...> values;
  std::optional<std::string> error;
  auto fetch = [&](auto& slot, const auto& param) {
    if (error) return;
    auto r = obtain(app, inv, param);
    if (!r) error = r.error();
    else slot.emplace(std::move(*r));
  };
  // The comma fold runs left to right, pairing each slot with its descriptor. If the second and
  // third arguments are both wrong, the second one's error is the answer and the third is not
  // obtained.
  std::apply([&](auto&... slots) { (fetch(slots, params), ...); }, values);
  if (error) return fail(*error);
  return std::apply(
      [&](auto&... slots) -> Answer {
        using R = decltype(Fn(unwrap(*slots)...));
        if constexpr (std::is_void_v<R>) {
          Fn(unwrap(*slots)...);
          return json::Value();
        } else {
          return to_answer(Fn(unwrap(*slots)...));
        }
      },
      values);
}

}  // namespace bind

// An entry whose serving function is `Fn`, given the parameters in order.
#define TESSIVAR_COMMAND(name, kind, fn, ...)                                                      \
  CommandEntry {                                                                                   \
    name, kind, [](const framework::AppHandle& app, const framework::Invocation& inv) -> Answer { \
      return bind::invoke<fn>(app, inv __VA_OPT__(, ) __VA_ARGS__);                                \
    }                                                                                              \
  }

}  // namespace shell
