// What the page knows about one product, as pure functions: no document, no
// backend, no shared state. A product is the workbook's record with the
// page's members added (asPageProduct); positions in a set are slots, 0 the
// cover.

function arr(v) {
  return Array.isArray(v) ? v : [];
}

export function slotLabel(k) {
  return k === 0 ? '封面' : '图' + k;
}

// The backend's record → a page product (in place).
export function asPageProduct(p) {
  p = p || {};
  p.id = p.id === undefined || p.id === null ? '' : String(p.id);
  p.images = arr(p.images);
  p.imageCols = arr(p.imageCols);
  p.newImages = arr(p.newImages);
  p.hasGenerated = false;
  p.genCount = 0;
  p.resultUrl = p.resultUrl || '';
  p.resultSet = [];
  p.failedSlots = new Set();
  return p;
}

// The filter's key: id and name (folded to simplified characters once known).
export function searchKey(p) {
  return (p.id + '\n' + (typeof p.nameFold === 'string' ? p.nameFold : (p.name || ''))).toLowerCase();
}

export function countGood(list) {
  return arr(list).filter(function (u) { return !!u; }).length;
}

// Slots of a set without an image.
export function emptySlots(list) {
  var out = new Set();
  arr(list).forEach(function (u, k) {
    if (!u) out.add(k);
  });
  return out;
}

// The set with `url` in slot k, grown to hold it.
export function withSlot(list, k, url) {
  var set = arr(list).slice();
  while (set.length <= k) set.push('');
  set[k] = url;
  return set;
}

/* ---- what the product has ---- */

export function hasAnyNewImage(p) {
  return arr(p.newImages).some(function (u) { return !!u; });
}

export function hasResult(p) {
  return !!(p && (p.resultUrl || p.hasGenerated || p.genCount > 0));
}

// A generated image set (stored or in the page).
export function isSet(p) {
  return p.genCount > 0 || arr(p.resultSet).some(function (u) { return !!u; });
}

// An image set in the page with at least one image.
export function hasSetImage(p) {
  return arr(p.resultSet).some(function (u) { return !!u; });
}

export function untouched(p) {
  return !p.resultUrl && !p.hasGenerated && !p.replaced;
}

// Has anything to review: generated, or already replaced.
export function reviewable(p) {
  return !!p && !!(p.hasGenerated || p.resultUrl || p.replaced || isSet(p));
}

// A product generated again after its replacement: the new picture is only
// on this computer until it is uploaded.
export function markRegenerated(p) {
  if (p.replaced) p.newSinceReplace = true;
}

/* ---- review decisions ---- */

// Progress record → page product (LoadProgress at import).
export function mergeReview(p, rec) {
  p.review = rec.review === 'accepted' || rec.review === 'rejected' ? rec.review : '';
  p.slotReview = arr(rec.slotReview).map(function (d) { return d || ''; });
  if (arr(rec.origImages).length) p.origImages = rec.origImages.slice();
}

// The progress saved by an earlier run → page product; true when the record
// says a result is stored.
export function mergeProgressRecord(p, rec) {
  mergeReview(p, rec);
  // A replaced product keeps its generated results too: they were paid for.
  if (rec.generated) p.hasGenerated = true;
  if (rec.generatedCount > 0) p.genCount = rec.generatedCount;
  if (rec.replaced) {
    p.replaced = true;
    if (arr(rec.newImages).length) p.newImages = rec.newImages.slice();
  }
  if (rec.coverUrl) p.coverUrl = rec.coverUrl;
  if (rec.origCover && !p.origCover) p.origCover = rec.origCover;
  return !!rec.generated;
}

export function coverRejected(p) {
  return !!p && p.review === 'rejected';
}

export function slotRejected(p, k) {
  return !!p && arr(p.slotReview)[k] === 'rejected';
}

// The decision on the cover (k < 0) or a set slot: '', 'accepted', 'rejected'.
export function decisionOf(p, k) {
  return k < 0 ? (p.review || '') : (arr(p.slotReview)[k] || '');
}

// Sets a decision; returns the entry the progress store keeps.
export function setDecision(p, k, d) {
  if (k < 0) {
    p.review = d;
    return { id: p.id, review: d };
  }
  var list = arr(p.slotReview).slice();
  while (list.length <= k) list.push('');
  list[k] = d;
  p.slotReview = list;
  return { id: p.id, slotReview: list };
}

// The image a result replaces, and the result.
export function beforeOf(p, k) {
  var imgs = arr(p.images);
  if (k >= 0) return arr(p.origImages)[k] || imgs[k] || '';
  return p.origCover || (p.replaced ? '' : p.coverUrl) || imgs[0] || '';
}

export function afterOf(p, k) {
  return k >= 0 ? arr(p.resultSet)[k] || '' : p.resultUrl || '';
}

/* ---- replacement ---- */

// Called before a set slot's new URL is stored: keeps the URL it replaces.
export function noteOrigSlot(p, k) {
  var imgs = arr(p.images);
  if (!Array.isArray(p.origImages) || p.origImages.length !== imgs.length) {
    var prev = arr(p.origImages);
    p.origImages = imgs.map(function (_, j) { return prev[j] || ''; });
  }
  if (!p.origImages[k]) p.origImages[k] = imgs[k] || '';
}

// Stores an uploaded set slot's URL, keeping the one it replaces.
export function setNewImage(p, k, url) {
  var imgs = arr(p.images);
  if (!Array.isArray(p.newImages) || p.newImages.length !== imgs.length) {
    var prev = arr(p.newImages);
    p.newImages = imgs.map(function (_, j) { return prev[j] || ''; });
  }
  noteOrigSlot(p, k);
  p.newImages[k] = url;
}

// A set whose every image not rejected is uploaded is replaced; returns
// whether images are still missing.
export function settleSet(p) {
  var news = arr(p.newImages);
  if (news.some(function (u) { return !!u; })) p.replaced = true;
  var missing = arr(p.resultSet).some(function (u, k) { return !!u && !news[k] && !slotRejected(p, k); });
  if (!missing && p.replaced) p.newSinceReplace = false;
  return missing;
}

/* ---- exports ---- */

// The row the modified workbook gets for a replaced product, or null.
export function exportRow(p) {
  if (!p.replaced) return null;
  if (hasAnyNewImage(p)) {
    return { id: p.id, name: p.name || '', rowIndex: p.rowIndex, imageCols: arr(p.imageCols), newImages: arr(p.newImages) };
  }
  if (p.coverUrl) return { id: p.id, name: p.name || '', rowIndex: p.rowIndex, coverUrl: p.coverUrl, replaced: true, newName: '' };
  return null;
}

// The row that puts a replaced product's original images back, or null.
export function revertRow(p) {
  var orig = arr(p.origImages).filter(function (u) { return !!u; }).length ? arr(p.origImages).slice() : [];
  var row = { id: p.id, name: p.name || '', rowIndex: p.rowIndex, imageCols: arr(p.imageCols), origImages: orig, replaced: true };
  if (!orig.length && p.origCover) row.origCover = p.origCover;
  return row.origCover || orig.length ? row : null;
}

// Column by column: the cell's current URL and what an export row writes.
export function rowChanges(p, r, mode) {
  var cols = [];
  var imgs = arr(p.images);
  if (mode === 'revert') {
    if (r.origCover) cols.push({ col: '主图', from: p.coverUrl || '', to: r.origCover });
    arr(r.origImages).forEach(function (u, k) {
      if (u) cols.push({ col: slotLabel(k), from: arr(p.newImages)[k] || imgs[k] || '', to: u });
    });
  } else if (r.newImages) {
    arr(r.newImages).forEach(function (u, k) {
      if (u) cols.push({ col: slotLabel(k), from: arr(p.origImages)[k] || imgs[k] || '', to: u });
    });
  } else if (r.coverUrl) {
    cols.push({ col: '主图', from: p.origCover || imgs[0] || '', to: r.coverUrl });
  }
  if (r.newName) cols.push({ col: '标题', from: p.name || '', to: r.newName, text: true });
  return cols;
}
