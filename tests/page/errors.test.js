'use strict';
// The classifiers that tell a retryable failure from a refused one and put
// the relay's, the cloud service's and the title service's failures in the
// seller's words. They read the kind the bridge gives a failed call, never
// its text: each case below carries a text that would mislead a reader of
// words.
const test = require('node:test');
const assert = require('node:assert/strict');
const { pageModule } = require('./load');

// A failed call as the bridge rejects it.
const failure = (message, kind) => Object.assign(new Error(message), { kind });
// A text that names every other failure.
const MISLEADING = 'HTTP 403 HTTP 429 HTTP 502 timeout network refused insufficient_quota invalid api key copyright 浏览器关闭了连接';

const KINDS = ['network', 'timeout', 'busy', 'login', 'auth', 'balance', 'ratelimit', 'blocked', 'notfound',
  'invalid', 'closed', 'internal'];

test('classifyGenError: refused keys, exhausted credit, refused content and invalid requests are blocked', async () => {
  const { classifyGenError } = await pageModule('errors.js');
  const want = {
    auth: 'blocked', balance: 'blocked', blocked: 'blocked', invalid: 'blocked',
    network: 'retry', timeout: 'retry', busy: 'retry', ratelimit: 'retry', login: 'retry', notfound: 'retry',
    closed: 'retry', internal: 'retry'
  };
  for (const kind of KINDS) assert.equal(classifyGenError(failure(MISLEADING, kind)), want[kind], kind);
  // Without a kind (a plain text, a fault of the page itself): worth a retry.
  assert.equal(classifyGenError('gpt-image-2 HTTP 403：blocked'), 'retry');
  assert.equal(classifyGenError(new TypeError('x is undefined')), 'retry');
  assert.equal(classifyGenError(undefined), 'retry');
});

test('genFailKind names what a retryable failure was', async () => {
  const { genFailKind } = await pageModule('errors.js');
  const want = { ratelimit: 'rate', busy: 'busy', timeout: 'busy', network: 'net' };
  for (const kind of KINDS) assert.equal(genFailKind(failure(MISLEADING, kind)), want[kind] || '', kind);
  assert.equal(genFailKind('m HTTP 429：slow down'), '');
});

test('friendlyErr: plain words for the relay\'s known failures, the text for the rest', async () => {
  const { friendlyErr } = await pageModule('errors.js');
  const want = {
    auth: '生图服务鉴权失败，请联系管理员检查中转站配置',
    balance: '账户余额/额度不足，请充值后重试',
    blocked: '无访问权限（可能触发内容安全策略）',
    ratelimit: '请求太频繁被限流，可稍后点「补跑」重试',
    busy: '服务繁忙或超时，请稍后重试',
    timeout: '服务繁忙或超时，请稍后重试',
    network: '网络异常，请检查网络或代理设置'
  };
  for (const kind of KINDS) assert.equal(friendlyErr(failure(MISLEADING, kind)), want[kind] || MISLEADING, kind);
  assert.equal(friendlyErr('m 未返回图片'), 'm 未返回图片');
});

test('friendlyCloudErr: an unreachable service in plain words, the service\'s own messages as they are', async () => {
  const { friendlyCloudErr, errText, errKind } = await pageModule('errors.js');
  for (const kind of KINDS) {
    const want = kind === 'network' || kind === 'timeout' ? '无法连接服务器，请检查网络或代理后重试' : '积分不足：剩余 5 分，需要 6 分';
    assert.equal(friendlyCloudErr(failure('积分不足：剩余 5 分，需要 6 分', kind)), want, kind);
  }
  assert.equal(friendlyCloudErr('dial tcp: Connection refused'), 'dial tcp: Connection refused');
  assert.equal(errText(new Error('boom')), 'boom');
  assert.equal(errText(null), '');
  assert.equal(errKind(failure('x', 'timeout')), 'timeout');
  assert.equal(errKind('timeout'), 'internal');
  assert.equal(errKind(undefined), 'internal');
});

test('browserClosed: only a closed browser or tab', async () => {
  const { browserClosed } = await pageModule('errors.js');
  for (const kind of KINDS) assert.equal(browserClosed(failure(MISLEADING, kind)), kind === 'closed', kind);
  // A per-image upload result carries its kind beside its text.
  assert.equal(browserClosed({ url: '', error: 'DevTools 连接已断开：浏览器关闭了连接', kind: 'closed' }), true);
  assert.equal(browserClosed({ url: '', error: '浏览器关闭了连接' }), false);
});

test('friendlyTitleErr: the title service\'s failures in plain words, the text for the rest', async () => {
  const { friendlyTitleErr } = await pageModule('titles.js');
  const keyRefused = '标题接口拒绝了 API Key，请检查左侧的 Key 和接口地址';
  const busy = '标题服务繁忙或超时，请稍后点「🔁 重试」';
  const want = {
    auth: keyRefused,
    blocked: keyRefused,
    balance: '标题接口的余额/额度不足，请充值后重试',
    notfound: '标题接口地址或模型不对，请检查左侧的接口地址和模型',
    ratelimit: '请求太频繁被限流，请稍后点「🔁 重试」',
    busy,
    timeout: busy,
    network: '网络异常，请检查网络或代理设置后重试'
  };
  for (const kind of KINDS) assert.equal(friendlyTitleErr(failure(MISLEADING, kind)), want[kind] || MISLEADING, kind);
  assert.equal(friendlyTitleErr(failure('', 'internal')), '未知错误');
});
