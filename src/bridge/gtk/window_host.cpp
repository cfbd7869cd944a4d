#include "bridge/gtk/window_host.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/embedded.h"
#include "bridge/core.h"
#include "platform/files.h"
#include "common/strings.h"
#include "bridge/gtk/dialogs.h"
#include "platform/platform.h"

namespace nimbra {

namespace bridge {

namespace {

constexpr const char* kHandlerName = "nimbra";
// Rejection text for a message that does not come from the page's own frames.
constexpr const char* kRefused = "拒绝调用：消息不是来自本程序的页面";

// Results larger than kParkAbove do not go back as the message's reply:
// turned into a script string and handed across, tens of megabytes cost
// WebKit seconds and hundreds of megabytes. The reply names a one-time id
// instead, and the shim fetches the result from the page's own scheme.
// WebKit moves scheme data into the page at only some 30-40 MB/s, so a result
// that compresses well goes as gzip and the page inflates it.
constexpr std::string_view kReplyPath = ".bridge/reply/";

struct HostState : std::enable_shared_from_this<HostState> {
    explicit HostState(const Registry& reg) : calls(reg) {}
    PageSource page;
    std::string csp;
    std::string token;
    CallExecutor calls;
    ParkedReplies replies;

    // GTK thread only.
    GtkWidget* window = nullptr;
    std::unique_ptr<platform::GtkDialogs> dialogs;

    std::mutex mu;
    bool alive = true;  // mu; false once the window has gone
};

std::string noDisplayText() {
    const char* d = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    std::string why;
    if (!platform::hasDisplay())
        why = "没有图形显示（DISPLAY 未设置）";
    else
        why = fmt::format("无法连接图形显示 {}", d && *d ? d : w);
    return fmt::format("无法打开窗口：{}；没有桌面时请用 --serve 启动，在浏览器中打开界面", why);
}

// ---------------------------------------------------------------- page files

bool isOwnPage(std::string_view uri) {
    std::string origin = kPageOrigin;
    return uri == origin || hasPrefix(uri, origin + "/");
}

// A parked result, for the shim: only from the page's own origin, with the
// run's token, once.
std::optional<PageFile> parkedReply(HostState* st, WebKitURISchemeRequest* request, std::string_view id) {
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
    const char* given = h ? soup_message_headers_get_one(h, "X-Bridge-Token") : nullptr;
    if (!given || !tokenEquals(given, st->token)) return std::nullopt;
    auto body = st->replies.take(id);
    if (!body) return std::nullopt;
    PageFile f{std::move(body->data), "application/json; charset=utf-8"};
    // Not Content-Encoding: WebKit's scheme layer would not decode it.
    // The scheme's answers count as cross-origin to fetch: the header must
    // be exposed to be read.
    if (body->gzip) f.headers.emplace_back("X-Bridge-Encoding", "gzip");
    f.headers.emplace_back("Access-Control-Expose-Headers", "X-Bridge-Encoding");
    return f;
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* st = static_cast<HostState*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* p = webkit_uri_scheme_request_get_path(request);
    std::string name = p ? p : "";
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (name.empty()) name = "index.html";
    std::optional<PageFile> f;
    if (isOwnPage(uri) && name.find("..") == std::string::npos)
        f = hasPrefix(name, kReplyPath) ? parkedReply(st, request, std::string_view(name).substr(kReplyPath.size()))
                                        : st->page(name);
    if (!f) {
        GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", name.c_str());
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    auto* body = new std::string(std::move(f->data));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer s) { delete static_cast<std::string*>(s); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    webkit_uri_scheme_response_set_content_type(resp, f->mime.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Content-Type", f->mime.c_str());
    for (const auto& [k, v] : pageHeaders(st->csp)) soup_message_headers_append(h, k.c_str(), v.c_str());
    for (const auto& [k, v] : f->headers) soup_message_headers_append(h, k.c_str(), v.c_str());
    // Module scripts are fetched in CORS mode, even from their own origin.
    soup_message_headers_append(h, "Access-Control-Allow-Origin", kPageOrigin);
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// -------------------------------------------------------------------- bridge

// A call on its way back to the page.
struct Delivery {
    std::shared_ptr<HostState> st;
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::string text;  // "r" + result JSON, "f" + parked id, or "e" + {message, kind}
};

gboolean deliver(gpointer p) {
    std::unique_ptr<Delivery> d(static_cast<Delivery*>(p));
    bool alive;
    {
        std::lock_guard lk(d->st->mu);
        alive = d->st->alive;
    }
    if (alive) {
        auto* s = new std::string(std::move(d->text));
        GBytes* b = g_bytes_new_with_free_func(s->data(), s->size(),
                                               [](gpointer x) { delete static_cast<std::string*>(x); }, s);
        JSCValue* v = jsc_value_new_string_from_bytes(d->js, b);
        webkit_script_message_reply_return_value(d->reply, v);
        g_object_unref(v);
        g_bytes_unref(b);
    }
    webkit_script_message_reply_unref(d->reply);
    g_object_unref(d->js);
    return G_SOURCE_REMOVE;
}

void replyNow(JSCValue* msg, WebKitScriptMessageReply* reply, const std::string& text) {
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(msg), text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
}

// Message: "<token> <Operation> <JSON array of arguments>".
gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply, gpointer data) {
    auto* st = static_cast<HostState*>(data);
    if (!jsc_value_is_string(msg)) {
        replyNow(msg, reply, "e" + errorJson(Error(kRefused)));
        return TRUE;
    }
    GBytes* bytes = jsc_value_to_string_as_bytes(msg);
    gsize n = 0;
    auto* raw = static_cast<const char*>(g_bytes_get_data(bytes, &n));
    std::string_view text(raw ? raw : "", raw ? n : 0);
    auto sp = text.find(' ');
    auto given = text.substr(0, sp == std::string_view::npos ? text.size() : sp);
    // The reply signal carries no frame: the origin is proven by the per-run
    // secret that only the shim in the page's own frames holds.
    if (sp == std::string_view::npos || !tokenEquals(given, st->token)) {
        g_bytes_unref(bytes);
        replyNow(msg, reply, "e" + errorJson(Error(kRefused)));
        return TRUE;
    }
    auto d = std::make_unique<Delivery>();
    d->st = st->shared_from_this();
    d->reply = webkit_script_message_reply_ref(reply);
    d->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(msg)));
    auto* dp = d.release();
    // The arguments (megabytes of image data at times) are decoded on the
    // call's thread, not on the GTK thread.
    bool started = st->calls.run([dp, bytes, sp, reg = &st->calls.registry()] {
        gsize len = 0;
        auto* s = static_cast<const char*>(g_bytes_get_data(bytes, &len));
        std::string_view all(s, len);
        auto rest = all.substr(sp + 1);
        auto sp2 = rest.find(' ');
        std::string name(rest.substr(0, sp2));
        Result<json> args = json::array();
        if (sp2 != std::string_view::npos) args = parseCallArgs(rest.substr(sp2 + 1));
        g_bytes_unref(bytes);
        if (!args.ok()) {
            dp->text = "e" + errorJson(args.error());
        } else {
            auto r = reg->invoke(name, *args);
            if (!r.ok()) {
                dp->text = "e" + errorJson(r.error());
            } else {
                std::string result = resultText(std::move(r).value());
                std::optional<std::string> id;
                if (result.size() > kParkAbove) {
                    ParkedReplies::Body body;
                    if (auto z = gzipIfWorthIt(result)) {
                        body.data = std::move(*z);
                        body.gzip = true;
                    } else {
                        body.data = std::move(result);
                    }
                    id = dp->st->replies.park(std::move(body));
                    // Over the cap: the ordinary reply, slow but whole.
                    if (!id && !body.gzip) result = std::move(body.data);
                }
                if (id) {
                    dp->text = "f" + *id;
                } else {
                    dp->text.reserve(result.size() + 1);
                    dp->text = "r";
                    dp->text += result;
                }
            }
        }
        g_idle_add_full(G_PRIORITY_DEFAULT, deliver, dp, nullptr);
    });
    if (!started) {
        g_bytes_unref(bytes);
        dp->text = "e" + errorJson(Error(ErrorKind::busy, "无法启动工作线程，请稍后重试"));
        deliver(dp);
    }
    return TRUE;
}

// ---------------------------------------------------------------- navigation

bool isHttp(std::string_view uri) {
    auto l = toLowerASCII(uri.substr(0, 8));
    return hasPrefix(l, "http://") || hasPrefix(l, "https://");
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (isOwnPage(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // Links to web pages belong in the user's browser; a frame's own load
    // (no gesture, no new window) is just refused.
    if (isHttp(uri) && (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                        webkit_navigation_action_is_user_gesture(nav)))
        try {
            std::thread([uri] { (void)platform::openExternal(uri); }).detach();
        } catch (const std::system_error&) {
        }
    return TRUE;
}

GtkWidget* onCreateView(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    if (reason == WEBKIT_WEB_PROCESS_CRASHED || reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) {
        std::fprintf(stderr, "web process ended (%d); reloading the page\n", static_cast<int>(reason));
        webkit_web_view_reload(view);
    }
    return FALSE;
}

// ------------------------------------------------------------------- window

void onWindowDestroy(GtkWidget*, gpointer data) {
    auto* st = static_cast<HostState*>(data);
    st->window = nullptr;
    if (st->dialogs) st->dialogs->parentGone();
    gtk_main_quit();
}

}  // namespace

PageSource embeddedPage() {
    return [](std::string_view name) -> std::optional<PageFile> {
        const auto* f = embedded::pageFile(name);
        if (!f) return std::nullopt;
        return PageFile{std::string(f->data), std::string(embedded::mimeFor(name))};
    };
}

std::string windowShim(const std::vector<std::string>& names, const std::string& token) {
    return shimScript("bridge_window.js", {{"ORIGIN", json(kPageOrigin).dump()},
                                           {"HANDLER", json(kHandlerName).dump()},
                                           {"TOKEN", json(token).dump()},
                                           {"NAMES", json(names).dump()}});
}

Status runWindowHost(const Registry& reg, const WindowOptions& opt) {
    if (!gtk_init_check(nullptr, nullptr)) return Error(noDisplayText());

    auto st = std::make_shared<HostState>(reg);
    st->page = opt.page ? opt.page : embeddedPage();
    st->csp = opt.csp.empty() ? std::string(kPageCSP) : opt.csp;
    st->token = opt.token.empty() ? newBridgeToken() : opt.token;

    WebKitWebsiteDataManager* data = nullptr;
    if (opt.dataDir.empty()) {
        data = webkit_website_data_manager_new_ephemeral();
    } else {
        (void)makePrivateDirs(opt.dataDir);
        auto cache = opt.dataDir / "cache";
        data = webkit_website_data_manager_new("base-data-directory", opt.dataDir.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr);
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                     (opt.dataDir / "cookies.sqlite").c_str(),
                                                     WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    WebKitWebContext* wctx = webkit_web_context_new_with_website_data_manager(data);
    auto* sec = webkit_web_context_get_security_manager(wctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_local(sec, kPageScheme);
    webkit_web_context_register_uri_scheme(wctx, kPageScheme, onSchemeRequest, st.get(), nullptr);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::nimbra", G_CALLBACK(onScriptMessage), st.get());
    std::string allow = std::string(kPageOrigin) + "/*";
    const char* allowList[] = {allow.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(windowShim(reg.names(), st->token).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm,
                                              nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, std::getenv("NIMBRA_WEB_INSPECTOR") != nullptr);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, std::getenv("NIMBRA_WEB_CONSOLE") != nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(onCreateView), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), nullptr);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    st->window = win;
    gtk_window_set_title(GTK_WINDOW(win), opt.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), opt.width, opt.height);
    GdkGeometry geo{};
    geo.min_width = opt.minWidth;
    geo.min_height = opt.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    g_signal_connect(win, "destroy", G_CALLBACK(onWindowDestroy), st.get());
    gtk_widget_show_all(win);
    webkit_web_view_load_uri(view, (std::string(kPageOrigin) + "/" + opt.startPage).c_str());
    gtk_widget_grab_focus(GTK_WIDGET(view));

    if (opt.nativeDialogs) {
        st->dialogs = std::make_unique<platform::GtkDialogs>(win);
        st->dialogs->install();
    }

    if (opt.onReady) {
        std::weak_ptr<HostState> weak = st;
        opt.onReady(WindowContext{[weak] {
            platform::runOnGtkThread([weak] {
                auto s = weak.lock();
                if (s && s->window) gtk_widget_destroy(s->window);
            });
        }});
    }

    gtk_main();

    {
        std::lock_guard lk(st->mu);
        st->alive = false;
    }
    // Workers waiting on a dialog get their "cancelled" before the calls
    // are waited for.
    if (st->dialogs) st->dialogs->close();
    if (st->window) gtk_widget_destroy(st->window);
    if (!st->calls.shutdown(opt.callGrace)) {
        if (opt.onCallsLeft) opt.onCallsLeft(st->calls.running());
        // Without a handler the registry must outlive the calls: wait.
        (void)st->calls.shutdown(std::chrono::hours(24 * 365));
    }

    g_signal_handlers_disconnect_by_data(ucm, st.get());
    g_object_unref(ucm);
    g_object_unref(wctx);
    g_object_unref(data);
    // Let GTK finish the teardown it queued.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    return okStatus();
}

}  // namespace bridge
}  // namespace nimbra
