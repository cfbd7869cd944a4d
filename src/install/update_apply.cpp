#include "install/update_apply.h"

#include <thread>

#include "common/paths.h"
#include "common/strings.h"
#include "log/debuglog.h"
#include "platform/platform.h"
#include "common/settings.h"
#include "install/update_package.h"

namespace nimbra {

std::vector<std::string> relaunchArgs(const std::vector<std::string>& helperArgs) {
    std::vector<std::string> out{"--update-restart"};
    for (const auto& a : helperArgs)
        if (hasPrefix(a, "--profile=") || a == "--serve" || hasPrefix(a, "--serve=") || a == "--app-window")
            out.push_back(a);
    return out;
}

int applyUpdatePackage(const UpdateApplyPlan& plan) {
    dbgLog("[更新助手] 开始 new={} target={}", pathToUtf8(plan.package), pathToUtf8(plan.target));
    std::this_thread::sleep_for(plan.firstWait);

    // The bytes checked are the bytes installed: the package is read once.
    auto exe = readVerifiedPackage(plan.package, plan.publisherKey);
    if (!exe.ok()) {
        dbgLog("[更新助手] {}，不安装", exe.errorText());
        return 1;
    }

    std::string lastErr;
    for (int attempt = 1; attempt <= plan.attempts; attempt++) {
        auto st = writeExecutable(plan.target, *exe);
        if (st.ok()) {
            dbgLog("[更新助手] 复制成功，启动新版本 {}", pathToUtf8(plan.target));
            if (plan.relaunch) {
                auto started = platform::startDetached(plan.target, relaunchArgs(plan.helperArgs));
                if (!started.ok()) dbgLog("[更新助手] 启动新版本失败：{}", started.errorText());
            }
            return 0;
        }
        lastErr = st.errorText();
        if (attempt < plan.attempts) std::this_thread::sleep_for(plan.retryWait);
    }
    dbgLog("[更新助手] 复制新版本失败（重试{}次）：{}", plan.attempts, lastErr);
    return 1;
}

int runUpdateApply(const std::string& target) {
    auto self = platform::executablePath();
    if (!self.ok()) {
        dbgLog("[更新助手] 拿不到自身路径：{}", self.errorText());
        return 1;
    }
    UpdateApplyPlan plan;
    plan.package = *self;
    std::error_code ec;
    plan.target = fs::absolute(pathFromUtf8(target), ec);
    if (ec) plan.target = pathFromUtf8(target);
    plan.helperArgs = platform::commandLineArgs();
    plan.publisherKey = settings::publisherKey();
    return applyUpdatePackage(plan);
}

}  // namespace nimbra
