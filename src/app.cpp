#include "app.h"

#include <cstdio>
#include <cstdlib>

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
    update.startAutoCheck();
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
