// The GTK 4 + WebKitGTK shell: one window "main" whose web view shows the
// embedded web client on orvane://localhost/, a bridge for named calls from
// the page, and events and channels back to it.
//
// Threads: everything GTK/WebKit happens on the main thread. Command bodies
// answer from any thread; answers, events and channel messages are queued to
// the main loop in the order they were made.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "common/glib_ptr.h"
#include "platform/font_aliases.h"
#include "platform/main_loop.h"
#include "platform/executable.h"
#include "shell/app_instance.h"
#include "shell/asset_server.h"
#include "shell/builder.h"
#include "shell/grants.h"
#include "shell/gtk/bridge_script.h"
#include "shell/gtk/file_dialogs.h"
#include "shell/request_reader.h"
#include "shell/router.h"
#ifdef ORVANE_TEST_BUILD
#include "shell/gtk/test_harness.h"
#endif
#include "shell/task_pool.h"

namespace orvane::shell {
namespace {

// The test app answers dialogs from ORVANE_TEST_DIALOG when it is set.
#ifdef ORVANE_TEST_BUILD
constexpr bool kScriptedDialogs = true;
#else
constexpr bool kScriptedDialogs = false;
#endif

using gtk::kLinkOpenerScript;

constexpr char kAppUriPrefix[] = "orvane://localhost/";

// Runs `fn` on the main loop; calls queue in FIFO order.
void on_main_loop(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The secret the bridge script puts in front of every message: random hex
// digits from the kernel's generator.
std::string make_bridge_token() {
  unsigned char bytes[gtk::kBridgeTokenLength / 2];
  std::size_t filled = 0;
  while (filled < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();  // no bridge is better than a guessable one
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0xf];
  }
  return token;
}

// Compares without stopping at the first difference.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The user's Documents folder as a real path, made (0700) if it is missing:
// stores walk it from "/" without following links, so a symbolic link on
// the way (a linked home) must be resolved here, once.
std::string documents_folder(const std::string& home) {
  const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  std::string path = docs ? docs : home + "/Documents";
  g_mkdir_with_parents(path.c_str(), 0700);
  glib::Owned<char, ::free> real{realpath(path.c_str(), nullptr)};
  return real ? std::string(real.get()) : path;
}

std::string make_private_dir(const std::string& base, const std::string& identifier) {
  std::string path = base + "/" + identifier;
  g_mkdir_with_parents(path.c_str(), 0700);
  glib::Owned<char, ::free> real{realpath(path.c_str(), nullptr)};
  return real ? std::string(real.get()) : path;
}

class GtkShell final : public AppHandle, public EventSink {
 public:
  GtkShell(Builder builder, ApplicationContext context, RunOptions options)
      : builder_(std::move(builder)),
        context_(std::move(context)),
        options_(std::move(options)),
        async_pool_("orvane-async", 4),
        blocking_pool_("orvane-blocking", 4),
        dialogs_([this] { return window_ ? GTK_WINDOW(window_) : nullptr; }, kScriptedDialogs) {
    const std::string& id = context_.config.identifier;
    paths_.data_dir = make_private_dir(g_get_user_data_dir(), id);
    paths_.config_dir = make_private_dir(g_get_user_config_dir(), id);
    paths_.cache_dir = make_private_dir(g_get_user_cache_dir(), id);
    paths_.home_dir = g_get_home_dir();
    paths_.documents_dir = documents_folder(paths_.home_dir);
    register_builtin_plugins();
  }

  ~GtkShell() override {
    // Command bodies still running may post disk jobs and wait for them: the
    // async pool stops first, while the blocking pool still runs.
    async_pool_.shutdown();
    blocking_pool_.shutdown();
    for (Plugin& plugin : builder_.plugins) {
      if (plugin.on_exit) plugin.on_exit();
    }
  }

  int run(int argc, char** argv) {
    // Before GTK starts fontconfig, and before any WebKit process starts.
    font_dir_ = platform::font_aliases::install(paths_.cache_dir + "/fontconfig");
    // Unique per data folder: a second launch on the same folder hands its
    // activation (and the files it was given) to the running instance over
    // D-Bus, which presents its window, and ends.
    const std::string id = bus_id();
    app_ = gtk_application_new(id.empty() ? nullptr : id.c_str(), G_APPLICATION_HANDLES_OPEN);
    g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkShell*>(self)->on_startup();
                     }), this);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkShell*>(self)->create_window();
                     }), this);
    g_signal_connect(app_, "open",
                     G_CALLBACK(+[](GApplication*, GFile** files, gint n, gchar*, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       RunEvent event;
                       for (gint i = 0; i < n; ++i) {
                         if (glib::Text uri{g_file_get_uri(files[i])}) event.urls.emplace_back(uri.get());
                       }
                       shell->on_opened(event);
                     }), this);
    // A logout or a shutdown (SIGTERM) and Ctrl+C (SIGINT) end the app as
    // closing its window does; the handlers go with the loop.
    guint signal_sources[] = {
        g_unix_signal_add(SIGTERM, &GtkShell::quit_signal, this),
        g_unix_signal_add(SIGINT, &GtkShell::quit_signal, this),
    };
    // The recorder bridge hands its calls to this loop while it runs.
    platform::main_loop::mark_running();
    int status = g_application_run(G_APPLICATION(app_), argc, argv);
    platform::main_loop::mark_ended();
    for (guint source : signal_sources) g_source_remove(source);
    dialogs_.cancel_pending();
    const std::string app_id = g_application_get_application_id(G_APPLICATION(app_))
                                   ? g_application_get_application_id(G_APPLICATION(app_))
                                   : "";
    g_object_unref(app_);
    if (exit_status_ >= 0) return exit_status_;
    if (relaunch_) relaunch_self(app_id, options_.relaunch_argv);
    return status;
  }

  // AppHandle
  const AppPaths& paths() const override { return paths_; }
  EventSink& events() override { return *this; }
  bool present_window(const std::string& label) override {
    if (label != "main" || !window_) return false;
    gtk_window_unminimize(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
    return true;
  }
  TaskPool& async_pool() override { return async_pool_; }
  TaskPool& blocking_pool() override { return blocking_pool_; }
  platform::Dialogs& dialogs() override { return dialogs_; }
  void request_relaunch() override {
    on_main_loop([this] {
      relaunch_ = true;
      g_application_quit(G_APPLICATION(app_));
    });
  }

  // EventSink
  void emit_to(const std::string& window_label, const std::string& event, const Json& payload) override {
    std::string text = payload.dump();
    on_main_loop([this, window_label, event, text = std::move(text)] {
      if (window_label != "main" || !view_) return;
      auto it = listeners_.find(event);
      if (it == listeners_.end()) return;
      for (std::uint64_t channel : it->second) deliver(channel, text);
    });
  }
  void channel_send(std::uint64_t channel_id, const Json& message) override {
    std::string text = message.dump();
    on_main_loop([this, channel_id, text = std::move(text)] { deliver(channel_id, text); });
  }

  std::string exe_path_;

 private:
  void register_builtin_plugins() {
    Plugin app{"app", nullptr, {}};
    app.commands["version"] = [this](Invocation call) { call.respond.ok(context_.config.version); };
    builder_.plugins.insert(builder_.plugins.begin(), std::move(app));

    Plugin event{"event", nullptr, {}};
    event.commands["listen"] = [this](Invocation call) {
      std::string event_name;
      std::uint64_t channel = 0;
      if (auto err = read_event_args(call.args, "listen", /*handler_is_channel=*/true, event_name, channel)) {
        call.respond.error(*err);
        return;
      }
      on_main_loop([this, event_name, channel, respond = call.respond] {
        listeners_[event_name].insert(channel);
        respond.ok(channel);
      });
    };
    event.commands["unlisten"] = [this](Invocation call) {
      std::string event_name;
      std::uint64_t channel = 0;
      if (auto err = read_event_args(call.args, "unlisten", /*handler_is_channel=*/false, event_name, channel)) {
        call.respond.error(*err);
        return;
      }
      on_main_loop([this, event_name, channel, respond = call.respond] {
        auto it = listeners_.find(event_name);
        if (it != listeners_.end()) it->second.erase(channel);
        respond.ok(nullptr);
      });
    };
    builder_.plugins.insert(builder_.plugins.begin() + 1, std::move(event));
  }

  // {event, handler}: the handler is the channel itself for listen, its id
  // for unlisten.
  static std::optional<std::string> read_event_args(const Json& args, std::string_view command,
                                                    bool handler_is_channel, std::string& event,
                                                    std::uint64_t& channel) {
    if (auto err = read_argument(args, "event", command, event)) return err;
    if (!handler_is_channel) return read_argument(args, "handler", command, channel);
    auto handler = args.find("handler");
    if (handler == args.end()) return invalid_args_text("handler", command, missing_key_reason(command, "handler"));
    if (auto err = read_channel(*handler, channel)) return invalid_args_text("handler", command, *err);
    return std::nullopt;
  }

  std::string bus_id() const {
    const std::string& identifier = context_.config.identifier;
    std::string base = std::string(g_get_home_dir()) + "/.local/share";
    if (glib::Owned<char, ::free> real{realpath(base.c_str(), nullptr)}) base = real.get();
    std::string id = application_id(identifier, paths_.data_dir, base + "/" + identifier);
    // Without a valid id the app is not unique; the folder lock still holds.
    return g_application_id_is_valid(id.c_str()) ? id : std::string();
  }

  void fail_startup(const std::string& code) {
    std::fprintf(stderr, "error while running Orvane: %s\n", code.c_str());
    std::fflush(stderr);
    exit_status_ = 101;
    g_application_quit(G_APPLICATION(app_));
  }

  void on_startup() {
    // Before anything reads or writes the folders: a second process on them
    // (on another session bus, or orvane-cmd) ends here having touched nothing.
    auto locks = lock_app_folders(paths_);
    if (!locks) {
      fail_startup(locks.code());
      return;
    }
    instance_locks_ = std::move(*locks);
    // Setups run on the main thread before the loop serves any event.
    for (Plugin& plugin : builder_.plugins) {
      if (!plugin.setup) continue;
      Status status = plugin.setup(*this);
      if (!status.ok()) {
        fail_startup(status.code());
        return;
      }
    }
    for (const Plugin& plugin : builder_.plugins) router_.add_plugin(plugin);
    router_.set_command_handler(builder_.command_handler);
    // Keep the application alive while the window is being created.
    g_application_hold(G_APPLICATION(app_));
    g_application_release(G_APPLICATION(app_));
  }

  // Files the desktop asked to open, at launch or handed over by a second
  // launch: the window is made first, so the plugins can bring it forward.
  void on_opened(const RunEvent& event) {
    if (exit_status_ >= 0) return;
    if (!window_) create_window();
    for (Plugin& plugin : builder_.plugins) {
      if (plugin.on_run_event) plugin.on_run_event(*this, event);
    }
  }

  void create_window() {
    if (exit_status_ >= 0 || window_) {
      if (window_) gtk_window_present(GTK_WINDOW(window_));
      return;
    }
    const WindowConfig& config = context_.config.windows.front();
    window_ = gtk_application_window_new(app_);
    gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.window_width > 0 ? options_.window_width : config.width,
                                options_.window_height > 0 ? options_.window_height : config.height);
    gtk_widget_set_size_request(window_, config.min_width, config.min_height);

    WebKitWebContext* web_context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(
        web_context, "orvane",
        +[](WebKitURISchemeRequest* request, gpointer self) {
          static_cast<GtkShell*>(self)->serve(request);
        },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "orvane");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "orvane");
    if (font_dir_) webkit_web_context_add_path_to_sandbox(web_context, font_dir_->c_str(), TRUE);

    std::string data = paths_.data_dir + "/webview";
    std::string cache = paths_.cache_dir + "/webview";
    session_ = webkit_network_session_new(data.c_str(), cache.c_str());
#ifdef ORVANE_TEST_BUILD
    // Test builds trust the test server's own certificate, for 127.0.0.1 only.
    if (const char* cert_path = std::getenv("ORVANE_TEST_TRUST_CERT")) {
      glib::ErrorSlot error;
      if (glib::Object<GTlsCertificate> cert{g_tls_certificate_new_from_file(cert_path, error.out())}) {
        webkit_network_session_allow_tls_certificate_for_host(session_, cert.get(), "127.0.0.1");
      } else {
        std::fprintf(stderr, "cannot read %s: %s\n", cert_path, error.message());
      }
    }
#endif

    glib::Object<WebKitUserContentManager> ucm{webkit_user_content_manager_new()};
    const char* allow[] = {"orvane://localhost/*", nullptr};
    bridge_token_ = make_bridge_token();
    std::string bridge = gtk::bridge_script(bridge_token_);
    if (builder_.intercept_link_clicks) bridge += kLinkOpenerScript;
    glib::Owned<WebKitUserScript, webkit_user_script_unref> script{webkit_user_script_new(
        bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        allow, nullptr)};
    webkit_user_content_manager_add_script(ucm.get(), script.get());
    if (font_dir_) {
      const std::string fonts = platform::font_aliases::stylesheet();
      glib::Owned<WebKitUserStyleSheet, webkit_user_style_sheet_unref> sheet{webkit_user_style_sheet_new(
          fonts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, allow, nullptr)};
      webkit_user_content_manager_add_style_sheet(ucm.get(), sheet.get());
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), "orvane", nullptr);
    g_signal_connect(ucm.get(), "script-message-with-reply-received::orvane",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->on_message(message, reply);
                       return TRUE;
                     }), this);
#ifdef ORVANE_TEST_BUILD
    install_bare_handler(ucm.get());
#endif

    glib::Object<WebKitSettings> settings{webkit_settings_new()};
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    // The page is drawn in the web process without GPU compositing: it is
    // flat text and a few shadows, and the compositor's GL path pays for
    // compiling its shader programs on every launch (with a software GL, for
    // seconds of CPU time) before the first frame can show.
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (!config.background_throttling) disable_throttling(settings.get());

    view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "network-session",
                                    session_, "user-content-manager", ucm.get(), "settings", settings.get(),
                                    nullptr));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                                            WebKitPolicyDecisionType type, gpointer) {
                       return decide_policy(d, type);
                     }), nullptr);
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;  // no second window, ever
                     }), nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkShell*>(self)->on_loaded();
                     }), this);
    install_drop_hooks();

    g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
                       return static_cast<GtkShell*>(self)->on_close_request();
                     }), this);
    // However the window goes, nothing here points at it afterwards.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       shell->window_ = nullptr;
                       shell->view_ = nullptr;
                     }), this);
    gtk_window_set_child(GTK_WINDOW(window_), view_);
    // While the web process starts, the page's files are made ready to serve.
    if (!options_.empty_page) {
      blocking_pool_.post([this] { prepared_.prepare(*context_.assets, "/index.html"); });
    }
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), kAppUriPrefix);
    if (config.visible) gtk_window_present(GTK_WINDOW(window_));
  }

  // The first signal closes the window, through the page's quit hook (or
  // lets a close already under way finish); a second one quits at once.
  static gboolean quit_signal(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (!shell->quit_signalled_) {
      shell->quit_signalled_ = true;
      if (shell->closing_) return G_SOURCE_CONTINUE;
      if (shell->window_) {
        gtk_window_close(GTK_WINDOW(shell->window_));
        return G_SOURCE_CONTINUE;
      }
    }
    g_application_quit(G_APPLICATION(shell->app_));
    return G_SOURCE_CONTINUE;
  }

  // Gives the page up to kQuitFlushMs to write what was typed last, then closes.
  gboolean on_close_request() {
    if (closing_ || !view_ || !loaded_) return FALSE;
    closing_ = true;
    auto close_now = +[](gpointer self) -> gboolean {
      auto* shell = static_cast<GtkShell*>(self);
      shell->quit_timer_ = 0;
      if (shell->window_) gtk_window_destroy(GTK_WINDOW(shell->window_));
      shell->window_ = nullptr;
      return G_SOURCE_REMOVE;
    };
    quit_timer_ = g_timeout_add(kQuitFlushMs, close_now, this);
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(view_), "if (typeof window.__orvaneBeforeQuit === 'function') await window.__orvaneBeforeQuit();",
        -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer self) {
          auto* shell = static_cast<GtkShell*>(self);
          glib::ErrorSlot error;
          glib::Object<JSCValue> done{
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, error.out())};
          if (!done) {
            // Closing goes on; what the page could not write is named for the logs.
            std::fprintf(stderr, "quit hook failed: %s\n", error.message("no result"));
          }
          if (shell->quit_timer_) {
            g_source_remove(shell->quit_timer_);
            shell->quit_timer_ = 0;
            if (shell->window_) gtk_window_destroy(GTK_WINDOW(shell->window_));
            shell->window_ = nullptr;
          }
        },
        this);
    return TRUE;
  }

  static void disable_throttling(WebKitSettings* settings) {
    glib::Owned<WebKitFeatureList, webkit_feature_list_unref> features{webkit_settings_get_all_features()};
    for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
      std::string_view id = webkit_feature_get_identifier(feature);
      if (id == "HiddenPageDOMTimerThrottling" || id == "DOMTimersThrottling") {
        webkit_settings_set_feature_enabled(settings, feature, FALSE);
      }
    }
  }

  static gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string_view target = uri ? uri : "";
      // The window only ever shows the app origin.
      if (target.rfind(kAppUriPrefix, 0) == 0 || target == "orvane://localhost" || target == "about:blank") {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    return FALSE;
  }

  void serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    glib::Owned<GUri, g_uri_unref> parsed{g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr)};
    std::string host = parsed && g_uri_get_host(parsed.get()) ? g_uri_get_host(parsed.get()) : "";
    std::string raw_path = parsed ? g_uri_get_path(parsed.get()) : "";
    if (host != "localhost") {
      glib::Owned<GError, g_error_free> error{
          g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host")};
      webkit_uri_scheme_request_finish_error(request, error.get());
      return;
    }
    AssetResponse answer;
    if (options_.empty_page) {
      answer.mime = "text/html;charset=utf-8";
      answer.body = "<!doctype html><title>empty</title>";
      answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    } else {
      answer = serve_asset(*context_.assets, raw_path, context_.config.csp, &prepared_);
    }
    glib::Owned<GBytes, g_bytes_unref> bytes{g_bytes_new(answer.body.data(), answer.body.size())};
    glib::Object<GInputStream> stream{g_memory_input_stream_new_from_bytes(bytes.get())};
    glib::Object<WebKitURISchemeResponse> response{
        webkit_uri_scheme_response_new(stream.get(), answer.body.size())};
    webkit_uri_scheme_response_set_status(response.get(), answer.status, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), answer.mime.c_str());
    // The header set replaces the response's own headers, Content-Type included.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.mime.c_str());
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  void on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_ref(reply);
    // The answer is built in the message's own JavaScript context.
    JSCContext* js = jsc_value_get_context(message);
    g_object_ref(js);
    // A result goes back as its JSON text followed by one space (which
    // JSON.parse skips); a failure as the text {"ok":false,"error":…}, which
    // never ends in one. A result's text goes out as it was written.
    auto send = [reply, js](std::string text) {
      on_main_loop([reply, js, text = std::move(text)] {
        JSCValue* value = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        g_object_unref(js);
        webkit_script_message_reply_unref(reply);
      });
    };
    auto send_text = [send](std::string json_text) {
      json_text.push_back(' ');
      send(std::move(json_text));
    };
    auto send_result = [send, send_text](Result<Json> result) {
      if (result.ok()) {
        send_text(result.value().dump(-1, ' ', false, Json::error_handler_t::replace));
      } else {
        Json answer{{"ok", false}, {"error", result.code()}};
        send(answer.dump(-1, ' ', false, Json::error_handler_t::replace));
      }
    };
    Invocation call;
    call.app = this;
    call.respond = Responder(send_result, send_text);
    const char* uri = view_ ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_)) : nullptr;
    if (!uri || std::string_view(uri).rfind(kAppUriPrefix, 0) != 0) {
      call.respond.error("calls are accepted only from the app origin");
      return;
    }
    call.caller = Caller{"main", std::string(kAppOrigin)};
    // The handler is reachable from every frame; only the top frame's bridge
    // script knows the token.
    char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
    std::string_view body = text ? text : "";
    if (body.size() < bridge_token_.size() || !same_secret(body.substr(0, bridge_token_.size()), bridge_token_)) {
      g_free(text);
      call.respond.error("calls are accepted only from the app's main frame");
      return;
    }
    CallMessage parsed = parse_call_message(body.substr(bridge_token_.size()));
    g_free(text);
    if (parsed.problem == CallMessage::Problem::TooDeep && !parsed.too_deep_text.empty()) {
      call.respond.error(parsed.too_deep_text);
      return;
    }
    // Arguments that are not an object count as none, as they always have.
    if (parsed.problem != CallMessage::Problem::None && parsed.problem != CallMessage::Problem::ArgsNotObject) {
      call.respond.error("invalid command message");
      return;
    }
    call.command = std::move(parsed.command);
    call.args = std::move(parsed.args);
    route(std::move(call));
  }

  void route(Invocation call) { router_.route(std::move(call)); }

  void deliver(std::uint64_t channel, const std::string& json_text) {
    if (!view_) return;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "id", g_variant_new_double(static_cast<double>(channel)));
    g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(json_text.c_str()));
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(view_), "if (window.__orvaneDeliver) window.__orvaneDeliver(id, JSON.parse(message));", -1,
        g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void install_drop_hooks() {
    if (!builder_.webview_drag_hook && !builder_.window_drag_hook) return;
    GtkDropTarget* target = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(target), GTK_PHASE_CAPTURE);
    auto report = [](GtkShell* self, DragEvent::Kind kind, const GValue* value, double x, double y) {
      DragEvent event;
      event.kind = kind;
      event.x = x;
      event.y = y;
      if (value && G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) {
        for (GSList* l = static_cast<GSList*>(g_value_get_boxed(value)); l; l = l->next) {
          if (glib::Text path{g_file_get_path(G_FILE(l->data))}) event.paths.emplace_back(path.get());
        }
      }
      if (self->builder_.window_drag_hook) self->builder_.window_drag_hook(*self, "main", "window", event);
      if (self->builder_.webview_drag_hook) self->builder_.webview_drag_hook(*self, "main", "webview", event);
    };
    struct Ctx { GtkShell* self; decltype(report) fn; };
    auto* ctx = new Ctx{this, report};
    g_signal_connect_data(target, "enter", G_CALLBACK(+[](GtkDropTarget*, double x, double y, gpointer c) {
                            auto* ctx = static_cast<Ctx*>(c);
                            ctx->fn(ctx->self, DragEvent::Kind::Entered, nullptr, x, y);
                            return GDK_ACTION_COPY;
                          }), ctx, [](gpointer c, GClosure*) { delete static_cast<Ctx*>(c); },
                          static_cast<GConnectFlags>(0));
    g_signal_connect(target, "motion", G_CALLBACK(+[](GtkDropTarget*, double x, double y, gpointer c) {
                       auto* ctx = static_cast<Ctx*>(c);
                       ctx->fn(ctx->self, DragEvent::Kind::Over, nullptr, x, y);
                       return GDK_ACTION_COPY;
                     }), ctx);
    g_signal_connect(target, "leave", G_CALLBACK(+[](GtkDropTarget*, gpointer c) {
                       auto* ctx = static_cast<Ctx*>(c);
                       ctx->fn(ctx->self, DragEvent::Kind::Left, nullptr, 0, 0);
                     }), ctx);
    g_signal_connect(target, "drop", G_CALLBACK(+[](GtkDropTarget*, const GValue* value, double x, double y,
                                                    gpointer c) -> gboolean {
                       auto* ctx = static_cast<Ctx*>(c);
                       ctx->fn(ctx->self, DragEvent::Kind::Dropped, value, x, y);
                       return TRUE;
                     }), ctx);
    gtk_widget_add_controller(window_, GTK_EVENT_CONTROLLER(target));
  }

  // --- test builds: run a test inside the page, take a snapshot ---
  void on_loaded() {
    if (loaded_) return;
    loaded_ = true;
    prepared_.clear();  // files the page named but did not ask for
#ifdef ORVANE_TEST_BUILD
    if (!options_.run_test_file.empty()) {
      run_page_test();
      return;
    }
    if (!options_.snapshot_file.empty()) {
      take_snapshot(0);
      return;
    }
    if (options_.empty_page) {
      std::printf("ready\n");
      std::fflush(stdout);
      finish(0);
    }
#endif
  }

#ifdef ORVANE_TEST_BUILD
  // The web view's own round trip, the reference of the bridge benchmark: a
  // second handler that answers at once on the main thread. "set:TEXT" keeps
  // TEXT (answering ""), "get" answers it, anything else is answered with
  // itself.
  void install_bare_handler(WebKitUserContentManager* ucm) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "orvaneBare", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::orvaneBare",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                       auto* shell = static_cast<GtkShell*>(self);
                       char* text = jsc_value_to_string(message);
                       std::string_view body = text ? text : "";
                       const char* answer = text ? text : "";
                       if (body == "get") {
                         answer = shell->bare_text_.c_str();
                       } else if (body.rfind("set:", 0) == 0) {
                         shell->bare_text_ = body.substr(4);
                         answer = "";
                       }
                       JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), answer);
                       g_free(text);
                       webkit_script_message_reply_return_value(reply, value);
                       g_object_unref(value);
                       return TRUE;
                     }), this);
  }

  void run_page_test() {
    std::ifstream in(options_.run_test_file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", options_.run_test_file.c_str());
      finish(2);
      return;
    }
    std::stringstream body;
    body << gtk::kTestHarnessPrefix << in.rdbuf() << gtk::kTestHarnessSuffix;
    std::string text = body.str();
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(view_), text.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer self) {
          auto* shell = static_cast<GtkShell*>(self);
          glib::ErrorSlot error;
          glib::Object<JSCValue> value{
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out())};
          // The page asked for a relaunch: its test goes on in the new
          // process, and the call cut short here is no result.
          if (shell->relaunch_) return;
          int status = 1;
          if (!value) {
            std::printf("not ok - test file: %s\n0 passed, 1 failed\n", error.message("no result"));
          } else {
            glib::Text text{jsc_value_to_string(value.get())};
            Json report = Json::parse(text ? text.get() : "", nullptr, false);
            int passed = report.value("passed", 0);
            int failed = report.is_object() ? report.value("failed", 1) : 1;
            for (const auto& line : report.value("log", Json::array())) std::printf("%s\n", line.get<std::string>().c_str());
            std::printf("%d passed, %d failed\n", passed, failed);
            status = failed == 0 && passed > 0 ? 0 : 1;
          }
          std::fflush(stdout);
          if (!shell->options_.snapshot_file.empty()) {
            shell->take_snapshot(status);
          } else if (std::getenv("ORVANE_TEST_CLOSE")) {
            // Leave through the window's own close path, as a user would.
            shell->exit_status_ = status;
            gtk_window_close(GTK_WINDOW(shell->window_));
          } else {
            shell->finish(status);
          }
        },
        this);
  }

  void take_snapshot(int status) {
    snapshot_status_ = status;
    // Let layout and fonts settle for a few frames first.
    g_timeout_add(400, +[](gpointer self) -> gboolean {
      auto* shell = static_cast<GtkShell*>(self);
      webkit_web_view_get_snapshot(
          WEBKIT_WEB_VIEW(shell->view_), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* shell = static_cast<GtkShell*>(data);
            glib::ErrorSlot error;
            glib::Object<GdkTexture> texture{
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, error.out())};
            int status = shell->snapshot_status_;
            if (!texture || !gdk_texture_save_to_png(texture.get(), shell->options_.snapshot_file.c_str())) {
              std::fprintf(stderr, "snapshot failed: %s\n", error.message("could not save"));
              status = 1;
            }
            shell->finish(status);
          },
          shell);
      return G_SOURCE_REMOVE;
    }, this);
  }
#endif

  void finish(int status) {
    exit_status_ = status;
    g_application_quit(G_APPLICATION(app_));
  }

  // Runs the program again in this process: the executable path taken at
  // start (after an update it holds the new version, while /proc/self/exe
  // follows the old file), with the command line it was started with. The
  // unique application's bus name is given back first, so the new run owns
  // it rather than handing its start to a name whose owner is gone.
  static void relaunch_self(const std::string& app_id, const std::vector<std::string>& args) {
    const std::string& exe = platform::executable_path();
    if (exe.empty()) return;
    if (!app_id.empty()) {
      if (glib::Object<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)}) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
            g_variant_new("(s)", app_id.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
      }
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
  }

  Builder builder_;
  ApplicationContext context_;
  RunOptions options_;
  AppPaths paths_;
  // Held until the process ends (close-on-exec, so a relaunch retakes them).
  std::vector<LockFile> instance_locks_;
  TaskPool async_pool_;
  TaskPool blocking_pool_;
  PreparedAssets prepared_;
  gtk::FileDialogs dialogs_;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  WebKitNetworkSession* session_ = nullptr;
  std::optional<std::string> font_dir_;
  std::string bridge_token_;
  Router router_;
  std::map<std::string, std::set<std::uint64_t>> listeners_;
  bool loaded_ = false;
  bool closing_ = false;
  bool quit_signalled_ = false;
  guint quit_timer_ = 0;
  static constexpr guint kQuitFlushMs = 3000;
  bool relaunch_ = false;
  int exit_status_ = -1;
  int snapshot_status_ = 0;
#ifdef ORVANE_TEST_BUILD
  std::string bare_text_;
#endif
};

}  // namespace

int run_application(Builder builder, ApplicationContext context, RunOptions options, int argc, char** argv) {
  GtkShell shell(std::move(builder), std::move(context), std::move(options));
  return shell.run(argc, argv);
}

}  // namespace orvane::shell
