// Builds without a window host yet (Windows): only serve mode runs.
#include <iostream>

#include "app/window.h"
#include "platform/platform.h"

namespace nimbra {

int runWindow(App&, const std::string&, std::chrono::milliseconds, std::function<void(size_t)>) {
    const std::string text = "此版本没有程序窗口，请用 --serve 启动，并在浏览器中打开它给出的地址。";
    platform::messageBox(platform::MessageKind::Info, "晴岚换图助手", text);
    std::cerr << text << std::endl;
    return 1;
}

}  // namespace nimbra
