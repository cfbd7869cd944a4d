// Whole-process workloads for bench/xlsx_bench.py:
//   bench_xlsx_cli gen OUT PRODUCTS     mass-update workbook, 30 columns
//   bench_xlsx_cli import FILE          the import: sheet kept, products found
//   bench_xlsx_cli answer FILE [OUT]    the import and its answer encoded (what OpenImageExcel hands the bridge);
//                                       OUT keeps the answer, for timing what a page does with it
//   bench_xlsx_cli export OUT PRODUCTS  image-set export of that many products
//   bench_xlsx_cli floor FILE           inflate the sheet and shared strings through one bare expat pass
//   bench_xlsx_cli export-floor OUT N   the same cells as export through a bare libxlsxwriter loop
#include <expat.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "workbook/xlsx.h"

using namespace nimbra;

namespace {

constexpr int kCols = 30;

std::string url(long id, int n) { return "https://cf.shopee.tw/file/tw-11134207-7r98o-" + std::to_string(id) + "-" + std::to_string(n); }

// The same rows bench/xlsx_bench.py writes with openpyxl.
xlsx::Row header() {
    xlsx::Row h{"et_title_product_id", "et_title_product_name", "ps_item_cover_image"};
    for (int i = 1; i <= 9; i++) h.push_back("ps_item_image." + std::to_string(i));
    h.push_back("et_title_variation_id");
    for (int i = 1; i <= 10; i++) h.push_back("et_title_option_image_" + std::to_string(i) + "_for_variation_1");
    while (h.size() < kCols) h.push_back("et_title_extra_" + std::to_string(h.size()));
    return h;
}

xlsx::Row product(long i) {
    long id = 20000000000 + i;
    xlsx::Row r{std::to_string(id), "商品名稱 " + std::to_string(i) + " 夏季新款透氣運動鞋", url(id, 0)};
    r.reserve(kCols);
    for (int n = 1; n <= 9; n++) r.push_back(n <= 8 ? url(id, n) : "");
    r.push_back(std::to_string(id * 10));
    for (int n = 1; n <= 10; n++) r.push_back(n <= 4 ? url(id, 100 + n) : "");
    while (r.size() < kCols) r.push_back("x" + std::to_string(r.size()));
    return r;
}

// The four head rows of the mass-update sheet.
void writeHead(lxw_worksheet* ws) {
    worksheet_write_string(ws, 0, 0, "商品媒体批量更新（请勿修改第 2 行字段名）", nullptr);
    auto h = header();
    for (size_t c = 0; c < h.size(); c++) worksheet_write_string(ws, 1, static_cast<lxw_col_t>(c), h[c].c_str(), nullptr);
    worksheet_write_string(ws, 2, 0, "商品ID", nullptr);
    worksheet_write_string(ws, 3, 0, "必填", nullptr);
}

int gen(const char* out, long n) {
    lxw_workbook* wb = workbook_new(out);
    lxw_worksheet* ws = workbook_add_worksheet(wb, "商品媒体");
    writeHead(ws);
    for (long i = 0; i < n; i++) {
        auto r = product(i);
        auto row = static_cast<lxw_row_t>(4 + i);
        for (size_t c = 0; c < r.size(); c++) {
            if (r[c].empty()) continue;
            // Half the ids as numbers, as some exports store them.
            if (c == 0 && i % 2)
                worksheet_write_number(ws, row, 0, std::stod(r[0]), nullptr);
            else
                worksheet_write_string(ws, row, static_cast<lxw_col_t>(c), r[c].c_str(), nullptr);
        }
    }
    return workbook_close(wb) == LXW_NO_ERROR ? 0 : 1;
}

int import(const char* path, bool encode, const char* out = nullptr) {
    auto r = readProducts(path, true);
    if (!r.ok()) {
        std::fprintf(stderr, "%s\n", r.errorText().c_str());
        return 1;
    }
    size_t bytes = 0;
    if (encode) {
        std::string text;
        text.reserve(productsJsonSize(*r));
        appendProductsJson(text, *r);
        bytes = text.size();
        if (out) {
            std::FILE* f = std::fopen(out, "wb");
            bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
            if (f && std::fclose(f) != 0) ok = false;
            if (!ok) {
                std::fprintf(stderr, "cannot write %s\n", out);
                return 1;
            }
        }
    }
    std::printf("%zu products, %zu rows, %zu bytes of answer\n", r->rows.size(), r->state->sheet.rowCount(), bytes);
    return 0;
}

// The least any reader must do: inflate the parts and let expat see every
// element once.
int floorPass(const char* path) {
    int code = 0;
    zip_t* za = zip_open(path, ZIP_RDONLY, &code);
    if (!za) return 1;
    long elements = 0;
    for (const char* part : {"xl/sharedStrings.xml", "xl/worksheets/sheet1.xml"}) {
        zip_file_t* zf = zip_fopen(za, part, 0);
        if (!zf) continue;
        XML_Parser p = XML_ParserCreate(nullptr);  // as the reader: no namespace processing
        XML_SetUserData(p, &elements);
        XML_SetElementHandler(
            p, [](void* ud, const char*, const char**) { ++*static_cast<long*>(ud); }, [](void*, const char*) {});
        XML_SetCharacterDataHandler(p, [](void*, const char*, int) {});
        while (true) {
            void* buf = XML_GetBuffer(p, 256 * 1024);
            zip_int64_t n = zip_fread(zf, buf, 256 * 1024);
            if (n < 0 || XML_ParseBuffer(p, static_cast<int>(n), n == 0) != XML_STATUS_OK) return 1;
            if (n == 0) break;
        }
        XML_ParserFree(p);
        zip_fclose(zf);
    }
    zip_discard(za);
    std::printf("%ld elements\n", elements);
    return 0;
}

// The least an export through libxlsxwriter costs: the rows as exportSet
// writes them, straight into a constant-memory worksheet.
int exportFloor(const char* out, long n) {
    lxw_workbook_options opt{};
    opt.constant_memory = LXW_TRUE;
    lxw_workbook* wb = workbook_new_opt(out, &opt);
    lxw_worksheet* ws = workbook_add_worksheet(wb, "商品媒体");
    writeHead(ws);
    for (long i = 0; i < n; i++) {
        auto r = product(i);
        r[2] = url(i, 900);
        r[3] = url(i, 901);
        auto row = static_cast<lxw_row_t>(4 + i);
        for (size_t c = 0; c < r.size(); c++)
            if (!r[c].empty()) worksheet_write_string(ws, row, static_cast<lxw_col_t>(c), r[c].c_str(), nullptr);
    }
    return workbook_close(wb) == LXW_NO_ERROR ? 0 : 1;
}

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Prints the CPU time of the setup (the kept sheet and the products, which
// the app already holds from the import) apart from the export's own.
int exportSet(const char* out, long n) {
    XlsxState st;
    st.sheetName = "商品媒体";
    {
        xlsx::Rows rows{{"商品媒体批量更新（请勿修改第 2 行字段名）"}, header(), {"商品ID"}, {"必填"}};
        rows.reserve(rows.size() + static_cast<size_t>(n));
        for (long i = 0; i < n; i++) rows.push_back(product(i));
        st.sheet = xlsx::Sheet::fromRows(rows);
    }
    st.headerIdx = 1;
    st.dataStart = 4;
    std::vector<Product> ps;
    for (long i = 0; i < n; i++) {
        Product p;
        p.rowIndex = static_cast<int>(4 + i);
        p.imageCols = {2, 3};
        p.newImages = {url(i, 900), url(i, 901)};
        ps.push_back(std::move(p));
    }
    double setup = cpuSeconds();
    auto edits = applyImageSet(st, ps, false);
    auto st2 = writeWorkbook(out, st, edits, selectRows(st, ps));
    if (!st2.ok()) {
        std::fprintf(stderr, "%s\n", st2.errorText().c_str());
        return 1;
    }
    std::printf("cpu: setup %.3f s, export %.3f s\n", setup, cpuSeconds() - setup);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "gen" && argc == 4) return gen(argv[2], std::stol(argv[3]));
    if (cmd == "import" && argc == 3) return import(argv[2], false);
    if (cmd == "answer" && (argc == 3 || argc == 4)) return import(argv[2], true, argc == 4 ? argv[3] : nullptr);
    if (cmd == "floor" && argc == 3) return floorPass(argv[2]);
    if (cmd == "export" && argc == 4) return exportSet(argv[2], std::stol(argv[3]));
    if (cmd == "export-floor" && argc == 4) return exportFloor(argv[2], std::stol(argv[3]));
    std::fprintf(stderr, "usage: %s gen OUT N | import FILE | answer FILE [OUT] | export OUT N | floor FILE | export-floor OUT N\n", argv[0]);
    return 2;
}
