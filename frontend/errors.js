// What went wrong, in the seller's words: the texts of the AI relay's and the
// cloud service's failures, and whether a failed generation may be retried.
// Each classifier reads the kind of the error the bridge rejected with
// (e.kind: network, timeout, busy, login, auth, balance, ratelimit, blocked,
// notfound, invalid, closed, internal), never its text.

export function errText(e) {
  if (e === undefined || e === null) return '';
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// The error's kind; 'internal' for anything that carries none.
export function errKind(e) {
  return e && typeof e.kind === 'string' && e.kind ? e.kind : 'internal';
}

const ERR_AUTH = '生图服务鉴权失败，请联系管理员检查中转站配置';
const ERR_QUOTA = '账户余额/额度不足，请充值后重试';
const ERR_BLOCKED = '无访问权限（可能触发内容安全策略）';
const ERR_RATE = '请求太频繁被限流，可稍后点「补跑」重试';
const ERR_BUSY = '服务繁忙或超时，请稍后重试';
const ERR_NET = '网络异常，请检查网络或代理设置';
const ERR_CLOUD_NET = '无法连接服务器，请检查网络或代理后重试';

const FRIENDLY = {
  auth: ERR_AUTH,
  balance: ERR_QUOTA,
  blocked: ERR_BLOCKED,
  ratelimit: ERR_RATE,
  busy: ERR_BUSY,
  timeout: ERR_BUSY,
  network: ERR_NET
};

// Errors of the AI relay in plain words.
export function friendlyErr(e) {
  return FRIENDLY[errKind(e)] || errText(e);
}

// Connection problems of the cloud service in plain words; the service's own
// messages are shown as they are.
export function friendlyCloudErr(e) {
  var k = errKind(e);
  return k === 'network' || k === 'timeout' ? ERR_CLOUD_NET : errText(e);
}

// Refused for the content, the account or the request itself.
const BLOCKED = { auth: true, balance: true, blocked: true, invalid: true };

// "blocked" failures (refused by the relay for the content or the account)
// are not worth another paid attempt; everything else may be retried.
export function classifyGenError(e) {
  return BLOCKED[errKind(e)] ? 'blocked' : 'retry';
}

const FAIL_KIND = { ratelimit: 'rate', busy: 'busy', timeout: 'busy', network: 'net' };

// What a retryable failure was, for the product's badge: 'rate' only for an
// explicit rate limit, 'busy' for a server error or a timeout.
export function genFailKind(e) {
  return FAIL_KIND[errKind(e)] || '';
}

// A failure because the seller closed the managed browser's window or tab.
export function browserClosed(e) {
  return errKind(e) === 'closed';
}
