// What the import hands the page for each workbook named on the command line:
// the products as the bridge sends them, or the error text. Built for Linux
// and Windows, so the two programs' answers can be compared byte for byte.
//   workbook_answer FILE...   (answers on standard output, in order)
#include <cstdio>
#include <string>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "workbook/xlsx.h"

using namespace nimbra;

int main(int argc, char** argv) {
    std::string out;
    for (int i = 1; i < argc; i++) {
        out += "== ";
        out += argv[i];
        for (bool needImages : {true, false}) {
            out += needImages ? "\n-- images\n" : "\n-- titles\n";
            auto r = readProducts(argv[i], needImages);
            if (r.ok())
                appendProductsJson(out, *r);
            else
                out += "error: " + r.errorText();
        }
        out += "\n";
    }
#ifdef _WIN32
    // Binary: no CR before each LF.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
