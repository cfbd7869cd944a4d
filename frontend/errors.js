// What went wrong, in the seller's words: the texts of the AI relay's and the
// cloud service's failures, and whether a failed generation may be retried.
// Each classifier takes the error as the backend gave it (a plain string).

export function errText(e) {
  if (e === undefined || e === null) return '';
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

const ERR_AUTH = '生图服务鉴权失败，请联系管理员检查中转站配置';
const ERR_QUOTA = '账户余额/额度不足，请充值后重试';
const ERR_RATE = '请求太频繁被限流，可稍后点「补跑」重试';
const ERR_BUSY = '服务繁忙或超时，请稍后重试';
const ERR_NET = '网络异常，请检查网络或代理设置';
const ERR_CLOUD_NET = '无法连接服务器，请检查网络或代理后重试';

const FRIENDLY_BY_CODE = {
  401: ERR_AUTH,
  402: ERR_QUOTA,
  403: '无访问权限（可能触发内容安全策略）',
  429: ERR_RATE,
  500: ERR_BUSY, 502: ERR_BUSY, 503: ERR_BUSY, 504: ERR_BUSY, 524: ERR_BUSY
};
const FRIENDLY_BY_WORDS = [
  [/invalid api key|unauthorized/, ERR_AUTH],
  [/insufficient.?quota|billing|余额|额度不足/, ERR_QUOTA],
  [/rate.?limit|too many requests|限流|频率/, ERR_RATE],
  [/timeout|超时/, ERR_BUSY],
  [/network|网络|下载失败|failed to download|refused|proxy|代理|dns/, ERR_NET]
];

// Errors of the AI relay in plain words.
export function friendlyErr(message) {
  var text = errText(message);
  var key = text.toLowerCase();
  var m = /http\s*(\d{3})/.exec(key);
  if (m && FRIENDLY_BY_CODE[m[1]]) return FRIENDLY_BY_CODE[m[1]];
  for (var i = 0; i < FRIENDLY_BY_WORDS.length; i++) {
    if (FRIENDLY_BY_WORDS[i][0].test(key)) return FRIENDLY_BY_WORDS[i][1];
  }
  return text;
}

// Connection problems of the cloud service in plain words; the service's own
// messages are shown as they are.
export function friendlyCloudErr(message) {
  var text = errText(message);
  if (/无法连接云服务器|网络|connection|timeout|超时|dial|refused|dns/i.test(text)) return ERR_CLOUD_NET;
  return text;
}

const RETRY_WORDS = /429|rate.?limit|too many requests|requests per|concurrent|限流|频率|timeout|超时|network|下载失败|failed to download|refused|5\d\d/;
const BLOCKED_WORDS = /copyright|版权|content.?policy|safety|inappropriate|violat|违规|敏感|安全系统|内容政策|disallowed|not allowed|rejected|unsafe|insufficient.?quota|billing|余额|额度|invalid api key|401|403/;

// "blocked" failures (refused by the relay for the content or the account)
// are not worth another paid attempt; everything else may be retried.
export function classifyGenError(msg) {
  var t = errText(msg).toLowerCase();
  var m = /http\s*(\d{3})/.exec(t);
  if (m) {
    var code = parseInt(m[1], 10);
    return code >= 400 && code <= 403 ? 'blocked' : 'retry';
  }
  if (RETRY_WORDS.test(t)) return 'retry';
  if (BLOCKED_WORDS.test(t)) return 'blocked';
  return 'retry';
}

// What a retryable failure was, for the product's badge: 'rate' only for an
// explicit rate limit, 'busy' for a server error or a timeout.
export function genFailKind(msg) {
  var t = errText(msg).toLowerCase();
  if (/http\s*429|rate.?limit|too many requests|requests per|限流|频率/.test(t)) return 'rate';
  if (/http\s*5\d\d|timeout|超时|busy|繁忙/.test(t)) return 'busy';
  if (/network|网络|下载失败|failed to download|refused|proxy|代理|dns/.test(t)) return 'net';
  return '';
}
