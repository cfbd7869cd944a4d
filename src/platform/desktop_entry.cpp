/*
 * Converts a shortcut to the text of a Linux .desktop file and back. Writing escapes the command
 * in two layers: desktopExecArg quotes each argument, then desktopEntryValue escapes the joined
 * line as a string value. Parsing peels them off in reverse, unescapeValue first and execArgs
 * second, so a change to one side needs its counterpart changed too. The functions share no state.
 */
#include "platform/desktop_entry.h"

#include "common/paths.h"

namespace nimbra {

// The quotes are added even to plain words, so spaces stay inside one argument. For example, 5%$x
// becomes "5%%\$x", quotes included.
std::string desktopExecArg(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        // A single percent sign in Exec would start a field code such as %f, which the launcher
        // replaces.
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

std::string desktopEntryValue(std::string_view value) {
    std::string out;
    for (size_t i = 0; i < value.size(); i++) {
        char c = value[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            // Only a leading space needs the escape, because readers of the format ignore spaces
            // right after the equals sign.
            case ' ': out += i == 0 ? "\\s" : " "; break;
            default: out += c;
        }
    }
    return out;
}

std::string desktopEntryText(const platform::Shortcut& s) {
    std::string exec = desktopExecArg(pathToUtf8(s.target));
    for (const auto& a : s.args) exec += " " + desktopExecArg(a);
    std::string t = "[Desktop Entry]\n";
    t += "Type=Application\n";
    t += "Version=1.0\n";
    t += "Name=" + desktopEntryValue(s.name) + "\n";
    t += "Comment=" + desktopEntryValue(s.name) + "\n";
    // Second escaping layer: a backslash in the target path is doubled by desktopExecArg and again
    // here, so it is four backslashes in the file.
    t += "Exec=" + desktopEntryValue(exec) + "\n";
    t += "Path=" + desktopEntryValue(pathToUtf8(s.workDir)) + "\n";
    if (!s.icon.empty()) t += "Icon=" + desktopEntryValue(pathToUtf8(s.icon)) + "\n";
    t += "Terminal=false\n";
    t += "Categories=Office;Graphics;\n";
    return t;
}

namespace {
std::string unescapeValue(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        // A lone backslash at the very end has nothing to escape and is kept.
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        switch (v[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            default: out += v[i];
        }
    }
    return out;
}

// Exec's arguments: space-separated, double-quoted ones with backslash
// escapes; "%%" is a percent sign.
Result<std::vector<std::string>> execArgs(std::string_view exec) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < exec.size()) {
        if (exec[i] == ' ') {
            i++;
            continue;
        }
        std::string arg;
        if (exec[i] == '"') {
            // Only a closing quote or the error ends this loop. A backslash takes the next
            // character literally, so an escaped quote doesn't close the argument.
            for (i++;; i++) {
                if (i >= exec.size()) return err("Exec: unterminated quote");
                if (exec[i] == '"') break;
                if (exec[i] == '\\' && i + 1 < exec.size()) i++;
                arg += exec[i];
            }
            i++;
        } else {
            while (i < exec.size() && exec[i] != ' ') arg += exec[i++];
        }
        std::string plain;
        // Copies the first percent sign of a pair and skips the second; a single one stays as it
        // is.
        for (size_t k = 0; k < arg.size(); k++) {
            plain += arg[k];
            if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') k++;
        }
        out.push_back(std::move(plain));
    }
    return out;
}
}  // namespace

Result<platform::Shortcut> parseDesktopEntry(std::string_view text) {
    platform::Shortcut s;
    bool inEntry = false, sawExec = false;
    size_t pos = 0;
    // A last line without a newline sets pos to size + 1, which ends the loop.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        auto eq = line.find('=');
        if (!inEntry || eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        std::string value = unescapeValue(line.substr(eq + 1));
        if (key == "Name") {
            s.name = value;
        } else if (key == "Path") {
            s.workDir = pathFromUtf8(value);
        } else if (key == "Icon") {
            s.icon = pathFromUtf8(value);
        } else if (key == "Exec") {
            NIMBRA_TRY(args, execArgs(value));
            // Guards args.front() below against a blank Exec value.
            if (args.empty()) return err("Exec is empty");
            s.target = pathFromUtf8(args.front());
            s.args.assign(args.begin() + 1, args.end());
            sawExec = true;
        }
    }
    // Exec is the only required key; absent others leave their fields empty.
    if (!sawExec) return err("not a desktop entry with Exec");
    return s;
}

}  // namespace nimbra
