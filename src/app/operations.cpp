// Every bound operation, grouped by unit, one line each: name → the unit's
// function. "page" marks the operations the shipped page calls; the others
// stay bound for automation and other pages.
#include "app/operations.h"

#include "app/app.h"
#include "browser/browser_upload.h"
#include "ai/imggen.h"
#include "keywords/keyword_capture.h"
#include "keywords/keyword_library.h"
#include "store/persist.h"
#include "browser/shopee.h"
#include "ai/title.h"
#include "dialogs/dialogs.h"
#include "keywords/zhixia.h"

namespace nimbra {

void bindOperations(bridge::Registry& r, App& app) {
    using Strings = std::vector<std::string>;
    auto& settings = app.settings;
    auto& cloud = app.cloud;
    auto& books = app.workbooks;
    auto& browser = app.browser;
    auto store = [&settings] { return resultStore(settings); };

    // ---- settings and profiles (config.h)
    r.bind<>("LoadConfig", [&] { return configForPage(settings.LoadConfig()); });                 // page
    r.bind<json>("SaveConfig", [&](json fields) { return settings.SaveConfig(fields); });        // page
    r.bind<>("ProfileName", [&] { return settings.ProfileName(); });                             // page
    r.bind<>("ListProfiles", [&] { return settings.ListProfiles(); });                           // page
    r.bind<std::string>("LaunchNewInstance", [&](std::string name) { return settings.LaunchNewInstance(name); });  // page
    r.bind<bool>("ClearMultiOpenData", [&](bool removeImages) { return settings.ClearMultiOpenData(removeImages); });

    // ---- cloud account and points (cloud.h)
    r.bind<std::string, std::string>("Login", [&](std::string u, std::string p) { return Login(cloud, u, p); });  // page
    r.bind<>("Logout", [&] { Logout(cloud); });                                                   // page
    r.bind<>("Session", [&] { return Session(cloud); });                                          // page
    r.bind<>("EffectiveConcurrency", [&] { return EffectiveConcurrency(cloud); });
    r.bind<int>("CheckPoints", [&](int n) { return CheckPoints(cloud, n); });                     // page
    r.bind<int>("DeductPoints", [&](int n) { return DeductPoints(cloud, n); });                   // page
    r.bind<>("Balance", [&] { return Balance(cloud); });                                          // page

    // ---- image generation (imggen.h)
    r.bind<Strings, std::string>("GenerateImage",                                                 // page
                                 [&](Strings refs, std::string prompt) { return GenerateImage(cloud, refs, prompt); });
    r.bind<Strings>("DownloadImagesAsDataURL", [](Strings urls) { return DownloadImagesAsDataURL(urls); });

    // ---- titles (title.h)
    r.bind<>("ListTitleModes", [] { return ListTitleModes(); });                                 // page
    r.bind<OptimizeTitleReq>("OptimizeTitle",                                                     // page
                             [&](OptimizeTitleReq req) { return OptimizeTitle(settings.snapshot(), req); });
    r.bind<std::string>("ConvertEditedTitle",                                                    // page
                        [&](std::string t) { return ConvertEditedTitle(settings.snapshot(), t); });
    r.bind<Strings>("FoldSearchTexts", [](Strings t) { return FoldSearchTexts(t); });           // page

    // ---- managed browser and in-page upload (browser.h, browser_upload.h)
    r.bind<>("OpenShopeeLogin", [&] { return OpenShopeeLogin(browser); });                        // page
    r.bind<>("PrepareShopeeUpload", [&] { return PrepareShopeeUpload(browser); });                // page
    r.bind<>("ShopeeLoginWaitState", [&] { return json(ShopeeLoginWaitState(browser)); });       // page
    r.bind<>("CancelShopeeLoginWait", [&] { return CancelShopeeLoginWait(browser); });           // page
    r.bind<std::string>("UploadViaBrowser", [&](std::string u) { return UploadViaBrowser(browser, u); });
    r.bind<Strings>("UploadViaBrowserBatch", [&](Strings u) { return UploadViaBrowserBatch(browser, u); });
    r.bind<Strings>("ReplaceImagesChunk", [&](Strings ids) { return ReplaceImagesChunk(browser, ids); });     // page
    r.bind<Strings>("ReplaceImagesBatch", [&](Strings ids) { return ReplaceImagesBatch(browser, ids); });
    r.bind<Strings>("UploadWatermarkedChunk", [&](Strings u) { return UploadWatermarkedChunk(browser, u); }); // page

    // ---- direct media-library upload (shopee.h)
    r.bind<std::string>("UploadToShopee", [&](std::string u) {
        return UploadToShopee(settings.snapshot(), app.proxies.shopeeClient(), u);
    });

    // ---- keyword library (keyword_library.h)
    r.bind<>("ImportKeywordLibrary", [] { return ImportKeywordLibrary(); });                     // page
    r.bind<>("LoadKeywordLibrary", [] { return LoadKeywordLibrary(); });                         // page

    // ---- keyword-site capture in the managed browser (keyword_capture.h, zhixia.h)
    r.bind<>("StartKeywordCapture", [&] { return StartKeywordCapture(browser); });
    r.bind<>("DumpKeywordCapture", [&] { return DumpKeywordCapture(browser); });
    r.bind<>("OpenZhixiaLogin", [&] { return OpenZhixiaLogin(browser); });
    r.bind<>("DumpZhixiaDOM", [&] { return DumpZhixiaDOM(browser); });
    r.bind<std::string>("FetchZhixiaKeywords", [&](std::string name) { return FetchZhixiaKeywords(browser, name); });

    // ---- workbooks (xlsx.h)
    using Products = std::vector<Product>;
    r.bind<>("OpenImageExcel", [&] { return OpenImageExcel(books); });                            // page
    r.bind<>("OpenTitleExcel", [&] { return openExcel(books, XlKind::Title); });                 // page
    r.bind<>("OpenWatermarkExcel", [&] { return openExcel(books, XlKind::Watermark); });
    // Every export also writes what the store knows changed for its products.
    auto known = [=] { return store().knownChanges(); };
    r.bind<Products>("ExportImageExcel", [=, &books](Products p) { return exportImage(books, p, known()); });
    r.bind<Products>("ExportImageSetExcel", [=, &books](Products p) { return exportImageSet(books, p, known()); });
    r.bind<Products, std::string>("ExportReplacedExcel", [=, &books](Products p, std::string confirmed) {  // page
        return exportReplaced(books, p, confirmed, known());
    });
    r.bind<Products>("ExportRevertExcel", [=, &books](Products p) { return exportRevert(books, p, known()); });  // page
    r.bind<Products>("ExportTitleExcel", [=, &books](Products p) { return exportTitle(books, p, known()); });    // page
    r.bind<Products>("ExportWatermarkExcel", [=, &books](Products p) { return exportWatermark(books, p, known()); });

    // ---- generated images and progress (persist.h)
    r.bind<std::string, std::string>("SaveGeneratedImage",                                        // page
                                     [=](std::string id, std::string url) { return store().saveGeneratedImage(id, url); });
    r.bind<std::string, json>("SaveGeneratedImageSet",                                            // page
                              [=](std::string id, json urls) { return store().saveGeneratedImageSet(id, urlList(urls)); });
    r.bind<std::string>("LoadGeneratedImage", [=](std::string id) { return store().loadGeneratedImage(id); });  // page
    r.bind<std::string, int>("LoadGeneratedImageSet",                                             // page
                             [=](std::string id, int n) { return store().loadGeneratedImageSet(id, n); });
    r.bind<std::string, std::string, bool, std::string>(                                          // page
        "SaveReplaceState", [=](std::string id, std::string cover, bool replaced, std::string orig) {
            return store().saveReplaceState(id, cover, replaced, orig);
        });
    using Entries = std::vector<ReplaceStateEntry>;
    r.bind<Entries>("SaveReplaceStates", [=](Entries e) { return store().saveReplaceStates(e); }); // page
    using Decisions = std::vector<ReviewDecision>;
    r.bind<Decisions>("SaveReviewDecisions", [=](Decisions d) { return store().saveReviewDecisions(d); }); // page
    r.bind<>("LoadProgress", [=] { return json(store().loadProgress()); });                      // page
    r.bind<>("ClearGeneratedCache", [=] { return store().clearGeneratedCache(); });
    using Titles = std::vector<TitleState>;
    r.bind<Titles>("SaveTitleStates", [=](Titles t) { return store().saveTitleStates(t); });      // page
    r.bind<>("LoadTitleStates", [=] { return json(store().loadTitleStates()); });                // page

    // ---- self-update (update.h)
    auto& update = app.update;
    r.bind<>("AppVersion", [&] { return update.AppVersion(); });                                 // page
    r.bind<>("CheckUpdate", [&] { return update.CheckUpdate(); });                               // page
    r.bind<>("StartUpdateDownload", [&] { return update.StartUpdateDownload(); });               // page
    r.bind<>("GetUpdateProgress", [&] { return json(update.GetUpdateProgress()); });             // page
    r.bind<>("OpenUpdateFolder", [&] { return update.OpenUpdateFolder(); });
    r.bind<>("ApplyUpdate", [&] { return update.ApplyUpdate(); });                               // page

    // ---- dialogs (util.h)
    r.bind<>("OpenWatermarkImage", [] { return OpenWatermarkImage(); });
    r.bind<>("PickGeneratedDir", [] { return PickGeneratedDir(); });
}

}  // namespace nimbra
