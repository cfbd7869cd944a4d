// The hot-search-word table as the page shows it now. Rows of a fixed
// column's copy of the table are left out (they repeat the body's rows).
(function () {
  function lines(td) {
    return td ? (td.innerText || '').trim().split('\n') : [];
  }
  function line(td, i) {
    var l = lines(td)[i];
    return l ? l.trim() : '';
  }
  var out = [];
  Array.prototype.forEach.call(document.querySelectorAll('.el-table__body tbody tr'), function (row) {
    if (row.closest('.el-table__fixed, .el-table__fixed-right')) return;
    var name = row.querySelector('.hot-word-name');
    var word = name ? (name.innerText || '').trim() : '';
    if (!word) return;
    var tds = row.querySelectorAll(':scope > td');
    out.push({
      word: word,
      cat: line(tds[1], 0),
      itemCount: line(tds[2], 0),
      searchIdx: line(tds[6], 0),
      avgSearch: line(tds[6], 1)
    });
  });
  return JSON.stringify(out);
})()
