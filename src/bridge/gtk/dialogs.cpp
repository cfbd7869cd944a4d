// Native file choosers and message boxes of the window (GTK).
#include "bridge/gtk/dialogs.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "common/strings.h"

namespace nimbra::platform {

namespace {

// A value some GTK-thread job hands to a waiting worker, exactly once.
template <class T>
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    void set(T v) {
        std::lock_guard lk(mu);
        if (value) return;
        value = std::move(v);
        cv.notify_all();
    }
    T wait() {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return value.has_value(); });
        return *value;
    }
};


}  // namespace

struct DialogState {
    GtkWindow* parent = nullptr;  // GTK thread only

    // Jobs that workers wait on, cancelled when the dialogs close.
    std::mutex mu;
    bool alive = true;
    uint64_t nextJob = 1;
    std::map<uint64_t, std::function<void()>> cancels;      // mu
    std::map<gpointer, std::function<void()>> openDialogs;  // GTK thread only

    // Registers a cancel function; false when the dialogs are already closed.
    bool addCancel(uint64_t& id, std::function<void()> c) {
        std::lock_guard lk(mu);
        if (!alive) return false;
        id = nextJob++;
        cancels[id] = std::move(c);
        return true;
    }
    void dropCancel(uint64_t id) {
        std::lock_guard lk(mu);
        cancels.erase(id);
    }
};

// Runs fn on the GTK thread (at once when already on it).
void runOnGtkThread(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool onGtkThread() { return g_main_context_is_owner(g_main_context_default()); }

namespace {


GtkWindow* parentOf(DialogState* st) { return st->parent; }

GtkFileChooserNative* makeChooser(DialogState* st, const DialogRequest& req) {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    if (req.kind == DialogKind::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
    if (req.kind == DialogKind::Folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    auto* native = gtk_file_chooser_native_new(req.title.c_str(), parentOf(st), action, nullptr, nullptr);
    auto* fc = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_file_chooser_set_local_only(fc, TRUE);
    gtk_file_chooser_set_show_hidden(fc, FALSE);
    gtk_file_chooser_set_create_folders(fc, FALSE);
    if (!req.startDir.empty()) gtk_file_chooser_set_current_folder(fc, req.startDir.c_str());
    if (req.kind == DialogKind::Save) {
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        if (!req.defaultName.empty()) gtk_file_chooser_set_current_name(fc, req.defaultName.c_str());
    }
    if (req.kind != DialogKind::Folder) {
        for (const auto& f : req.filters) {
            GtkFileFilter* ff = gtk_file_filter_new();
            gtk_file_filter_set_name(ff, f.name.c_str());
            for (auto& pat : split(f.pattern, ";")) {
                auto t = trimSpace(pat);
                if (t.empty()) continue;
                // "*.*" means every file, with or without a dot.
                gtk_file_filter_add_pattern(ff, t == "*.*" ? "*" : t.c_str());
            }
            gtk_file_chooser_add_filter(fc, ff);  // takes the floating ref
        }
    }
    return native;
}

std::string chosenPath(GtkFileChooserNative* native, gint response) {
    if (response != GTK_RESPONSE_ACCEPT) return "";
    char* fn = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
    std::string path = fn ? fn : "";
    g_free(fn);
    return path;
}

struct ChooserJob {
    std::shared_ptr<DialogState> st;
    std::function<void(std::string)> done;
};

void onChooserResponse(GtkNativeDialog* native, gint response, gpointer p) {
    std::unique_ptr<ChooserJob> job(static_cast<ChooserJob*>(p));
    job->st->openDialogs.erase(native);
    job->done(chosenPath(GTK_FILE_CHOOSER_NATIVE(native), response));
    g_object_unref(native);
}

Result<std::string> runChooser(const std::shared_ptr<DialogState>& st, const DialogRequest& req) {
    if (onGtkThread()) {  // a nested loop is the only way to block here
        auto* native = makeChooser(st.get(), req);
        auto path = chosenPath(native, gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)));
        g_object_unref(native);
        return path;
    }
    auto w = std::make_shared<Waiter<std::string>>();
    uint64_t id = 0;
    if (!st->addCancel(id, [w] { w->set(""); })) return std::string();
    runOnGtkThread([st, req, w, id] {
        {
            std::lock_guard lk(st->mu);
            if (!st->alive) return;
        }
        auto* native = makeChooser(st.get(), req);
        auto* job = new ChooserJob{st, [st, w, id](std::string path) {
                                       st->dropCancel(id);
                                       w->set(std::move(path));
                                   }};
        st->openDialogs[native] = [native] { gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native)); };
        g_signal_connect(native, "response", G_CALLBACK(onChooserResponse), job);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    });
    return w->wait();
}

GtkWidget* makeMessage(DialogState* st, MessageKind kind, const std::string& title, const std::string& text) {
    bool q = kind == MessageKind::Question;
    GtkWidget* dlg = gtk_message_dialog_new(parentOf(st), GTK_DIALOG_MODAL, q ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                            q ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
    return dlg;
}

bool answerOf(gint response) { return response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK; }

struct MessageJob {
    std::shared_ptr<DialogState> st;
    std::function<void(bool)> done;
};

void onMessageResponse(GtkDialog* dlg, gint response, gpointer p) {
    std::unique_ptr<MessageJob> job(static_cast<MessageJob*>(p));
    job->st->openDialogs.erase(dlg);
    job->done(answerOf(response));
    gtk_widget_destroy(GTK_WIDGET(dlg));
}

bool runMessage(const std::shared_ptr<DialogState>& st, MessageKind kind, const std::string& title,
                const std::string& text) {
    if (onGtkThread()) {
        GtkWidget* dlg = makeMessage(st.get(), kind, title, text);
        bool yes = answerOf(gtk_dialog_run(GTK_DIALOG(dlg)));
        gtk_widget_destroy(dlg);
        return yes;
    }
    auto w = std::make_shared<Waiter<bool>>();
    uint64_t id = 0;
    if (!st->addCancel(id, [w] { w->set(false); })) return false;
    runOnGtkThread([st, kind, title, text, w, id] {
        {
            std::lock_guard lk(st->mu);
            if (!st->alive) return;
        }
        GtkWidget* dlg = makeMessage(st.get(), kind, title, text);
        auto* job = new MessageJob{st, [st, w, id](bool yes) {
                                       st->dropCancel(id);
                                       w->set(yes);
                                   }};
        // The close button and Escape answer like "No".
        st->openDialogs[dlg] = [dlg] { gtk_widget_destroy(dlg); };
        g_signal_connect(dlg, "response", G_CALLBACK(onMessageResponse), job);
        gtk_widget_show_all(dlg);
    });
    return w->wait();
}

}  // namespace

GtkDialogs::GtkDialogs(void* parentWindow) : st_(std::make_shared<DialogState>()) {
    st_->parent = static_cast<GtkWindow*>(parentWindow);
}

GtkDialogs::~GtkDialogs() { close(); }

void GtkDialogs::install() {
    auto st = st_;
    setDialogProvider([st](const DialogRequest& r) { return runChooser(st, r); });
    setMessageProvider([st](MessageKind k, const std::string& t, const std::string& x) { return runMessage(st, k, t, x); });
}

void GtkDialogs::parentGone() { st_->parent = nullptr; }

void GtkDialogs::close() {
    if (!st_) return;
    setDialogProvider(nullptr);
    setMessageProvider(nullptr);
    std::map<uint64_t, std::function<void()>> cancels;
    {
        std::lock_guard lk(st_->mu);
        if (!st_->alive) return;
        st_->alive = false;
        cancels.swap(st_->cancels);
    }
    for (auto& [id, c] : cancels) c();
    auto open = std::move(st_->openDialogs);
    for (auto& [w, closeFn] : open) closeFn();
}

}  // namespace nimbra::platform
