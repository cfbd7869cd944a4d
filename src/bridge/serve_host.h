// The serve host: the page and the bridge over HTTP on 127.0.0.1, for a
// browser, automation and machines without a display.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "bridge/registry.h"

namespace nimbra::bridge {

// Content-Security-Policy of the page in every host.
extern const char* const kPageCSP;
// Script that defines window.nimbra.App over fetch (serve mode).
std::string_view serveShim();

class ServeHost {
public:
    ServeHost(const Registry& reg, std::string token);
    ~ServeHost();
    // Binds 127.0.0.1:port (0 = any free port). Returns the bound port.
    Result<int> bind(int port);
    // Serves until stop(); blocks.
    void run();
    void stop();
    int port() const { return port_; }
    const std::string& token() const { return token_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string token_;
    int port_ = 0;
};

// Random token for the serve host.
std::string newBridgeToken();

}  // namespace nimbra::bridge
