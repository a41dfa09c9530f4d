// The shell's interface to the rest of the native core.
//
// The shell (window, web view, asset scheme, page bridge) is the only code
// that touches GTK or WebKit. Everything else sees it through these types:
//  - an AppHandle: path resolver, managed per-feature state, task pools and
//    the event sink towards the page;
//  - Plugins: a name, a setup hook run on the main thread before the event
//    loop, and commands the page calls as "plugin:<name>|<command>";
//  - one CommandHandler (the native command dispatcher) that takes every
//    other command name.
// Every call is answered exactly once through its Responder, from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/status.h"

namespace orvane::shell {

using Json = nlohmann::json;

class TaskPool;

// Where the application keeps its files; all absolute and canonical.
struct AppPaths {
  std::string data_dir;    // $XDG_DATA_HOME/<identifier>
  std::string config_dir;  // $XDG_CONFIG_HOME/<identifier>
  std::string cache_dir;   // $XDG_CACHE_HOME/<identifier>
  std::string documents_dir;
  std::string home_dir;
};

// Native -> page messages. Safe to call from any thread; delivery happens on
// the main loop in call order.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers `event` to the page of window `window_label` if it listens.
  virtual void emit_to(const std::string& window_label, const std::string& event,
                       const Json& payload) = 0;
  // Sends one message on a channel the page passed as an argument.
  virtual void channel_send(std::uint64_t channel_id, const Json& message) = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual const AppPaths& paths() const = 0;
  virtual EventSink& events() = 0;
  virtual TaskPool& async_pool() = 0;
  virtual TaskPool& blocking_pool() = 0;
  // Asks the shell to quit and start the program again.
  virtual void request_relaunch() = 0;

  // Managed per-feature state, registered once by a plugin's setup.
  template <typename T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(state_mutex_);
    states_[std::type_index(typeid(T))] = std::move(state);
  }
  template <typename T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // The state of type T, made (default-constructed) on first use.
  template <typename T>
  std::shared_ptr<T> state_or_make() {
    std::lock_guard lock(state_mutex_);
    std::shared_ptr<void>& held = states_[std::type_index(typeid(T))];
    if (!held) held = std::make_shared<T>();
    return std::static_pointer_cast<T>(held);
  }

 private:
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

// Takes exactly one answer: a JSON value, a JSON value already written as
// text, or an error text.
class Responder {
 public:
  using Fn = std::function<void(Result<Json>)>;
  // Takes a result already serialised as JSON text, as it stands.
  using TextFn = std::function<void(std::string json_text)>;
  Responder() = default;
  // Without `text_fn`, a result given as text reaches `fn` parsed.
  explicit Responder(Fn fn, TextFn text_fn = nullptr)
      : state_(std::make_shared<State>(std::move(fn), std::move(text_fn))) {}
  void ok(Json value) const { answer(Result<Json>(std::move(value))); }
  void error(std::string text) const { answer(Result<Json>::Error(std::move(text))); }
  void answer(Result<Json> result) const;
  // `json_text` is one JSON value in valid UTF-8 (as Json::dump writes it).
  void ok_json_text(std::string json_text) const;

 private:
  struct State {
    State(Fn f, TextFn t) : fn(std::move(f)), text_fn(std::move(t)) {}
    std::mutex mutex;
    Fn fn;
    TextFn text_fn;
    bool answered = false;
  };
  // True for the one caller that may answer.
  bool claim() const;
  std::shared_ptr<State> state_;
};

// Who made a call.
struct Caller {
  std::string window_label;  // "main" for the app window
  std::string origin;        // e.g. "orvane://localhost"
};

struct Invocation {
  std::string command;
  Json args = Json::object();  // always an object
  Caller caller;
  AppHandle* app = nullptr;  // lives as long as the process
  Responder respond;
};

using CommandFn = std::function<void(Invocation)>;

// The handler of named calls that no shell facility owns.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // Returns false when the name is not one of its commands; the shell then
  // answers "Command <name> not found". On true it owns the answer.
  virtual bool dispatch(Invocation& call) = 0;
};

struct Plugin {
  std::string name;
  // Runs on the main thread before the event loop; a failure stops the start.
  std::function<Status(AppHandle&)> setup;
  // Page calls "plugin:<name>|<key>".
  std::map<std::string, CommandFn> commands;
};

// Drag-and-drop as the window or web view reports it.
struct DragEvent {
  enum class Kind { Entered, Over, Dropped, Left };
  Kind kind = Kind::Over;
  std::vector<std::string> paths;  // for Entered and Dropped
  double x = 0;
  double y = 0;
};

// source is "window" or "webview".
using DragHook = std::function<void(AppHandle&, const std::string& label,
                                    const std::string& source, const DragEvent&)>;

}  // namespace orvane::shell
