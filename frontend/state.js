// State shared by the page's modules. Each is one object that every importer
// reads in place; the modules change it only through the functions below, so
// every write is found here.

// The imported products and what the user did with them. Positions are
// indexes into `products`.
export const img = {
  products: [],
  current: null,     // position shown in the preview, or null
  checked: new Set(),  // ticked positions, in the order of ticking
  selected: new Set(),  // reference images of the shown product
  page: 0,
  pageSize: '50',
  failed: new Set(),    // positions whose replacement failed
  genFailed: new Map()  // position → 'retry' | 'blocked'
};

// The signed-in account: the session as the backend gave it, the number of
// concurrent generations it allows, and the timer refreshing the points.
export const account = {
  session: null,
  concurrency: 500,
  balanceTimer: null,
  balance: null  // the last points record shown, for the cost question
};

/* ---- products ---- */

// A newly imported list: nothing ticked, shown or failed, the first page.
export function setProducts(products) {
  img.products = products;
  img.checked = new Set();
  img.genFailed = new Map();
  img.failed = new Set();
  img.current = null;
  img.selected = new Set();
  img.page = 0;
}

export function setCurrent(i) {
  img.current = i;
}

export function setSelected(positions) {
  img.selected = new Set(positions);
}

export function setRefSelected(k, on) {
  if (on) img.selected.add(k);
  else img.selected.delete(k);
}

export function setChecked(positions) {
  img.checked = new Set(positions);
}

export function setTicked(i, on) {
  if (on) img.checked.add(i);
  else img.checked.delete(i);
}

export function setPage(n) {
  img.page = n;
}

export function setPageSize(size) {
  img.pageSize = size;
}

// A generation failure: 'retry' or 'blocked'; '' clears it.
export function setGenFailed(i, cls) {
  if (cls) img.genFailed.set(i, cls);
  else img.genFailed.delete(i);
}

// Whether the replacement of a product is left to retry.
export function setReplaceFailed(i, on) {
  if (on) img.failed.add(i);
  else img.failed.delete(i);
}

/* ---- account ---- */

export function setSession(s) {
  account.session = s || null;
  var lim = account.session ? Number(account.session.concLimit) : 0;
  account.concurrency = lim > 0 ? Math.floor(lim) : 500;
}

export function setBalance(info) {
  account.balance = info;
}

// Stops the points timer, and starts `fn` every `ms` when given.
export function setBalanceTimer(fn, ms) {
  if (account.balanceTimer) clearInterval(account.balanceTimer);
  account.balanceTimer = fn ? setInterval(fn, ms) : null;
}
