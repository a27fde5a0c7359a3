/*
 * Answers desktop questions from the X server when a display opens and from an in-process model
 * otherwise. The free functions choose the source on each call. The model is filled as a whole
 * from JSON by set_model_from_json, and it collects the activations that had no display to go to.
 * Its mutex guards all its fields, and getters return copies, so callers hold no reference into
 * it.
 */
#include "framework/frontmost/desktop.hpp"

#include "core/json_read.hpp"

namespace frontmost {

std::optional<FrontmostApplication> ModelDesktop::frontmost_application() {
  std::lock_guard lock(mutex_);
  return front_;
}

std::optional<std::vector<DesktopWindow>> ModelDesktop::on_screen_windows() {
  std::lock_guard lock(mutex_);
  return windows_;
}

void ModelDesktop::set(std::optional<FrontmostApplication> front, std::optional<std::vector<DesktopWindow>> windows) {
  std::lock_guard lock(mutex_);
  front_ = std::move(front);
  windows_ = std::move(windows);
}

void ModelDesktop::record_activation(int32_t pid) {
  std::lock_guard lock(mutex_);
  activations_.push_back(pid);
}

std::vector<int32_t> ModelDesktop::take_activations() {
  std::lock_guard lock(mutex_);
  // The exchange reads and empties the list under one lock, so an activation recorded meanwhile
  // lands in the next batch.
  return std::exchange(activations_, {});
}

ModelDesktop& model_desktop() {
  static ModelDesktop model;
  return model;
}

std::optional<FrontmostApplication> frontmost_application() {
  // Only the outer optional picks the source. With a display open but no active window, `answer`
  // holds an empty optional, which is returned as it is; the model is not asked.
  if (auto answer = x11::frontmost_application()) return *answer;
  return model_desktop().frontmost_application();
}

std::optional<std::vector<DesktopWindow>> on_screen_windows() {
  if (auto answer = x11::on_screen_windows()) return *answer;
  return model_desktop().on_screen_windows();
}

void activate_application(int32_t pid) {
  if (!x11::activate_application(pid)) model_desktop().record_activation(pid);
}

namespace {

Result<FrontmostApplication> read_front(const json::Value& v) {
  if (!v.is_object()) return fail("`frontmost` must be an object or null");
  FrontmostApplication front;
  // A missing key is read as a default Value, so it passes through the same conversion as a
  // present one. A failed conversion names its key in the error.
  auto bundle = json::read_as<std::optional<std::string>>(v.find("bundleId") ? *v.find("bundleId") : json::Value());
  if (!bundle) return fail("`bundleId`: " + bundle.error());
  auto pid = json::read_as<std::optional<int32_t>>(v.find("pid") ? *v.find("pid") : json::Value());
  if (!pid) return fail("`pid`: " + pid.error());
  auto title = json::read_as<std::optional<std::string>>(v.find("title") ? *v.find("title") : json::Value());
  if (!title) return fail("`title`: " + title.error());
  front.bundle_id = *bundle;
  front.pid = *pid;
  front.title = *title;
  return front;
}

Result<DesktopWindow> read_window(const json::Value& v) {
  if (!v.is_object()) return fail("each window must be an object");
  DesktopWindow w;
  // Each key is paired with the field it fills, so both texts share one conversion and one error
  // form.
  for (auto [key, slot] : {std::pair{"owner", &w.owner}, std::pair{"title", &w.title}}) {
    auto text = json::read_as<std::optional<std::string>>(v.find(key) ? *v.find(key) : json::Value());
    if (!text) return fail(std::string("`") + key + "`: " + text.error());
    *slot = *text;
  }
  auto layer = json::read_as<std::optional<int32_t>>(v.find("layer") ? *v.find("layer") : json::Value());
  if (!layer) return fail("`layer`: " + layer.error());
  w.layer = *layer;
  return w;
}

}  // namespace

// Everything is read before the model is touched: an error in the third window, say, leaves the
// earlier front and windows in place. A missing or null `frontmost` clears the front.
Status set_model_from_json(const json::Value& request) {
  std::optional<FrontmostApplication> front;
  if (const json::Value* f = request.find("frontmost"); f && !f->is_null()) {
    auto read = read_front(*f);
    if (!read) return fail(read.error());
    front = *read;
  }
  // A missing `windows` and an empty array both give an empty list, while null gives no list at
  // all, which readers see as unavailable.
  std::optional<std::vector<DesktopWindow>> windows = std::vector<DesktopWindow>{};
  if (const json::Value* list = request.find("windows")) {
    if (list->is_null()) {
      windows.reset();
    } else if (!list->is_array()) {
      return fail("`windows` must be an array or null");
    } else {
      for (const auto& entry : list->as_array()) {
        auto w = read_window(entry);
        if (!w) return fail(w.error());
        windows->push_back(std::move(*w));
      }
    }
  }
  model_desktop().set(std::move(front), std::move(windows));
  return {};
}

}  // namespace frontmost
