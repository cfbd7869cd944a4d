// The desktop's proxy settings through GSettings.
#include <gio/gio.h>

#include "common/strings.h"
#include "platform/platform.h"

namespace nimbra::platform {

namespace {

// GSettings aborts on an unknown schema, so look it up first.
GSettings* proxySettings(const char* schemaId) {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    if (!src) return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(src, schemaId, TRUE);
    if (!schema) return nullptr;
    GSettings* s = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    return s;
}

std::string hostPort(const char* schemaId) {
    GSettings* s = proxySettings(schemaId);
    if (!s) return {};
    gchar* host = g_settings_get_string(s, "host");
    int port = g_settings_get_int(s, "port");
    std::string h = host ? trimSpace(host) : std::string();
    g_free(host);
    g_object_unref(s);
    if (h.empty() || port <= 0) return {};
    return h + ":" + std::to_string(port);
}

}  // namespace

// The desktop's manual proxy stands in for the per-user Internet Settings:
// manual mode is ProxyEnable, the https host (else the http host) is the
// address, as the registry list rule would pick it.
std::string desktopProxy() {
    GSettings* s = proxySettings("org.gnome.system.proxy");
    if (!s) return {};
    gchar* mode = g_settings_get_string(s, "mode");
    bool manual = mode && std::string_view(mode) == "manual";
    g_free(mode);
    g_object_unref(s);
    if (!manual) return {};
    std::string https = hostPort("org.gnome.system.proxy.https");
    if (!https.empty()) return https;
    return hostPort("org.gnome.system.proxy.http");
}


}  // namespace nimbra::platform
