// Workbooks for tests: real ones written by other programs (python3 with
// openpyxl / xlsxwriter, LibreOffice) through tests/fixtures/make_xlsx.py,
// hand-made archives for malformed input, and openpyxl's view of a file.
#pragma once
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/paths.h"
#include "platform/files.h"
#include "common/json.h"

namespace nimbra::test {

struct TmpDir {
    fs::path dir;
    TmpDir() {
        char t[] = "/tmp/nimbra-xlsx-XXXXXX";
        dir = ::mkdtemp(t);
    }
    ~TmpDir() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path operator/(const std::string& n) const { return dir / pathFromUtf8(n); }
};

inline const char* kPython = "/usr/bin/python3";

inline std::string fixtureScript() { return std::string(NIMBRA_SOURCE_DIR) + "/tests/fixtures/make_xlsx.py"; }

// The workbooks other tools wrote, kept by content. The Windows suite runs
// under Wine, where the Linux python3 and LibreOffice that write them cannot be
// started: it takes the ones the Linux suite made, from the folder
// NIMBRA_XLSX_FIXTURES names (scripts/build-windows points it at build/ci's).
inline fs::path fixtureCache() {
#ifdef _WIN32
    if (const char* d = std::getenv("NIMBRA_XLSX_FIXTURES"); d && *d) return pathFromUtf8(d);
#endif
    return fs::path(NIMBRA_BINARY_DIR) / "xlsx-fixtures";
}

// Why a writer cannot be used here, or "" when it can.
inline std::string writerMissing(const std::string& writer) {
#ifdef _WIN32
    (void)writer;
    if (const char* d = std::getenv("NIMBRA_XLSX_FIXTURES"); d && *d) return "";
    return "python3 and LibreOffice (the fixture writers) cannot run under Wine, and NIMBRA_XLSX_FIXTURES "
           "names no Linux build's fixtures";
#endif
    auto has = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
    if (writer == "raw" || writer == "text") return has(std::string(kPython) + " -c 'import zipfile'") ? "" : "python3 missing";
    if (!has(std::string(kPython) + " -c 'import openpyxl'")) return "python3-openpyxl not installed";
    if (writer == "xlsxwriter" && !has(std::string(kPython) + " -c 'import xlsxwriter'"))
        return "python3-xlsxwriter not installed";
    if ((writer == "soffice" || writer == "csv") && !has("command -v soffice")) return "LibreOffice (soffice) not installed";
    return "";
}

// Runs the fixture script on a spec; empty on success, else the reason.
// Results are kept in the build tree by content, so a LibreOffice conversion
// runs once per build tree rather than once per test process.
inline std::string makeXlsx(json spec, const fs::path& out) {
    spec.erase("out");
    auto script = readFile(fixtureScript());
    auto key = fmt::format("{:016x}", std::hash<std::string>{}(spec.dump() + (script.ok() ? *script : "")));
    fs::path cacheDir = fixtureCache();
    fs::path cached = cacheDir / (key + ".bin");
    std::error_code ec;
#ifdef _WIN32
    if (!fs::exists(cached, ec))
        return "workbook " + key + " is not among the Linux suite's fixtures in " + pathToUtf8(cacheDir) +
               ": run the Linux tests of this tree first";
#endif
    if (!fs::exists(cached, ec)) {
        fs::create_directories(cacheDir, ec);
        // A private temp name, renamed into place: parallel tests never see half a file.
        auto tmp = cacheDir / fmt::format("{}.{}.tmp", key, ::getpid());
        spec["out"] = pathToUtf8(tmp);
        auto specPath = pathToUtf8(tmp) + ".spec.json";
        {
            std::ofstream f(specPath);
            f << spec.dump();
        }
        std::string cmd = std::string(kPython) + " '" + fixtureScript() + "' '" + specPath + "'";
        int rc = std::system(cmd.c_str());
        fs::remove(specPath, ec);
        if (rc != 0) return "fixture script failed: " + cmd;
        fs::rename(tmp, cached, ec);
        if (ec) return "cannot keep fixture: " + ec.message();
    }
    fs::copy_file(cached, out, fs::copy_options::overwrite_existing, ec);
    return ec ? "cannot copy fixture: " + ec.message() : "";
}

// Why openpyxl cannot read a workbook back here, or "" when it can.
inline std::string readerMissing() {
#ifdef _WIN32
    return "reading a workbook back takes python3's openpyxl, which cannot run under Wine";
#else
    return writerMissing("openpyxl");
#endif
}

// openpyxl's reading of a workbook: {"sheets": [{"name", "rows": [[{"v","t"}]]}]}.
inline json readWithOpenpyxl(const fs::path& book) {
    auto out = pathToUtf8(book) + ".read.json";
    std::string cmd = std::string(kPython) + " '" + fixtureScript() + "' --read '" + pathToUtf8(book) + "' '" + out + "'";
    if (std::system(cmd.c_str()) != 0) return json();
    std::ifstream f(out);
    json j = json::parse(f, nullptr, false);
    std::error_code ec;
    fs::remove(out, ec);
    return j;
}

// A zip archive made by hand (deflated entries).
inline bool writeZip(const fs::path& out, const std::map<std::string, std::string>& entries) {
    int e = 0;
    auto name = out.u8string();  // libzip takes UTF-8 names on Windows too
    zip_t* z = zip_open(reinterpret_cast<const char*>(name.c_str()), ZIP_CREATE | ZIP_TRUNCATE, &e);
    if (!z) return false;
    for (auto& [name, data] : entries) {
        zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
        if (!s) return false;
        if (zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(s);
            return false;
        }
    }
    return zip_close(z) == 0;
}

// The smallest package around one or more sheet parts, for hand-made cases.
struct RawBook {
    std::map<std::string, std::string> files;
    RawBook() {
        files["[Content_Types].xml"] =
            R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)";
        files["_rels/.rels"] =
            R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
            R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
            R"(</Relationships>)";
    }
    // Sheets in workbook order, each with its part's content.
    RawBook& sheets(const std::vector<std::pair<std::string, std::string>>& named, const std::string& sst = "",
                    const std::string& workbookPr = "") {
        std::string wb = R"(<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
                         R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)" +
                         workbookPr + "<sheets>";
        std::string rels = R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
        for (size_t i = 0; i < named.size(); i++) {
            auto id = "rId" + std::to_string(i + 1);
            auto part = "worksheets/sheet" + std::to_string(i + 1) + ".xml";
            wb += R"(<sheet name=")" + named[i].first + R"(" sheetId=")" + std::to_string(i + 1) + R"(" r:id=")" + id + R"("/>)";
            rels += R"(<Relationship Id=")" + id +
                    R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target=")" +
                    part + R"("/>)";
            files["xl/" + part] = named[i].second;
        }
        if (!sst.empty()) {
            rels += R"(<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)";
            files["xl/sharedStrings.xml"] = sst;
        }
        files["xl/workbook.xml"] = wb + "</sheets></workbook>";
        files["xl/_rels/workbook.xml.rels"] = rels + "</Relationships>";
        return *this;
    }
    bool write(const fs::path& out) const { return writeZip(out, files); }
};

inline std::string sheetXml(const std::string& sheetData) {
    return R"(<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
           sheetData + "</sheetData></worksheet>";
}

// Answers the program's file dialogs through NIMBRA_DIALOG_COMMAND: each
// kind (open/save/folder) prints the path set with answer(); every call's
// arguments are recorded.
class DialogScript {
public:
    explicit DialogScript(fs::path dir) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
#ifdef _WIN32
        // Windows cannot start the script: a small program does the same
        // (tests/windows/dialog_answer.cpp).
        ::setenv("NIMBRA_DIALOG_SCRIPT_DIR", dir_.c_str(), 1);
        ::setenv("NIMBRA_DIALOG_COMMAND", (fs::path(NIMBRA_BINARY_DIR) / "dialog_answer.exe").c_str(), 1);
        return;
#endif
        auto script = dir_ / "dialog.sh";
        std::ofstream f(script);
        f << "#!/bin/sh\n"
          << "d='" << pathToUtf8(dir_) << "'\n"
          << "printf '%s|' \"$@\" >> \"$d/calls\"; echo >> \"$d/calls\"\n"
          << "[ -f \"$d/answer-$1\" ] && cat \"$d/answer-$1\"\n"
          << "exit 0\n";
        f.close();
        fs::permissions(script, fs::perms::owner_all);
        ::setenv("NIMBRA_DIALOG_COMMAND", script.c_str(), 1);
    }
    ~DialogScript() {
        ::unsetenv("NIMBRA_DIALOG_COMMAND");
        ::unsetenv("NIMBRA_DIALOG_SCRIPT_DIR");
    }
    // An empty path makes that dialog report a cancel.
    void answer(const std::string& kind, const std::string& path) {
        std::ofstream(dir_ / ("answer-" + kind)) << path;
    }
    // One entry per call: its arguments joined by "|".
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream f(dir_ / "calls");
        for (std::string line; std::getline(f, line);) out.push_back(line);
        return out;
    }

private:
    fs::path dir_;
};

}  // namespace nimbra::test
