'use strict';
// The classifiers that tell a retryable failure from a refused one and put
// the relay's and the cloud service's failures in the seller's words.
const test = require('node:test');
const assert = require('node:assert/strict');
const { pageModule } = require('./load');

test('classifyGenError: blocked failures are not worth another paid attempt', async () => {
  const { classifyGenError } = await pageModule('errors.js');
  const cases = [
    ['gpt-image-2 HTTP 403：blocked', 'blocked'],
    ['gpt-image-2 HTTP 400：Your request was rejected', 'blocked'],
    ['m HTTP 401：x', 'blocked'],
    ['m HTTP 402：x', 'blocked'],
    ['m HTTP 429：slow down', 'retry'],
    ['m http  500：content policy', 'retry'],
    ['m HTTP 404：copyright', 'retry'],
    ['Rate-Limit reached', 'retry'],
    ['too many requests', 'retry'],
    ['POST http://x/v1/images/edits: Connection refused', 'retry'],
    ['operation timeout after 600000 ms', 'retry'],
    ['参考图全部下载失败，请检查网络或图片 URL', 'retry'],
    ['upstream 503', 'retry'],
    ['content_policy_violation', 'blocked'],
    ['触发安全系统', 'blocked'],
    ['insufficient_quota', 'blocked'],
    ['Invalid API key provided', 'blocked'],
    ['账户余额不足', 'blocked'],
    ['m 未返回图片', 'retry'],
    ['', 'retry']
  ];
  for (const [msg, want] of cases) assert.equal(classifyGenError(msg), want, msg);
  assert.equal(classifyGenError(undefined), 'retry');
});

test('genFailKind names what a retryable failure was', async () => {
  const { genFailKind } = await pageModule('errors.js');
  const cases = [
    ['m HTTP 429：slow down', 'rate'],
    ['requests per minute exceeded', 'rate'],
    ['m HTTP 502：<html>', 'busy'],
    ['operation timeout after 600000 ms', 'busy'],
    ['服务繁忙', 'busy'],
    ['POST http://x: Connection refused', 'net'],
    ['参考图全部下载失败', 'net'],
    ['m 未返回图片', '']
  ];
  for (const [msg, want] of cases) assert.equal(genFailKind(msg), want, msg);
});

test('friendlyErr and friendlyCloudErr: plain words for known failures, the text for the rest', async () => {
  const { friendlyErr, friendlyCloudErr, errText } = await pageModule('errors.js');
  const relay = [
    ['gpt-image-2 HTTP 401：bad key', '生图服务鉴权失败，请联系管理员检查中转站配置'],
    ['gpt-image-2 HTTP 403：blocked', '无访问权限（可能触发内容安全策略）'],
    ['gpt-image-2 HTTP 524：<html>', '服务繁忙或超时，请稍后重试'],
    ['insufficient_quota', '账户余额/额度不足，请充值后重试'],
    ['Rate limit reached', '请求太频繁被限流，可稍后点「补跑」重试'],
    ['dns lookup failed', '网络异常，请检查网络或代理设置'],
    ['m 未返回图片', 'm 未返回图片']
  ];
  for (const [msg, want] of relay) assert.equal(friendlyErr(msg), want, msg);
  assert.equal(friendlyCloudErr('dial tcp: Connection refused'), '无法连接服务器，请检查网络或代理后重试');
  assert.equal(friendlyCloudErr('积分不足'), '积分不足');
  assert.equal(errText(new Error('boom')), 'boom');
  assert.equal(errText(null), '');
});
