// devstack: the local demo services on 127.0.0.1, for scripts/run and the page
// tests. Starts the fake services, writes a sample mass-update workbook whose
// pictures it serves, prints how to log in, and writes an env file that points
// the program at all of it. Runs until SIGINT/SIGTERM.
// With --state-dir the demo account (password, points ledger, logins) and the
// seller centre's logins and images are kept there, so a second start goes
// on where the first stopped; without it every start is fresh.
#include <sodium.h>
#include <sys/prctl.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <httplib.h>

#include "platform/files.h"
#include "common/json.h"
#include "fake_chat.h"
#include "fake_cloud.h"
#include "fake_imagehost.h"
#include "fake_relay.h"
#include "sample_catalog.h"
#include "fake_seller.h"
#include "fake_zhixia.h"
#include "common/settings.h"
#include "install/update_package.h"

namespace fs = std::filesystem;
using namespace nimbra;

namespace {

struct Options {
    fs::path envFile;
    fs::path workbook;
    fs::path stateDir;  // empty: nothing kept across starts
    int products = 120;
    std::string user = "demo";
    double points = 2000;  // a new account's
    int relayDelayMs = 0;
    int chatDelayMs = 0;
    int concLimit = 0;  // the demo account's batch concurrency; 0 = the page's default
    bool concLimitGiven = false;
    fs::path updatePackage;  // a signed package offered as a newer version
    std::string updateVersion;
};

void usage() {
    std::cerr << "usage: devstack [--env-file PATH] [--workbook PATH] [--state-dir PATH] [--products N]\n"
                 "                [--user NAME] [--points N] [--relay-delay-ms MS] [--chat-delay-ms MS] [--conc-limit N]\n"
                 "                [--offer-update SIGNED_PACKAGE VERSION]   (VERSION as the package was signed)\n";
}

bool parseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--env-file" && value(v)) {
            o.envFile = v;
        } else if (a == "--workbook" && value(v)) {
            o.workbook = v;
        } else if (a == "--state-dir" && value(v)) {
            o.stateDir = v;
        } else if (a == "--products" && value(v)) {
            o.products = std::atoi(v.c_str());
            if (o.products < 1 || o.products > 5000) return false;
        } else if (a == "--user" && value(v)) {
            o.user = v;
        } else if (a == "--points" && value(v)) {
            o.points = std::atof(v.c_str());
        } else if (a == "--relay-delay-ms" && value(v)) {
            o.relayDelayMs = std::clamp(std::atoi(v.c_str()), 0, 600000);
        } else if (a == "--chat-delay-ms" && value(v)) {
            o.chatDelayMs = std::clamp(std::atoi(v.c_str()), 0, 60000);
        } else if (a == "--offer-update" && value(v)) {
            o.updatePackage = v;
            if (!value(o.updateVersion) || o.updateVersion.empty()) return false;
        } else if (a == "--conc-limit" && value(v)) {
            o.concLimit = std::atoi(v.c_str());
            if (o.concLimit < 0 || o.concLimit > 10000) return false;
            o.concLimitGiven = true;
        } else {
            return false;
        }
    }
    return true;
}

// A readable one-off password: letters and digits without look-alikes.
std::string newPassword() {
    static const char kAlphabet[] = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string s;
    for (int i = 0; i < 12; i++) s += kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
    return s;
}

// Secrets and ports kept in the state folder: "secrets.json" (0600, written
// once per missing value) and "ports.json".
struct DemoState {
    fs::path dir;
    json secrets = json::object();
    json ports = json::object();

    bool open(const fs::path& d) {
        dir = d;
        if (!makePrivateDirs(dir).ok()) return false;
        auto load = [](const fs::path& p) {
            auto text = readFile(p, 1u << 20);
            auto j = text.ok() ? json::parse(*text, nullptr, false) : json();
            return j.is_object() ? j : json::object();
        };
        secrets = load(dir / "secrets.json");
        ports = load(dir / "ports.json");
        return true;
    }
    // The kept value, or a new one that is kept from now on.
    std::string secret(const std::string& name, const std::function<std::string()>& make) {
        if (auto it = secrets.find(name); it != secrets.end() && it->is_string() && !it->get<std::string>().empty())
            return it->get<std::string>();
        std::string v = make();
        secrets[name] = v;
        if (!dir.empty()) (void)writeFileAtomic(dir / "secrets.json", secrets.dump(2));
        return v;
    }
    int port(const std::string& name) const { return ports.value(name, 0); }
    void savePorts(const json& p) {
        ports = p;
        if (!dir.empty()) (void)writeFileAtomic(dir / "ports.json", ports.dump(2));
    }
};

// Single-quoted for sh; the env file is sourced by scripts/run.
std::string shQuote(const std::string& v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// A keyword workbook as the keyword site exports it: a title row, then a
// header in traditional script, then the simulator's hot words.
bool writeKeywordWorkbook(const fs::path& path) {
    lxw_workbook* wb = workbook_new(path.c_str());
    if (!wb) return false;
    lxw_worksheet* ws = workbook_add_worksheet(wb, "熱搜詞");
    worksheet_write_string(ws, 0, 0, "知蝦 熱搜詞導出（示例）", nullptr);
    const char* head[] = {"熱搜詞", "類目", "商品數", "搜索指數", "日均搜索"};
    for (int c = 0; c < 5; c++) worksheet_write_string(ws, 1, lxw_col_t(c), head[c], nullptr);
    lxw_row_t r = 2;
    for (auto& h : fakes::FakeZhixia::sampleHotWords()) {
        if (h.word.empty()) continue;
        const std::string cells[] = {h.word, h.cat, h.itemCount, h.searchIdx, h.avgSearch};
        for (int c = 0; c < 5; c++) worksheet_write_string(ws, r, lxw_col_t(c), cells[c].c_str(), nullptr);
        r++;
    }
    return workbook_close(wb) == LXW_NO_ERROR;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parseArgs(argc, argv, opt)) {
        usage();
        return 2;
    }
    if (sodium_init() < 0) return 1;

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // Go away with whoever started us (a test runner that was killed, scripts/run).
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    DemoState state;
    bool keep = !opt.stateDir.empty();
    if (keep && !state.open(opt.stateDir)) {
        std::cerr << "devstack: cannot use the state folder " << opt.stateDir.string() << std::endl;
        return 1;
    }

    fakes::SampleImageHost images;
    if (auto st = images.start(state.port("images")); !st.ok()) {
        std::cerr << st.errorText() << std::endl;
        return 1;
    }

    fs::path dir = opt.envFile.empty() ? fs::temp_directory_path() : opt.envFile.parent_path();
    if (dir.empty()) dir = fs::current_path();
    fs::path workbook = opt.workbook.empty() ? dir / "商品媒体批量更新_示例.xlsx" : opt.workbook;
    auto products = fakes::sampleProducts(opt.products, images.imageBase());
    if (auto st = fakes::writeMassUpdateWorkbook(workbook, products); !st.ok()) {
        std::cerr << st.errorText() << std::endl;
        return 1;
    }
    workbook = fs::absolute(workbook);
    fs::path keywords = fs::absolute(workbook.parent_path() / "知虾热搜词_示例.xlsx");
    if (!writeKeywordWorkbook(keywords)) {
        std::cerr << "devstack: cannot write " << keywords.string() << std::endl;
        return 1;
    }

    // The relay makes visibly new pictures from the first reference; the
    // cloud service hands it out and keeps the points.
    // Its "url" answers and the pictures of generation tests (/gen/<name>.png,
    // which carry their name so relay rules can pick a product) live here.
    fakes::FakeImageHost genImages;
    fakes::FakeRelay relay(&genImages);
    relay.setDefault(fakes::RelayAnswer::b64(opt.relayDelayMs));
    fakes::FakeCloud cloud(keep ? (opt.stateDir / "cloud.sqlite").string() : std::string(":memory:"));
    if (!cloud.start()) {
        std::cerr << "devstack: the cloud service cannot start" << std::endl;
        return 1;
    }
    // A kept account keeps its password, points and logins: only what is
    // missing is made.
    std::string password = state.secret("password:" + opt.user, newPassword);
    std::string adminPassword = state.secret("password:admin", newPassword);
    bool keptAccount = cloud.points(opt.user) >= 0;
    if (!keptAccount) {
        cloud.addAccount(opt.user, password, opt.points, false, opt.concLimit);
    } else {
        cloud.setPassword(opt.user, password);
        // Logins carry the concurrency they were given: a changed one ends
        // them, so the next login brings the new value.
        if (opt.concLimitGiven && cloud.concLimit(opt.user) != opt.concLimit) {
            cloud.setConcLimit(opt.user, opt.concLimit);
            cloud.revokeTokens(opt.user);
            std::printf("devstack: concurrency of %s is now %d; log in again to use it\n", opt.user.c_str(),
                        opt.concLimit);
        }
    }
    if (cloud.points("admin") < 0)
        cloud.addAccount("admin", adminPassword, 0, true);
    else
        cloud.setPassword("admin", adminPassword);
    std::string relayKey = state.secret("relay-key", [] { return "sk-demo-" + newPassword(); });
    cloud.setRelays({{"demo-relay", relay.baseURL(), relayKey}});
    cloud.setRelayBalance(88.5, "USD", "Demo");
    // Ends every login of the demo account, as when the service expires it.
    cloud.route("POST", "/_fake/revoke", [&cloud, user = opt.user](const httplib::Request&, httplib::Response& res) {
        cloud.revokeTokens(user);
        res.set_content("{}", "application/json");
    });
    // A newer signed build for the version panel, paced over about four
    // seconds so that its progress shows.
    if (!opt.updatePackage.empty()) {
        auto bytes = readFile(opt.updatePackage);
        if (!bytes.ok()) {
            std::cerr << "devstack: " << bytes.errorText() << std::endl;
            return 1;
        }
        fakes::FakeCloud::Package pkg;
        pkg.pieceBytes = std::max<size_t>(bytes->size() / 40, 1);
        pkg.pieceDelay = std::chrono::milliseconds(100);
        pkg.bytes = std::move(*bytes);
        // Offered as it is (the tests offer damaged packages on purpose); a
        // good package signed as another version only gets a note.
        if (auto v = verifyPackageBytes(pkg.bytes, settings::publisherKey()); v.ok() && v->version != opt.updateVersion)
            std::cerr << "devstack: note: the package is signed as v" << v->version << " but offered as v"
                      << opt.updateVersion << "; the program will refuse to install it" << std::endl;
        cloud.servePackage(std::move(pkg));
        cloud.setVersionDocument(opt.updateVersion, "演示更新：v" + opt.updateVersion + "\n· 由 devstack 提供的已签名新版本");
    }
    // Every token handed out to the demo account, for the tests that look
    // for secrets where they must not be.
    cloud.route("GET", "/_fake/tokens", [&cloud, user = opt.user](const httplib::Request&, httplib::Response& res) {
        res.set_content(json(cloud.tokensOf(user)).dump(), "application/json");
    });
    std::string cloudURL = cloud.url();
    // The seller-centre simulator: its own login page and media-library upload.
    fakes::FakeSeller seller(keep ? opt.stateDir / "seller" : fs::path(), state.port("seller"));
    std::string sellerOrigin = seller.origin();
    if (keep) state.savePorts(json{{"images", images.port()}, {"seller", seller.port()}});
    // The keyword-site simulator: login, workbench, hot-search-word table.
    fakes::FakeZhixia zhixia;

    // The title model: rewrites each title the way a model roughly would and
    // leaves a claim and a shipping phrase in, so the clean-up shows its work.
    // It takes any key.
    fakes::FakeChat chat;
    auto chatAnswer = fakes::ChatReply::echoTitle("正品 ", " 熱銷推薦");
    chatAnswer.delayMs = opt.chatDelayMs;
    chat.setDefault(chatAnswer);

    std::vector<std::pair<std::string, std::string>> env;
    env.push_back({"NIMBRA_CLOUD_URL", cloudURL});
    env.push_back({"NIMBRA_DEMO_USER", opt.user});
    env.push_back({"NIMBRA_DEMO_PASS", password});
    env.push_back({"NIMBRA_DEMO_WORKBOOK", workbook.string()});
    env.push_back({"NIMBRA_DEMO_ADMIN_USER", "admin"});
    env.push_back({"NIMBRA_DEMO_ADMIN_PASS", adminPassword});
    env.push_back({"NIMBRA_DEMO_IMAGES", images.url()});
    env.push_back({"NIMBRA_DEMO_RELAY", relay.origin()});
    env.push_back({"NIMBRA_DEMO_RELAY_KEY", relayKey});
    env.push_back({"NIMBRA_DEMO_GEN_IMAGES", genImages.origin()});
    env.push_back({"NIMBRA_SELLER_ORIGIN", sellerOrigin});
    // Uploaded images as the page shows them: the simulator serves them
    // itself, over plain http on its port.
    env.push_back({"NIMBRA_SHOPEE_IMAGE_ORIGIN", "http://127.0.0.1:" + std::to_string(seller.port())});
    env.push_back({"NIMBRA_OPENAI_BASE", chat.baseURL()});
    env.push_back({"NIMBRA_DEMO_CHAT", chat.origin()});
    env.push_back({"NIMBRA_ZHIXIA_ORIGIN", zhixia.origin()});
    env.push_back({"NIMBRA_DEMO_KEYWORDS", keywords.string()});

    std::printf("devstack: demo services on 127.0.0.1\n");
    std::printf("  image host     %s (%d sample products)\n", images.url().c_str(), opt.products);
    std::printf("  cloud service  %s\n", cloudURL.c_str());
    std::printf("  AI relay       %s\n", relay.baseURL().c_str());
    std::printf("  seller centre  %s\n", sellerOrigin.c_str());
    std::printf("  title AI       %s (any API key)\n", chat.baseURL().c_str());
    std::printf("  keyword site   %s\n", zhixia.origin().c_str());
    std::printf("  demo login     user %s  password %s  (%g points%s)\n", opt.user.c_str(), password.c_str(),
                cloud.points(opt.user), keptAccount ? ", kept" : "");
    if (keep) std::printf("  kept in        %s\n", opt.stateDir.string().c_str());
    std::printf("  administrator  user admin  password %s\n", adminPassword.c_str());
    std::printf("  workbook       %s\n", workbook.string().c_str());
    std::printf("  keywords       %s\n", keywords.string().c_str());
    if (!opt.updatePackage.empty())
        std::printf("  update offered v%s from %s\n", opt.updateVersion.c_str(), opt.updatePackage.string().c_str());
    std::fflush(stdout);

    if (!opt.envFile.empty()) {
        std::string text;
        for (auto& [k, v] : env) text += k + "=" + shQuote(v) + "\n";
        if (auto st = writeFileAtomic(opt.envFile, text); !st.ok()) {
            std::cerr << st.errorText() << std::endl;
            return 1;
        }
    }

    int sig = 0;
    sigwait(&set, &sig);
    cloud.stop();
    images.stop();
    return 0;
}
