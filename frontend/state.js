// State shared by the page's modules. Each is one object that the modules
// mutate in place, so every importer sees the same values.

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
