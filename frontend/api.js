// The backend as the page sees it: the one module that reaches the bridge
// the host defines (window.nimbra.App), and the list of every operation the
// page calls. bridge() answers an object holding exactly the listed
// operations the host binds; each returns a promise, and a rejected call
// carries an Error: its message the backend's text, its kind what went wrong
// (errors.js reads it).

export const OPERATIONS = [
  "AppVersion",
  "ApplyUpdate",
  "Balance",
  "CancelShopeeLoginWait",
  "CheckPoints",
  "CheckUpdate",
  "ConvertEditedTitle",
  "DeductPoints",
  "ExportReplacedExcel",
  "ExportRevertExcel",
  "ExportTitleExcel",
  "FoldSearchTexts",
  "GenerateImage",
  "GetUpdateProgress",
  "ImportKeywordLibrary",
  "LaunchNewInstance",
  "ListProfiles",
  "ListTitleModes",
  "LoadConfig",
  "LoadGeneratedImage",
  "LoadGeneratedImageSet",
  "LoadKeywordLibrary",
  "LoadProgress",
  "LoadTitleStates",
  "Login",
  "Logout",
  "OpenImageExcel",
  "OpenShopeeLogin",
  "OpenTitleExcel",
  "OptimizeTitle",
  "PrepareShopeeUpload",
  "ProfileName",
  "ReplaceImagesChunk",
  "SaveConfig",
  "SaveGeneratedImage",
  "SaveGeneratedImageSet",
  "SaveReplaceState",
  "SaveReplaceStates",
  "SaveReviewDecisions",
  "SaveTitleStates",
  "Session",
  "ShopeeLoginWaitState",
  "StartUpdateDownload",
  "UploadWatermarkedChunk"
];
Object.freeze(OPERATIONS);

let host = null;
let facade = null;

// Each operation is looked up on the host when called, so a host that
// replaces one (the node tests' stand-in) is followed.
function facadeOf(app) {
  var out = {};
  OPERATIONS.forEach(function (name) {
    if (typeof app[name] !== 'function') return;
    out[name] = function () { return app[name].apply(app, arguments); };
  });
  return Object.freeze(out);
}

export function bridge() {
  var app = (window.nimbra && window.nimbra.App) || null;
  if (!app) return null;
  if (app !== host) {
    host = app;
    facade = facadeOf(app);
  }
  return facade;
}
