#include "app/app.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace nimbra {

namespace {

// The page asks whether to install a downloaded update once the seller is
// logged in; a desktop message box at start would cover the login card.
UpdaterOptions pageAsksToInstall(UpdaterOptions o) {
    o.askInstall = nullptr;
    return o;
}

}  // namespace

App::App(std::string profile)
    : settings(std::move(profile)),
      proxies([this] { return settings.snapshot().Proxy; }),
      cloud(proxies),
      browser(settings, proxies),
      update(pageAsksToInstall(defaultUpdaterOptions(
          settings.profile(), [this](http::Duration t) { return proxies.downloadClient(t); },
          [this] { quitOrExit(); }))) {}

void App::startup(WindowContext c) {
    {
        std::lock_guard lk(ctxMu_);
        ctx_ = std::make_shared<WindowContext>(std::move(c));
    }
    // Automation that drives the version panel alone turns the automatic
    // check off, so that no download of its own is under way or done.
    const char* autoCheck = std::getenv("NIMBRA_UPDATE_AUTO_CHECK");
    if (!autoCheck || std::string_view(autoCheck) != "0") update.startAutoCheck();
}

void App::quitOrExit() {
    std::shared_ptr<WindowContext> c;
    {
        std::lock_guard lk(ctxMu_);
        c = ctx_;
    }
    if (c && c->quit) return c->quit();
    std::fflush(nullptr);
    std::_Exit(0);
}

void App::quit() {
    std::shared_ptr<WindowContext> c;
    {
        std::lock_guard lk(ctxMu_);
        c = ctx_;
    }
    if (c && c->quit) c->quit();
}

}  // namespace nimbra
