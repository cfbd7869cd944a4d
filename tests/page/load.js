'use strict';
// The page's modules as the browser loads them (ES modules), for tests that
// need no browser.
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const PAGE = path.join(__dirname, '..', '..', 'frontend');

function pageModule(name) {
  return import(pathToFileURL(path.join(PAGE, name)).href);
}

module.exports = { PAGE, pageModule };
