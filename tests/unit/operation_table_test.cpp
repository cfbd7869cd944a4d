// The operation table: one handler per name, every argument required unless
// the operation says it is optional, and the page's list of operations
// (frontend/api.js) the same as what operations.cpp marks "// page" and binds.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "../support/testutil.h"
#include "app/app.h"
#include "app/operations.h"
#include "bridge/registry.h"

using namespace nimbra;

namespace {

// A file that cannot be opened gives an empty string and no error here; the callers' checks then
// fail for want of the text they look for.
std::string sourceText(const char* rel) {
    std::ifstream in(fs::path(NIMBRA_SOURCE_DIR) / rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names of api.js's OPERATIONS list, one double-quoted name per line.
std::vector<std::string> pageList() {
    auto text = sourceText("frontend/api.js");
    auto from = text.find("export const OPERATIONS = [");
    auto to = text.find("];", from);
    // These are EXPECT checks because ASSERT needs a function that returns void. If the opening
    // text is not found, substr below throws out_of_range, which also fails the test.
    EXPECT_NE(from, std::string::npos);
    EXPECT_NE(to, std::string::npos);
    std::vector<std::string> out;
    std::istringstream lines(text.substr(from, to - from));
    std::string line;
    std::getline(lines, line);  // the opening line
    // The comma is optional, so the last name may go without one.
    static const std::regex entry(R"re(^\s*"([A-Za-z0-9_]+)",?\s*$)re");
    while (std::getline(lines, line)) {
        std::smatch m;
        // The whole line has to match, so a blank line, a remark or two names on one line inside
        // the list is reported. Such a line leaves the match empty and adds no name.
        EXPECT_TRUE(std::regex_match(line, m, entry)) << "not one quoted name: " << line;
        if (!m.empty()) out.push_back(m[1]);
    }
    return out;
}

// The names operations.cpp marks "// page": on the bind's line, or on the
// line of a bind whose name follows on the next line.
std::set<std::string> markedForPage() {
    auto text = sourceText("src/app/operations.cpp");
    std::istringstream lines(text);
    std::vector<std::string> all;
    for (std::string l; std::getline(lines, l);) all.push_back(l);
    static const std::regex name(R"re("([A-Z][A-Za-z0-9_]*)")re");
    std::set<std::string> out;
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i].find("// page") == std::string::npos) continue;
        std::smatch m;
        // The mark's own line is tried first and the next line is used only when it holds no name.
        // The name must be quoted and begin with a capital letter, so a lower-case string on the
        // line is passed over.
        if (std::regex_search(all[i], m, name) || (i + 1 < all.size() && std::regex_search(all[i + 1], m, name)))
            out.insert(m[1]);
        else
            ADD_FAILURE() << "a page mark without an operation name: " << all[i];
    }
    return out;
}

}  // namespace

TEST(OperationTable, PageListIsBoundAndMarked) {
    test::TempHome home;
    App app("default");
    bridge::Registry reg;
    bindOperations(reg, app);

    auto list = pageList();
    // Guards against a list that was cut too short, for which the loops below would have little to
    // check.
    ASSERT_GT(list.size(), 10u);
    std::set<std::string> listed(list.begin(), list.end());
    EXPECT_EQ(listed.size(), list.size()) << "a name is listed twice";
    for (const auto& n : list) EXPECT_TRUE(reg.has(n)) << n << " is listed in api.js but not bound";
    // Checked in both directions, so the two sets must be equal. Together with the has check
    // above, a name on either side is also bound.
    auto marked = markedForPage();
    for (const auto& n : marked) EXPECT_TRUE(listed.count(n)) << n << " is marked // page but not in api.js";
    for (const auto& n : listed) EXPECT_TRUE(marked.count(n)) << n << " is in api.js but not marked // page";
}

TEST(OperationTable, ANameIsBoundOnce) {
    bridge::Registry reg;
    reg.bind<>("Once", [] { return 1; });
    // A plain try block is used because the message is examined too: it has to name the operation
    // that clashed.
    try {
        reg.bind<int>("Once", [](int n) { return n; });
        FAIL() << "a second binding was taken";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("Once"), std::string::npos) << e.what();
    }
    // The first handler must still be in place. Had the second replaced it, this call would fail
    // for lack of its int argument.
    EXPECT_EQ(*reg.call("Once", json::array()), 1);

    // The program's own table binds each name once.
    test::TempHome home;
    App app("default");
    bridge::Registry table;
    EXPECT_NO_THROW(bindOperations(table, app));
    // Binding into the filled table must throw, which shows that the check above would have
    // noticed a repeated name.
    EXPECT_THROW(bindOperations(table, app), std::logic_error);
}

TEST(OperationTable, ArgumentsAreRequiredUnlessOptional) {
    bridge::Registry reg;
    reg.bind<std::string, int>("Two", [](std::string s, int n) { return s + ":" + std::to_string(n); });
    reg.bind<std::string, std::optional<int>>("Trailing", [](std::string s, std::optional<int> n) {
        return s + (n ? ":" + std::to_string(*n) : ":none");
    });
    // A null counts as an absent argument: an error for a required one, nullopt for an optional
    // one. Positions in the error texts start at 1. A string where an integer belongs and a number
    // with a fraction get different messages.
    struct Case {
        const char* op;
        const char* args;
        std::string want;  // the result, or the error text
        bool ok;
    } cases[] = {
        {"Two", R"(["a", 2])", "a:2", true},
        {"Two", "[]", "参数 1 缺失", false},
        {"Two", R"(["a"])", "参数 2 缺失", false},
        {"Two", R"(["a", null])", "参数 2 缺失", false},
        {"Two", R"([null, 2])", "参数 1 缺失", false},
        {"Two", R"(["a", "2"])", "参数 2 类型错误：应为整数", false},
        {"Trailing", R"(["a"])", "a:none", true},
        {"Trailing", R"(["a", null])", "a:none", true},
        {"Trailing", R"(["a", 3])", "a:3", true},
        {"Trailing", R"(["a", 1.5])", "参数 2 应为整数", false},
        {"Trailing", "[]", "参数 1 缺失", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.args);
        auto r = reg.call(c.op, json::parse(c.args));
        // Has to stop the test on a mismatch, since the branches below read either the value or
        // the error and the other one is not there.
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r->dump() : r.errorText());
        if (c.ok) {
            EXPECT_EQ(*r, c.want);
        } else {
            EXPECT_EQ(r.errorText(), c.want);
            EXPECT_EQ(r.error().kind, ErrorKind::invalid);
        }
    }
    EXPECT_EQ(reg.call("Nope", json::array()).error().kind, ErrorKind::invalid);
}
