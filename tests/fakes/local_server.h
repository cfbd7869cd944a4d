// A cpp-httplib server on 127.0.0.1 with an OS-chosen port, running on its
// own thread for the lifetime of the object. Routes are added before start().
#pragma once
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace nimbra::fakes {

class LocalHttpServer {
public:
    // threads: worker threads for concurrent requests (0 = httplib's default).
    explicit LocalHttpServer(int threads = 0);
    // A TLS server with a fresh self-signed certificate for 127.0.0.1.
    static std::unique_ptr<LocalHttpServer> tls(int threads = 0);
    ~LocalHttpServer();

    httplib::Server& server() { return *svr_; }
    void start();
    void stop();
    int port() const { return port_; }
    std::string url(const std::string& path = "/") const;
    // PEM text of the certificate (TLS servers only).
    const std::string& certPEM() const { return certPEM_; }

private:
    LocalHttpServer(std::unique_ptr<httplib::Server> svr, std::string certPEM, int threads);
    std::unique_ptr<httplib::Server> svr_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = false;
    std::string certPEM_;
};

}  // namespace nimbra::fakes
