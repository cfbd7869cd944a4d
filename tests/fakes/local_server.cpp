#include "local_server.h"

#include "platform/listen.h"

// TLS servers need httplib's OpenSSL side: the Linux build has it, the
// Windows test build has no OpenSSL (tls() throws there).
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#endif

#include <chrono>
#include <stdexcept>

namespace nimbra::fakes {

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
namespace {

struct KeyCert {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

// A P-256 key and a one-day certificate for 127.0.0.1 / localhost.
KeyCert makeSelfSigned() {
    KeyCert kc;
    kc.key = EVP_EC_gen("P-256");
    if (!kc.key) throw std::runtime_error("key generation failed");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, kc.key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")) {
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(x, kc.key, EVP_sha256());
    kc.cert = x;
    return kc;
}

std::string pemOf(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

}  // namespace

#endif

LocalHttpServer::LocalHttpServer(int threads) : LocalHttpServer(std::make_unique<httplib::Server>(), "", threads) {}

LocalHttpServer::LocalHttpServer(std::unique_ptr<httplib::Server> svr, std::string certPEM, int threads)
    : svr_(std::move(svr)), tls_(!certPEM.empty()), certPEM_(std::move(certPEM)) {
    if (threads > 0) svr_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
}

std::unique_ptr<LocalHttpServer> LocalHttpServer::tls(int threads) {
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
    (void)threads;
    throw std::runtime_error("TLS test servers need OpenSSL");
#else
    KeyCert kc = makeSelfSigned();
    auto svr = std::make_unique<httplib::SSLServer>(kc.cert, kc.key);
    std::string pem = pemOf(kc.cert);
    X509_free(kc.cert);
    EVP_PKEY_free(kc.key);
    return std::unique_ptr<LocalHttpServer>(new LocalHttpServer(std::move(svr), pem, threads));
#endif
}

LocalHttpServer::~LocalHttpServer() { stop(); }

void LocalHttpServer::start() {
    port_ = svr_->bind_to_any_port("127.0.0.1");
    if (port_ > 0) deepenListenBacklog(port_);
    if (port_ <= 0) throw std::runtime_error("bind failed");
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    // Connections queue in the backlog meanwhile; stop() needs the loop running.
    for (int i = 0; i < 2000 && !svr_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LocalHttpServer::stop() {
    if (thread_.joinable()) {
        svr_->stop();
        thread_.join();
    }
}

std::string LocalHttpServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace nimbra::fakes
