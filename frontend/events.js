// Named events between the page's modules: a lower module announces what
// happened and the modules above it react, so no module imports upward.
// Listeners run at once, in the order they were added.
//
//   products-changed  product records changed: the product list redraws
//   status-changed    what the action buttons depend on changed
//   login-lost        the cloud service ended the login

const listeners = new Map();

export function on(name, fn) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(fn);
}

export function off(name, fn) {
  var list = listeners.get(name);
  if (!list) return;
  var k = list.indexOf(fn);
  if (k >= 0) list.splice(k, 1);
}

export function emit(name, detail) {
  var list = listeners.get(name);
  if (!list) return;
  list.slice().forEach(function (fn) { fn(detail); });
}
