#include "app.h"

namespace nimbra {

App::App(std::string profile)
    : settings(std::move(profile)),
      proxies([this] { return settings.snapshot().Proxy; }),
      cloud(proxies),
      browser(settings, proxies) {}

void App::startup(WindowContext c) {
    std::lock_guard lk(ctxMu_);
    ctx_ = std::make_shared<WindowContext>(std::move(c));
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
